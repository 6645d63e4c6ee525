#include "rendition/picture/video_frame_rate.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

constexpr AVRational clock_tick{1, 30};
constexpr AVRational unknown{0, 0};

::testing::AssertionResult declares(AVRational rate, AVRational expected) {
    if (rate.num == expected.num && rate.den == expected.den)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "declares " << rate.num << "/" << rate.den
                                         << ", not " << expected.num << "/" << expected.den;
}

struct case_ {
    AVRational nominal, average, expected;
};

TEST(video_frame_rate, is_the_input_rate_up_to_the_clock_and_the_clock_above_it) {
    const case_ cases[] = {
        {{12, 1}, {12, 1}, {12, 1}},
        {{5, 1}, unknown, {5, 1}},
        {{30000, 1001}, {30000, 1001}, {30000, 1001}},
        {{25, 1}, {2497, 100}, {25, 1}},  // a steady stream that lost a few pictures
        {{30, 1}, {30, 1}, {30, 1}},
        {{60, 1}, {60, 1}, {30, 1}},       // pictures past one a tick are dropped
        {{1, 4}, {1, 4}, {1, 4}},          // a timelapse of a picture every 4 s
    };
    for (const auto& c : cases)
        EXPECT_TRUE(declares(video_frame_rate(c.nominal, c.average, clock_tick), c.expected))
            << c.nominal.num << "/" << c.nominal.den;
}

TEST(video_frame_rate, takes_the_average_where_the_input_gives_no_rate) {
    EXPECT_TRUE(declares(video_frame_rate(unknown, {900, 59}, clock_tick), {900, 59}));
    // An average of odd terms is kept to small ones, near the same rate.
    const AVRational odd = video_frame_rate(unknown, {1198800013, 100000000}, clock_tick);
    EXPECT_LE(odd.num, 1 << 16);
    EXPECT_NEAR(av_q2d(odd), 11.988, 1e-4);
}

TEST(video_frame_rate, is_the_clock_when_the_input_knows_none) {
    EXPECT_TRUE(declares(video_frame_rate(unknown, unknown, clock_tick), {30, 1}));
    EXPECT_TRUE(declares(video_frame_rate({0, 1}, {0, 1}, clock_tick), {30, 1}));
    EXPECT_TRUE(declares(video_frame_rate(unknown, {15, 1}, clock_tick), {15, 1}));
}

TEST(video_frame_rate, keeps_a_claim_beyond_reason_to_one_a_player_can_plan_with) {
    // A damaged header's claims: one picture in 3.2 days, one a day, a million a
    // second, and the average of a stream whose one picture lasts for ever.
    const case_ cases[] = {
        {{30, 8355841}, {30, 8355841}, slowest_declared_rate},
        {{1, 86400}, unknown, slowest_declared_rate},
        {{1000000, 1}, {1000000, 1}, {30, 1}},
        {unknown, {1, 1000000}, slowest_declared_rate},
        {{-30, 1}, {-30, 1}, {30, 1}},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(declares(video_frame_rate(c.nominal, c.average, clock_tick), c.expected))
            << c.nominal.num << "/" << c.nominal.den;
}

TEST(declared_frame_rate, is_the_rate_the_first_pictures_come_at) {
    struct seen_case {
        const char* what;
        AVRational stream_rate;
        first_pictures seen;
        AVRational expected;
    };
    const seen_case cases[] = {
        // Ticks round every stamp: steady input is declared as often as its
        // closest pictures come where that is near its own rate, and keeps its
        // exact rate where the two are within a tenth.
        {"steady 12, 2 and 3 ticks apart", {12, 1}, {24, 60, 2}, {15, 1}},
        {"steady 20, 1 and 2 ticks apart", {20, 1}, {24, 36, 1}, {30, 1}},
        {"steady 8, 3 and 4 ticks apart", {8, 1}, {24, 90, 3}, {8, 1}},
        {"steady 29.97", {30000, 1001}, {24, 24, 1}, {30000, 1001}},
        {"steady 15", {15, 1}, {24, 48, 2}, {15, 1}},
        // A recording that says 15 a second and changes every 0.4 or 0.47 s: as
        // often as the closest come, which is near their average.
        {"screen recording", {15, 1}, {24, 312, 12}, {5, 2}},
        // Pairs 1/30 s apart every 2/15 s: their average, not the pairs' spacing.
        {"pictures in pairs", {30, 1}, {24, 48, 1}, {15, 1}},
        {"one picture", {24, 1}, {0, 0, 0}, {24, 1}},
        {"a picture a day after the first", {30, 1}, {1, 30 * 86400, 30 * 86400},
         slowest_declared_rate},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(declares(declared_frame_rate(c.stream_rate, c.seen, clock_tick), c.expected))
            << c.what;
}

}  // namespace
}  // namespace lumarin
