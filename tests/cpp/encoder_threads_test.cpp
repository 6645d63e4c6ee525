#include "rendition/picture/encoder_threads.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

TEST(video_encoder_threads, are_x264s_own_choice_for_the_cores_a_quota_leaves) {
    const struct {
        const char* what;
        machine_share share;
        int height;
        int threads;
    } cases[] = {
        // x264 sees what the call may use: its own count, and the bytes of before.
        {"no quota", {15, 15, 4}, 1080, 0},
        {"a quota above the mask", {8, 8, 4}, 1080, 0},
        // One and a half threads a core, as x264 counts for itself.
        {"2 CPUs of 15", {2, 15, 4}, 1080, 3},
        {"4 CPUs of 64", {4, 64, 4}, 1920, 6},
        {"1 CPU", {1, 15, 4}, 1080, 1},
        // At most one for every two rows of macroblocks.
        {"16 CPUs of 64, 360 high", {16, 64, 4}, 360, 11},
        {"2 CPUs of 15, 16 high", {2, 15, 4}, 16, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(video_encoder_threads(c.share, c.height), c.threads)
        << c.what;
}

}  // namespace
}  // namespace lumarin
