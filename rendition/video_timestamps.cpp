/*
 * Rescales a picture's time onto the encoder's clock and compares it only there; the caller keeps
 * the previous tick.
 */
#include "rendition/video_timestamps.h"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

std::optional<int64_t> video_picture_pts(int64_t pts, int64_t best_effort_timestamp,
                                         AVRational stream_time_base,
                                         AVRational encoder_time_base,
                                         std::optional<int64_t> previous) {
    const int64_t source = pts != AV_NOPTS_VALUE ? pts : best_effort_timestamp;
    if (source == AV_NOPTS_VALUE) return previous ? *previous + 1 : 0;
    const int64_t tick = av_rescale_q(source, stream_time_base, encoder_time_base);
    // Halves round away from zero, so 60 fps pictures on a 1/30 s clock land on 0, 1, 1, 2, 2.
    if (previous && tick <= *previous) return std::nullopt;
    return tick;
}

}  // namespace lumarin
