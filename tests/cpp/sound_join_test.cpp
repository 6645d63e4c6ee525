/*
 * Checks how join_sound lines sound up with a position: sound that starts late is preceded by
 * silence, and sound that starts early is dropped up to that position.
 */
#include "rendition/sound/sound_join.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

TEST(join_sound, fills_the_hole_between_the_line_and_later_sound_with_silence) {
    // 89200 - 1000 = 88200 of silence.
    const sound_join join = join_sound(1000, 89200, 4096);
    EXPECT_TRUE(join.joined);
    EXPECT_EQ(join.drop, 0);
    EXPECT_EQ(join.silence, 88200);
}

TEST(join_sound, drops_the_sound_ahead_of_the_line_and_joins_once_it_reaches_it) {
    // This sound ends at 3000, short of 5000, so all of it goes.
    const sound_join waiting = join_sound(5000, 0, 3000);
    EXPECT_FALSE(waiting.joined);
    EXPECT_EQ(waiting.drop, 3000);
    // Runs from 3000 to 7000, so the first 2000 are dropped and the rest joins.
    const sound_join reached = join_sound(5000, 3000, 4000);
    EXPECT_TRUE(reached.joined);
    EXPECT_EQ(reached.drop, 2000);
    EXPECT_EQ(reached.silence, 0);
}

TEST(join_sound, sound_right_on_the_line_joins_as_it_is) {
    const sound_join join = join_sound(-700, -700, 0);
    EXPECT_TRUE(join.joined);
    EXPECT_EQ(join.drop, 0);
    EXPECT_EQ(join.silence, 0);
}

}  // namespace
}  // namespace lumarin
