/*
 * Runs bound_samples on small stereo frames and compares the samples before and after. NaN and the
 * infinities must become 0, finite values must end up within -2 to 2, and integer sound must stay
 * as it is. stereo_frame writes the samples and channel reads them back by the same layout rule,
 * so one set of expected values serves packed and planar, float and double. A second reference to
 * a frame's buffers shows whether a call wrote in place or into a copy.
 */
#include "rendition/sound/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "rendition/holders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace lumarin {
namespace {

using samples = std::vector<double>;

// A stereo frame of `format` holding `left` and `right`, laid out as the format has it.
frame_holder stereo_frame(AVSampleFormat format, const samples& left, const samples& right) {
    frame_holder frame(av_frame_alloc());
    frame->format = format;
    frame->sample_rate = 48000;
    // The length comes from left alone, so right must hold at least as many samples.
    frame->nb_samples = static_cast<int>(left.size());
    frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    // The format, sample count and layout must be set by now, as they decide the buffer size.
    // ASSERT_EQ cannot be used in a function that returns a value.
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    const bool planar = av_sample_fmt_is_planar(format);
    for (size_t i = 0; i < left.size(); ++i) {
        for (int channel = 0; channel < 2; ++channel) {
            const double value = (channel ? right : left)[i];
            // Sample 2 of the right channel is at index 5 of the only plane when interleaved, and
            // at index 2 of plane 1 when planar.
            const size_t at = planar ? i : 2 * i + channel;
            uint8_t* plane = frame->extended_data[planar ? channel : 0];
            if (av_get_bytes_per_sample(format) == 4)
                reinterpret_cast<float*>(plane)[at] = static_cast<float>(value);
            else
                reinterpret_cast<double*>(plane)[at] = value;
        }
    }
    return frame;
}

samples channel(const AVFrame* frame, int index) {
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    const uint8_t* plane = frame->extended_data[planar ? index : 0];
    samples found;
    for (int i = 0; i < frame->nb_samples; ++i) {
        const size_t at = planar ? i : 2 * i + index;
        // Widening a float to double is exact, so values such as 0.5 can be compared with == in
        // either width.
        found.push_back(av_get_bytes_per_sample(format) == 4
                            ? reinterpret_cast<const float*>(plane)[at]
                            : reinterpret_cast<const double*>(plane)[at]);
    }
    return found;
}

class every_float_format : public testing::TestWithParam<AVSampleFormat> {};

INSTANTIATE_TEST_SUITE_P(formats, every_float_format,
                         testing::Values(AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_DBL,
                                         AV_SAMPLE_FMT_DBLP),
                         [](const auto& info) { return av_get_sample_fmt_name(info.param); });

TEST_P(every_float_format, silences_what_is_no_number_and_holds_the_rest_within_the_bound) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // The smallest positive float is exact in both widths; it must survive, not be rounded to
    // zero.
    const double tiny = std::numeric_limits<float>::denorm_min();
    // The two channels differ, so that an interleaved frame read as planar (or the
    // other way round) shows.
    frame_holder frame = stereo_frame(GetParam(), {0.5, nan, -1.0, tiny, 3e38, 1.75},
                                      {-inf, 0.25, inf, -nan, -2.5, -2.0});
    // 3e38 still fits a float, so it counts as finite and is clamped to 2.0 rather than silenced,
    // while -2.0 sits on the bound and stays.
    ASSERT_EQ(bound_samples(frame.get()), 0);
    EXPECT_EQ(channel(frame.get(), 0), (samples{0.5, 0.0, -1.0, tiny, 2.0, 1.75}));
    EXPECT_EQ(channel(frame.get(), 1), (samples{0.0, 0.25, 0.0, 0.0, -2.0, -2.0}));
}

TEST_P(every_float_format, leaves_a_shared_frame_alone_when_all_is_in_bound_and_copies_it_otherwise) {
    frame_holder frame = stereo_frame(GetParam(), {0.5, 0.5}, {0.5, 0.5});
    frame_holder other(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(other.get(), frame.get()), 0);
    ASSERT_EQ(bound_samples(frame.get()), 0);
    // An equal pointer proves that no copy was made, although the buffer is shared and so not
    // writable.
    EXPECT_EQ(frame->extended_data[0], other->extended_data[0]);
    // Another reference to the same samples, one of them now broken: mending it must
    // not reach into the first one.
    frame_holder broken = stereo_frame(GetParam(), {0.5, 0.5}, {0.5, std::nan("")});
    // Writes straight through the shared planes, so frame sees the NaN as well. Interleaved sound
    // has one plane to copy, planar stereo two of linesize[0] bytes each.
    for (int plane = 0; plane < (av_sample_fmt_is_planar(GetParam()) ? 2 : 1); ++plane)
        std::memcpy(other->extended_data[plane], broken->extended_data[plane],
                    static_cast<size_t>(broken->linesize[0]));
    ASSERT_EQ(bound_samples(other.get()), 0);
    EXPECT_NE(other->extended_data[0], frame->extended_data[0]);
    EXPECT_EQ(channel(other.get(), 1), (samples{0.5, 0.0}));
    // The NaN is still in the first reference, so the mending went into the copy; isnan is needed
    // because NaN never equals itself.
    EXPECT_TRUE(std::isnan(channel(frame.get(), 1)[1]));
}

TEST(bound_samples, leaves_integer_sound_as_it_is) {
    // Bytes that, read as floats, would be NaN.
    frame_holder frame(av_frame_alloc());
    frame->format = AV_SAMPLE_FMT_S32;
    frame->nb_samples = 4;
    frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    ASSERT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    std::memset(frame->data[0], 0xff, 4 * 2 * sizeof(int32_t));
    frame_holder other(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(other.get(), frame.get()), 0);
    ASSERT_EQ(bound_samples(frame.get()), 0);
    EXPECT_EQ(frame->data[0], other->data[0]);
    // Index 7 is the last of 4 * 2 integers, and four 0xff bytes read as -1.
    EXPECT_EQ(reinterpret_cast<int32_t*>(frame->data[0])[7], -1);
}

}  // namespace
}  // namespace lumarin
