#include "rendition/picture/picture_pace.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumarin {
namespace {

// The ticks a rendition's pictures come on when the input gives pictures on
// `input` and the last is held until `end`, the way the picture path goes: the
// last picture shown again up to each, then it. With the keys the encoder is told
// to make, and every key picture made.
struct paced {
    std::vector<int64_t> ticks;
    std::vector<int64_t> forced;
    std::vector<int64_t> keys;
};

paced pace_of(const std::vector<int64_t>& input, int64_t end, int64_t lead_in = 2) {
    picture_pace pace;
    pace.lead_in = lead_in;
    paced out;
    std::optional<int64_t> previous;
    auto give = [&](int64_t tick, bool from_input) {
        if (forced_key(pace, tick, from_input)) out.forced.push_back(tick);
        if (key_picture(pace, tick, from_input)) out.keys.push_back(tick);
        picture_given(pace, tick, from_input);
        out.ticks.push_back(tick);
        previous = tick;
    };
    auto show_again_until = [&](int64_t until) {
        if (!previous) return;
        for (int64_t t = next_shown_again(pace, *previous); t < until; t = next_shown_again(pace, t))
            give(t, false);
    };
    for (const int64_t tick : input) {
        show_again_until(tick);
        give(tick, true);
    }
    show_again_until(end);
    return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
    std::vector<int64_t> ticks;
    for (int64_t t = from; t < to; ++t) ticks.push_back(t);
    return ticks;
}

TEST(picture_pace, puts_a_picture_on_every_tick_while_pictures_come) {
    // 12 a second on the 1/30 s clock, 2 or 3 ticks apart; 1 a second.
    const paced twelve = pace_of({0, 3, 5, 8, 10, 13, 15, 18}, 20);
    EXPECT_EQ(twelve.ticks, range(0, 20));
    const paced one = pace_of({0, 30, 60, 90, 120, 150, 180, 210}, 240);
    EXPECT_EQ(one.ticks, range(0, 240));
    // Without a key picture forced anywhere: the encoder makes its own every 60.
    EXPECT_TRUE(one.forced.empty());
}

TEST(picture_pace, shows_a_still_picture_again_once_a_second_with_keys_where_segments_cut) {
    // A picture at 0, then nothing until 400: every tick for 2 s, then the second
    // grid, and the two pictures before each cut of the muxer and the one after it.
    const paced still = pace_of({0, 400}, 401);
    std::vector<int64_t> expected = range(0, 60);
    for (const int64_t t : {60, 90, 120, 150, 178, 179, 180, 181, 210, 240, 270, 300, 330, 358,
                            359, 360, 361, 390, 400})
        expected.push_back(t);
    EXPECT_EQ(still.ticks, expected);
    // 60 pictures since the key at 0 make the encoder's own key at 60; after that the
    // still picture is a key only where segments are cut, each forced.
    EXPECT_EQ(still.keys, (std::vector<int64_t>{0, 60, 180, 360}));
    EXPECT_EQ(still.forced, (std::vector<int64_t>{180, 360}));
    // A picture on every tick to 58, then nothing: 2 s more of every tick bring the
    // encoder's count near its interval, so the grid's key at 120 is made rather
    // than the encoder's own at 150.
    const paced after_motion = pace_of(range(0, 59), 240);
    EXPECT_EQ(after_motion.keys, (std::vector<int64_t>{0, 60, 120, 180}));
    EXPECT_EQ(after_motion.forced, (std::vector<int64_t>{120, 180}));
}

TEST(picture_pace, follows_the_encoders_own_key_where_motion_comes_back_after_a_still) {
    // Still from 0 with keys at 0 and 60, then 60 pictures that move from 121 on:
    // the encoder's count reaches its key interval at 178, before the grid's key at
    // 180, which it then is told to make.
    std::vector<int64_t> input = {0};
    for (int64_t t = 121; t < 200; ++t) input.push_back(t);
    const paced resumed = pace_of(input, 200);
    EXPECT_EQ(resumed.keys, (std::vector<int64_t>{0, 60, 178, 180}));
    EXPECT_EQ(resumed.forced, (std::vector<int64_t>{180}));
}

TEST(picture_pace, forces_a_key_on_the_grid_after_a_still_stretch_ends) {
    // Still from 10 to 100, then a picture on every tick: the key at 120 is forced,
    // since fewer than 60 pictures came since the one at 60; the one at 180 is not.
    std::vector<int64_t> input = {0, 10};
    for (int64_t t = 100; t < 240; ++t) input.push_back(t);
    const paced after = pace_of(input, 240);
    EXPECT_EQ(after.forced, (std::vector<int64_t>{120}));
}

TEST(picture_pace, counts_the_input_spacing_from_its_last_pictures) {
    picture_pace pace;
    EXPECT_EQ(input_spacing(pace), 0);
    for (const int64_t t : {0, 30}) picture_given(pace, t, true);
    picture_given(pace, 31, false);
    EXPECT_EQ(input_spacing(pace), 30);
    for (const int64_t t : {40, 50, 60, 70, 80}) picture_given(pace, t, true);
    EXPECT_EQ(input_spacing(pace), 10);
}

}  // namespace
}  // namespace lumarin
