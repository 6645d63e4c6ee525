/*
 * Pins the exact text of the master playlist and the directory part taken from an output path.
 */
#include "ladder/master_playlist.h"

#include <gtest/gtest.h>

#include "ladder/output_path.h"

namespace lumarin {
namespace {

TEST(master_playlist_text, lists_each_variant_in_order) {
    // Sizes and bandwidths are printed as they come: even the -5 reaches the playlist unchanged.
    const std::vector<variant_info> variants{
        {"1080p", 1920, 1080, 5000000},
        {"720p", 720, 1280, -5},
    };
    EXPECT_EQ(master_playlist_text(variants),
              "#EXTM3U\n"
              "#EXT-X-VERSION:3\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=5000000,RESOLUTION=1920x1080\n"
              "1080p.m3u8\n"
              "#EXT-X-STREAM-INF:BANDWIDTH=-5,RESOLUTION=720x1280\n"
              "720p.m3u8\n");
}

TEST(master_playlist_text, without_variants_is_the_two_header_lines) {
    EXPECT_EQ(master_playlist_text({}), "#EXTM3U\n#EXT-X-VERSION:3\n");
    // 8 characters for the first line and 17 for the second, newlines included.
    EXPECT_EQ(master_playlist_text({}).size(), 25u);
}

// The cut falls after the last slash, so a dot in a directory name plays no part and a bare file
// name gives an empty string.
TEST(output_directory, keeps_the_directory_part_with_its_slash) {
    EXPECT_EQ(output_directory("master.m3u8"), "");
    EXPECT_EQ(output_directory("public/talk/master.m3u8"), "public/talk/");
    EXPECT_EQ(output_directory("/master.m3u8"), "/");
    EXPECT_EQ(output_directory("out.dir/index"), "out.dir/");
}

}  // namespace
}  // namespace lumarin
