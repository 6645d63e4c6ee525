#include "rendition/picture/picture_clock.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {
namespace {

constexpr AVRational encoder_time_base{1, 30};

// Runs the rule over a run of pictures the way the video path does, and gives the
// ticks sent to the encoder (dropped pictures leave no entry).
std::vector<int64_t> sent_ticks(const std::vector<int64_t>& pts, AVRational stream_time_base,
                                const std::vector<int64_t>& best_effort = {}) {
    std::vector<int64_t> sent;
    std::optional<int64_t> previous;
    for (size_t i = 0; i < pts.size(); ++i) {
        const int64_t fallback = i < best_effort.size() ? best_effort[i] : AV_NOPTS_VALUE;
        if (const auto tick =
                video_picture_pts(pts[i], fallback, stream_time_base, encoder_time_base, previous)) {
            sent.push_back(*tick);
            previous = tick;
        }
    }
    return sent;
}

TEST(video_picture_pts, keeps_every_picture_slower_than_the_encoder_clock) {
    EXPECT_EQ(sent_ticks({0, 1, 2, 3, 4, 5, 6, 7, 8}, {1, 25}),
              (std::vector<int64_t>{0, 1, 2, 4, 5, 6, 7, 8, 10}));
}

TEST(video_picture_pts, drops_pictures_that_land_on_a_tick_already_sent) {
    // 60 fps: every other picture maps onto the tick of the one before it.
    EXPECT_EQ(sent_ticks({0, 1, 2, 3, 4, 5, 6}, {1, 60}), (std::vector<int64_t>{0, 1, 2, 3}));
    // Jittery 30 fps in 1/90000: a late picture and one stamped backwards.
    EXPECT_EQ(sent_ticks({0, 3000, 5800, 7400, 6000, 15000}, {1, 90000}),
              (std::vector<int64_t>{0, 1, 2, 5}));
}

TEST(video_picture_pts, keeps_the_inputs_start_offset) {
    // 1.4 s in MPEG-TS units is tick 42; nothing is shifted to start at zero.
    EXPECT_EQ(sent_ticks({126000, 129000}, {1, 90000}), (std::vector<int64_t>{42, 43}));
}

TEST(video_picture_pts, falls_back_to_best_effort_then_to_the_previous_tick) {
    constexpr int64_t none = AV_NOPTS_VALUE;
    EXPECT_EQ(sent_ticks({none, 2, none, none}, {1, 30}, {5, none, 7, none}),
              (std::vector<int64_t>{5, 7, 8}));
    EXPECT_EQ(sent_ticks({none, none, 9}, {1, 30}), (std::vector<int64_t>{0, 1, 9}));
}

TEST(dropped_however_decoded, needs_an_earlier_picture_of_the_tick_read_first) {
    // 60 fps in decoding order, as x265 orders its pictures: the rule keeps 0, 1, 3,
    // 5, 7. Picture 2 is dropped too, but picture 1, which takes its tick, is read
    // after it; 4 and 6 find 3 and 5 read before them.
    const std::vector<int64_t> read_order{0, 3, 2, 1, 7, 5, 4, 6};
    std::vector<int64_t> dropped;
    std::deque<int64_t> read;
    for (const int64_t pts : read_order) {
        if (dropped_however_decoded(read, pts, {1, 60}, encoder_time_base, std::nullopt))
            dropped.push_back(pts);
        read.push_back(pts);
    }
    EXPECT_EQ(dropped, (std::vector<int64_t>{4, 6}));
    // A picture sent already on a later tick drops it too; the stamping rule agrees.
    EXPECT_TRUE(dropped_however_decoded({}, 2, {1, 60}, encoder_time_base, 1));
    EXPECT_FALSE(dropped_however_decoded({}, 3, {1, 60}, encoder_time_base, 1));
    EXPECT_FALSE(dropped_however_decoded(read, AV_NOPTS_VALUE, {1, 60}, encoder_time_base, 9));
}

TEST(packet_duration, lasts_until_the_next_picture_whatever_order_packets_come_in) {
    video_ticks_in_flight flight;
    // 60 fps pictures of 1/60 s each on the 1/30 s clock: ticks 0, 1, 2 sent, and
    // the dropped ones between them stretch the picture before.
    picture_sent(flight, 0, 1);
    picture_sent(flight, 1, 1);
    picture_dropped(flight, 2);
    picture_sent(flight, 2, 2);
    picture_dropped(flight, 3);
    // Packets leave the encoder in decoding order: 0, then 2, then 1.
    EXPECT_EQ(packet_duration(flight, 0), 1);
    EXPECT_EQ(packet_duration(flight, 2), 1);
    EXPECT_EQ(packet_duration(flight, 1), 1);
    EXPECT_TRUE(flight.pictures.empty());
}

TEST(packet_duration, adds_up_to_the_time_of_the_pictures_seen) {
    // 25 fps for one second: the packets last 1 or 2 ticks and 30 in all.
    video_ticks_in_flight flight;
    std::optional<int64_t> previous;
    for (int64_t k = 0; k < 25; ++k) {
        const auto tick = video_picture_pts(k, k, {1, 25}, {1, 30}, previous);
        ASSERT_TRUE(tick);
        picture_sent(flight, *tick, av_rescale_q(k + 1, {1, 25}, {1, 30}));
        previous = tick;
    }
    int64_t total = 0;
    for (const auto& picture : std::deque(flight.pictures)) total += packet_duration(flight, picture.tick);
    EXPECT_EQ(total, 30);
}

}  // namespace
}  // namespace lumarin
