/*
 * Checks that the segment name pattern is the playlist path up to its last dot, followed by a
 * counter of at least three digits and .ts.
 */
#include "rendition/output/segment_pattern.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

TEST(segment_pattern, cuts_the_playlist_path_at_its_last_dot) {
    // A path without a dot is kept whole, and an empty stem is accepted.
    const struct {
        const char* playlist;
        const char* pattern;
    } cases[] = {
        {"720p.m3u8", "720p_%03d.ts"},
        {"out/720p.m3u8", "out/720p_%03d.ts"},
        {"index", "index_%03d.ts"},
        {"out.dir/index", "out_%03d.ts"},
        {"a.b.m3u8", "a.b_%03d.ts"},
        {".m3u8", "_%03d.ts"},
        {"", "_%03d.ts"},
    };
    for (const auto& c : cases) EXPECT_EQ(segment_pattern(c.playlist), c.pattern) << c.playlist;
}

}  // namespace
}  // namespace lumarin
