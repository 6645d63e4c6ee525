#include "rendition/input/input_timeline.h"

#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/avutil.h>
}

namespace lumarin {
namespace {

constexpr AVRational ts_clock{1, 90000};
constexpr int ts_bits = 33;
constexpr int64_t second = 90000;
constexpr int64_t picture = second / 30;
constexpr int64_t audio_frame = 1920;  // 1024 samples at 48 kHz, in 1/90000 s

input_timeline ts_timeline(bool discontinuities) {
    input_timeline timeline;
    timeline.discontinuities = discontinuities;
    return timeline;
}

struct packet {
    bool video;
    int64_t pts;
    int64_t dts;
    int64_t duration;
};

// Places the packets in read order as the read loop does and gives their pts.
std::vector<int64_t> placed(input_timeline& timeline, const std::vector<packet>& packets) {
    std::vector<int64_t> pts;
    for (const packet& p : packets) {
        packet_times times{p.pts, p.dts, p.duration};
        place_on_timeline(timeline, p.video ? timeline.video : timeline.audio, times, ts_clock,
                          ts_bits);
        // Together, but for a wrap one of them has passed and the other not yet.
        EXPECT_EQ(((times.pts - p.pts) - (times.dts - p.dts)) % (int64_t{1} << ts_bits), 0);
        pts.push_back(times.pts);
    }
    return pts;
}

// A piece of `pictures` pictures and as many audio frames, starting at `start`.
std::vector<packet> piece(int64_t start, int pictures) {
    std::vector<packet> packets;
    for (int i = 0; i < pictures; ++i) {
        packets.push_back({true, start + i * picture, start + i * picture, picture});
        packets.push_back({false, start + i * audio_frame, start + i * audio_frame, audio_frame});
    }
    return packets;
}

std::vector<int64_t> pts_of(const std::vector<packet>& packets) {
    std::vector<int64_t> pts;
    for (const packet& p : packets) pts.push_back(p.pts);
    return pts;
}

TEST(input_timeline, leaves_an_even_clock_as_it_is) {
    input_timeline timeline = ts_timeline(true);
    const auto packets = piece(126000, 90);
    EXPECT_EQ(placed(timeline, packets), pts_of(packets));
}

TEST(input_timeline, places_a_restarted_piece_where_the_last_one_ended) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(126000, 90));
    // Video ends at 1.4 s + 90 pictures; that is where the second piece starts.
    const int64_t end = 126000 + 90 * picture;
    const auto next = placed(timeline, piece(126000, 30));
    EXPECT_EQ(next[0], end);           // its first picture
    EXPECT_EQ(next[1], end);           // and its first sound, together
    EXPECT_EQ(next[2], end + picture);
    EXPECT_EQ(next[3], end + audio_frame);
}

TEST(input_timeline, places_a_piece_that_jumps_far_ahead_where_the_last_one_ended) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(0, 30));
    const auto next = placed(timeline, piece(30 * second + 3600 * second, 2));
    EXPECT_EQ(next[0], 30 * picture);
}

TEST(input_timeline, leaves_steps_under_the_thresholds_to_the_paths) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(10 * second, 30));
    // Half a second back, five seconds ahead: holes or overlaps in one stream.
    const std::vector<packet> steps = {{false, 10 * second, 10 * second, audio_frame},
                                       {true, 16 * second, 16 * second, picture}};
    EXPECT_EQ(placed(timeline, steps), pts_of(steps));
}

TEST(input_timeline, leaves_a_stream_that_resumes_after_a_hole_of_its_own) {
    for (const bool sound_resumes : {true, false}) {
        input_timeline timeline = ts_timeline(true);
        std::vector<packet> packets = piece(0, 30);
        // Fifteen seconds of the other stream alone, then the first one again, a
        // little behind the other as interleaving has it.
        for (int i = 0; i < 15 * 30; ++i) {
            const int64_t t = (30 + i) * picture;
            packets.push_back({!sound_resumes, t, t, picture});
        }
        const int64_t back = 16 * second - second / 2;
        packets.push_back({sound_resumes, back, back, audio_frame});
        packets.push_back({!sound_resumes, 16 * second, 16 * second, picture});
        EXPECT_EQ(placed(timeline, packets), pts_of(packets)) << sound_resumes;
    }
}

TEST(input_timeline, leaves_jumps_alone_where_the_format_has_no_discontinuities) {
    input_timeline timeline = ts_timeline(false);
    placed(timeline, piece(126000, 90));
    const auto again = piece(126000, 3);
    EXPECT_EQ(placed(timeline, again), pts_of(again));
}

TEST(input_timeline, follows_the_clock_through_its_33_bit_wrap) {
    for (const bool discontinuities : {false, true}) {
        input_timeline timeline = ts_timeline(discontinuities);
        const int64_t wrap = int64_t{1} << ts_bits;
        const auto before = piece(wrap - 30 * picture, 30);
        EXPECT_EQ(placed(timeline, before), pts_of(before));
        // The counter starts again at 0 just where the clock passes 2^33.
        std::vector<packet> after = piece(wrap, 30);
        for (packet& p : after) p.pts -= wrap, p.dts -= wrap;
        EXPECT_EQ(placed(timeline, after), pts_of(piece(wrap, 30))) << discontinuities;
    }
}

TEST(input_timeline, follows_a_picture_whose_pts_has_wrapped_before_its_dts) {
    input_timeline timeline = ts_timeline(true);
    const int64_t wrap = int64_t{1} << ts_bits;
    placed(timeline, {{true, wrap - 3 * picture, wrap - 4 * picture, picture}});
    const auto next = placed(timeline, {{true, picture, wrap - 3 * picture, picture}});
    EXPECT_EQ(next[0], wrap + picture);
}

TEST(input_timeline, keeps_decoding_order_stamps_apart_from_presentation) {
    input_timeline timeline = ts_timeline(true);
    // Pictures with B-frames: dts runs two pictures behind pts.
    std::vector<packet> first;
    for (int i = 0; i < 60; ++i) first.push_back({true, (i + 2) * picture, i * picture, picture});
    placed(timeline, first);
    const std::vector<packet> restart = {{true, 2 * picture, 0, picture}};
    // The new piece's first presentation follows the last one's latest.
    EXPECT_EQ(placed(timeline, restart)[0], 62 * picture);
}

TEST(input_timeline, passes_packets_without_timestamps) {
    input_timeline timeline = ts_timeline(true);
    placed(timeline, piece(126000, 3));
    packet_times times{AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0};
    place_on_timeline(timeline, timeline.video, times, ts_clock, ts_bits);
    EXPECT_EQ(times.pts, AV_NOPTS_VALUE);
    EXPECT_EQ(times.dts, AV_NOPTS_VALUE);
}

}  // namespace
}  // namespace lumarin
