#include "rendition/video_path.h"

#include "rendition/encode_and_write.h"
#include "rendition/step_failure.h"
#include "rendition/video_timestamps.h"

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/pixdesc.h>
}

namespace lumarin {

namespace {

std::string picture_format(int width, int height, AVPixelFormat format) {
    const char* name = av_get_pix_fmt_name(format);
    return std::to_string(width) + "x" + std::to_string(height) + " " +
           (name ? name : "without pixel format");
}

// Where a picture's time ends on the encoder's clock: after its own duration when
// the decoder knows it, one tick after `tick` otherwise.
int64_t picture_end(const AVFrame* decoded, int64_t tick, AVRational stream_time_base,
                    AVRational encoder_time_base) {
    const int64_t start =
        decoded->pts != AV_NOPTS_VALUE ? decoded->pts : decoded->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE || decoded->duration <= 0) return tick + 1;
    return av_rescale_q(start + decoded->duration, stream_time_base, encoder_time_base);
}

// Scales the picture in `r.decoded_frame` and encodes it, unless its timestamp
// would not move the video forward, in which case it is dropped.
bool encode_decoded_picture(rendition& r, std::string& failure) {
    const AVFrame* decoded = r.decoded_frame.get();
    AVFrame* scaled = r.scaled_frame.get();
    const AVRational stream_time_base = r.input_video->time_base;
    const AVRational encoder_time_base = r.video_encoder->time_base;
    const auto pts = video_picture_pts(decoded->pts, decoded->best_effort_timestamp,
                                       stream_time_base, encoder_time_base,
                                       r.previous_video_pts);
    if (!pts) {
        picture_dropped(r.video_ticks, picture_end(decoded, *r.previous_video_pts,
                                                   stream_time_base, encoder_time_base));
        return true;
    }
    if (!fit_scaler(r, decoded->width, decoded->height,
                    static_cast<AVPixelFormat>(decoded->format), failure))
        return false;
    // Gives the picture a buffer of its own again should the encoder still hold a
    // reference to the last one; otherwise this changes nothing.
    const int error = av_frame_make_writable(scaled);
    if (error < 0) return step_failed(failure, "making the scaled picture writable", error);
    sws_scale(r.scaler.get(), decoded->data, decoded->linesize, 0, decoded->height, scaled->data,
              scaled->linesize);
    scaled->pts = *pts;
    r.previous_video_pts = pts;
    picture_sent(r.video_ticks, *pts, picture_end(decoded, *pts, stream_time_base, encoder_time_base));
    return encode_and_write(r.video_encoder.get(), r.output.get(), r.output_video, scaled,
                            r.output_packet.get(), failure, &r.video_ticks);
}

}  // namespace

bool fit_scaler(rendition& r, int width, int height, AVPixelFormat format, std::string& failure) {
    const AVCodecContext* encoder = r.video_encoder.get();
    // The cached call hands back the current scaler when it already fits and frees
    // it when it does not, so the holder lets go of it for the call.
    r.scaler.reset(sws_getCachedContext(r.scaler.release(), width, height, format,
                                        encoder->width, encoder->height, encoder->pix_fmt,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (r.scaler) return true;
    return step_failed(failure,
                       "making a scaler from " + picture_format(width, height, format) + " to " +
                           picture_format(encoder->width, encoder->height, encoder->pix_fmt),
                       "size or pixel format not supported, or out of memory");
}

bool process_video_packet(rendition& r) {
    AVCodecContext* decoder = r.video_decoder.get();
    if (avcodec_send_packet(decoder, r.input_packet.get()) < 0) return true;
    while (avcodec_receive_frame(decoder, r.decoded_frame.get()) >= 0) {
        const bool encoded = encode_decoded_picture(r, r.failure);
        av_frame_unref(r.decoded_frame.get());
        if (!encoded) return false;
    }
    return true;
}

void drain_video(rendition& r) {
    AVCodecContext* decoder = r.video_decoder.get();
    // Failures here cost at most the pictures concerned, so their reasons are dropped.
    std::string ignored;
    avcodec_send_packet(decoder, nullptr);
    while (avcodec_receive_frame(decoder, r.decoded_frame.get()) >= 0) {
        encode_decoded_picture(r, ignored);
        av_frame_unref(r.decoded_frame.get());
    }
    encode_and_write(r.video_encoder.get(), r.output.get(), r.output_video, nullptr,
                     r.output_packet.get(), ignored, &r.video_ticks);
}

}  // namespace lumarin
