#include "rendition/sound/finite_samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rendition/holders.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
}

namespace lumarin {
namespace {

frame_holder stereo_frame(const std::vector<float>& left, const std::vector<float>& right) {
    frame_holder frame(av_frame_alloc());
    frame->format = AV_SAMPLE_FMT_FLTP;
    frame->sample_rate = 44100;
    frame->nb_samples = static_cast<int>(left.size());
    frame->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
    std::copy(left.begin(), left.end(), reinterpret_cast<float*>(frame->data[0]));
    std::copy(right.begin(), right.end(), reinterpret_cast<float*>(frame->data[1]));
    return frame;
}

std::vector<float> channel(const AVFrame* frame, int index) {
    const float* samples = reinterpret_cast<const float*>(frame->data[index]);
    return {samples, samples + frame->nb_samples};
}

TEST(silence_non_finite, silences_nan_and_infinity_and_keeps_every_number) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    frame_holder frame = stereo_frame({0.5f, nan, -1.0f, tiny}, {-inf, 0.25f, inf, -nan});
    ASSERT_EQ(silence_non_finite(frame.get()), 0);
    EXPECT_EQ(channel(frame.get(), 0), (std::vector<float>{0.5f, 0.0f, -1.0f, tiny}));
    EXPECT_EQ(channel(frame.get(), 1), (std::vector<float>{0.0f, 0.25f, 0.0f, 0.0f}));
}

TEST(silence_non_finite, leaves_a_shared_frame_alone_when_all_is_finite_and_copies_it_otherwise) {
    frame_holder frame = stereo_frame({0.5f, 0.5f}, {0.5f, 0.5f});
    frame_holder other(av_frame_alloc());
    ASSERT_EQ(av_frame_ref(other.get(), frame.get()), 0);
    ASSERT_EQ(silence_non_finite(frame.get()), 0);
    EXPECT_EQ(frame->data[0], other->data[0]);
    reinterpret_cast<float*>(other->data[1])[1] = std::nanf("");
    // `other` shares the samples; mending it must not reach into `frame`.
    ASSERT_EQ(silence_non_finite(other.get()), 0);
    EXPECT_EQ(channel(other.get(), 1), (std::vector<float>{0.5f, 0.0f}));
    EXPECT_TRUE(std::isnan(channel(frame.get(), 1)[1]));
}

}  // namespace
}  // namespace lumarin
