#include "rendition/picture/picture_setup.h"

#include "rendition/codecs.h"
#include "rendition/output/hls_output.h"
#include "rendition/picture/decoder_threads.h"
#include "rendition/picture/encoder_threads.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

namespace lumarin {

namespace {

// Pictures reach the encoder in limited range, in the colour the plan gives them,
// and are tagged so; the pictures are square-pixelled in the rung's frame.
void tag_picture_colour(picture_path& p, AVCodecContext* encoder) {
    p.colour = plan_picture_colour(p.input_stream->codecpar, p.decoder->pix_fmt, can_tone_map());
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->colorspace = p.colour.space;
    encoder->color_primaries = p.colour.primaries;
    encoder->color_trc = p.colour.transfer;
    encoder->sample_aspect_ratio = AVRational{1, 1};
}

bool open_video_encoder(picture_path& p, int width, int height, int video_bit_rate,
                        const machine_share& share, std::string& failure) {
    if (!allocate_encoder(p.encoder, AV_CODEC_ID_H264, "H.264", failure)) return false;
    AVCodecContext* encoder = p.encoder.get();
    encoder->width = width;
    encoder->height = height;
    encoder->time_base = p.clock.time_base;
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    // The pictures come at the clock's pace (picture_pace), which is the rate the
    // stream declares.
    encoder->framerate = av_inv_q(encoder->time_base);
    encoder->bit_rate = video_bit_rate;
    encoder->thread_count = video_encoder_threads(share, height);
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    tag_picture_colour(p, encoder);
    // An H.264 encoder without these private options is opened without them.
    av_opt_set(encoder->priv_data, "preset", "fast", 0);
    encoder->keyint_min = 60;
    encoder->gop_size = 60;
    av_opt_set(encoder->priv_data, "sc_threshold", "0", 0);
    if (!open_encoder(p.encoder, "H.264", failure)) return false;
    // Key pictures on the encoder's grid, and the pictures just before them, which
    // its reordering decodes first; a still picture's keys only where the muxer cuts.
    p.clock.pace.key_interval = encoder->gop_size;
    p.clock.pace.cut_interval =
        av_rescale_q(segment_seconds, AVRational{1, 1}, encoder->time_base);
    p.clock.pace.lead_in = encoder->has_b_frames;
    return true;
}

// A decoder that saw no picture while the stream info was read may not know its
// pixel format yet; the first picture then makes the scaler, as any picture does
// that the scaler was not made for.
bool prepare_scaler(picture_path& p, std::string& failure) {
    const AVCodecContext* decoder = p.decoder.get();
    if (decoder->pix_fmt == AV_PIX_FMT_NONE) return true;
    return fit_scaler(p, decoder->width, decoder->height, decoder->pix_fmt, failure);
}

bool allocate_pictures(picture_path& p, std::string& failure) {
    p.scaled.reset(av_frame_alloc());
    AVFrame* scaled = p.scaled.get();
    if (!scaled) return out_of_memory(failure, "allocating the scaled frame");
    scaled->format = p.encoder->pix_fmt;
    scaled->width = p.encoder->width;
    scaled->height = p.encoder->height;
    const int error = av_frame_get_buffer(scaled, 32);
    if (error < 0) return step_failed(failure, "allocating the scaled picture", error);
    p.last_filtered.reset(av_frame_alloc());
    if (!p.last_filtered) return out_of_memory(failure, "allocating the kept picture");
    return true;
}

}  // namespace

bool set_up_picture_path(picture_path& p, AVFormatContext* input, AVStream* stream,
                         const AVCodec* decoder, int reordering, int width, int height,
                         int video_bit_rate, const machine_share& share, std::string& failure) {
    p.input_stream = stream;
    p.graph.threads = share.cores;
    const int threads = video_decoder_threads(video_input_of(input, stream), share);
    return open_decoder(p.decoder, decoder, stream, threads, "video decoder", failure,
                        reordering) &&
           open_video_encoder(p, width, height, video_bit_rate, share, failure) &&
           prepare_scaler(p, failure) && allocate_pictures(p, failure);
}

}  // namespace lumarin
