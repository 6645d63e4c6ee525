#include "rendition/rendition_setup.h"

#include <string_view>

#include "rendition/decoder_threads.h"
#include "rendition/input_streams.h"
#include "rendition/output_watch.h"
#include "rendition/segment_pattern.h"
#include "rendition/step_failure.h"
#include "rendition/video_frame_rate.h"
#include "rendition/video_path.h"
#include "rendition/video_stream.h"

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
}

namespace lumarin {

namespace {

bool open_input(rendition& r, const std::string& input) {
    const int error = open_input_streams(input, r.input);
    if (!r.input) return step_failed(r.failure, "opening the input", error);
    if (error < 0) return step_failed(r.failure, "reading the input's stream info", error);
    return true;
}

struct input_decoders {
    const AVCodec* video = nullptr;
    const AVCodec* audio = nullptr;
};

// An input without sound gets a silent track; sound that cannot be decoded fails.
bool select_streams(rendition& r, input_decoders& decoders) {
    // The audio choice does not depend on the video choice, so both are asked for
    // independently and judged together.
    const int video = find_video_stream(r.input.get(), &decoders.video);
    const int audio = find_audio_stream(r.input.get(), &decoders.audio);
    if (video < 0) return step_failed(r.failure, "finding a video stream", video);
    if (audio < 0 && audio != AVERROR_STREAM_NOT_FOUND)
        return step_failed(r.failure, "finding an audio stream", audio);
    r.video_index = video;
    r.input_video = r.input->streams[video];
    if (audio >= 0) {
        r.audio_index = audio;
        r.input_audio = r.input->streams[audio];
    }
    return true;
}

bool open_decoder(codec_context_holder& decoder, const AVCodec* codec, const AVStream* stream,
                  int thread_count, std::string_view what, std::string& failure) {
    const std::string name(what);
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return out_of_memory(failure, "allocating the " + name);
    int error = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    if (error < 0) return step_failed(failure, "configuring the " + name, error);
    // Lets the decoder keep its own timestamp bookkeeping (skipped samples,
    // best-effort timestamps) in the stream's units.
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = thread_count;
    error = avcodec_open2(decoder.get(), codec, nullptr);
    if (error < 0) return step_failed(failure, "opening the " + name, error);
    return true;
}

std::string encoder_name(std::string_view kind, const AVCodec* codec) {
    std::string name(kind);
    name += " encoder (";
    name += codec->name;
    name += ")";
    return name;
}

// Pictures reach the encoder in limited range, in the colour the plan gives them,
// and are tagged so; the pictures are square-pixelled in the rung's frame.
void tag_picture_colour(rendition& r, AVCodecContext* encoder) {
    r.colour = plan_picture_colour(r.input_video->codecpar, r.video_decoder->pix_fmt,
                                   can_tone_map());
    encoder->color_range = AVCOL_RANGE_MPEG;
    encoder->colorspace = r.colour.space;
    encoder->color_primaries = r.colour.primaries;
    encoder->color_trc = r.colour.transfer;
    encoder->sample_aspect_ratio = AVRational{1, 1};
}

bool open_video_encoder(rendition& r, const AVCodec* codec, int width, int height,
                        int video_bit_rate) {
    const std::string name = encoder_name("H.264", codec);
    r.video_encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* encoder = r.video_encoder.get();
    if (!encoder) return out_of_memory(r.failure, "allocating the " + name);
    encoder->width = width;
    encoder->height = height;
    encoder->time_base = AVRational{1, 30};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->framerate = video_frame_rate(av_guess_frame_rate(r.input.get(), r.input_video, nullptr),
                                          r.input_video->avg_frame_rate, encoder->time_base);
    encoder->bit_rate = video_bit_rate;
    encoder->thread_count = 0;
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    tag_picture_colour(r, encoder);
    // An H.264 encoder without these private options is opened without them.
    av_opt_set(encoder->priv_data, "preset", "fast", 0);
    encoder->keyint_min = 60;
    encoder->gop_size = 60;
    av_opt_set(encoder->priv_data, "sc_threshold", "0", 0);
    // x264 writes its time base into the stream's timing information as the picture
    // rate unless told the rate is steady; a player that believes 30 pictures a second
    // of a slower stream waits for pictures its decoder is still holding back. So
    // slower input is declared at its own rate, which x264 then also budgets each
    // picture's bits by; at the clock's rate nothing changes.
    if (av_cmp_q(encoder->framerate, av_inv_q(encoder->time_base)) < 0)
        av_opt_set(encoder->priv_data, "x264-params", "force-cfr=1", 0);
    const int error = avcodec_open2(encoder, codec, nullptr);
    if (error < 0) return step_failed(r.failure, "opening the " + name, error);
    return true;
}

bool open_audio_encoder(rendition& r, const AVCodec* codec) {
    const std::string name = encoder_name("AAC", codec);
    r.audio_encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* encoder = r.audio_encoder.get();
    if (!encoder) return out_of_memory(r.failure, "allocating the " + name);
    encoder->sample_rate = 44100;
    av_channel_layout_default(&encoder->ch_layout, 2);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 128000;
    encoder->time_base = AVRational{1, encoder->sample_rate};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int error = avcodec_open2(encoder, codec, nullptr);
    if (error < 0) return step_failed(r.failure, "opening the " + name, error);
    return true;
}

bool open_encoders(rendition& r, int width, int height, int video_bit_rate) {
    const AVCodec* h264 = avcodec_find_encoder(AV_CODEC_ID_H264);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!h264) return step_failed(r.failure, "finding an H.264 encoder", AVERROR_ENCODER_NOT_FOUND);
    if (!aac) return step_failed(r.failure, "finding an AAC encoder", AVERROR_ENCODER_NOT_FOUND);
    return open_video_encoder(r, h264, width, height, video_bit_rate) &&
           open_audio_encoder(r, aac);
}

bool add_output_stream(rendition& r, const AVCodecContext* encoder, AVStream*& stream,
                       std::string_view what) {
    const std::string name(what);
    stream = avformat_new_stream(r.output.get(), encoder->codec);
    if (!stream) return out_of_memory(r.failure, "adding the " + name);
    const int error = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (error < 0) return step_failed(r.failure, "describing the " + name, error);
    stream->time_base = encoder->time_base;
    return true;
}

bool create_output(rendition& r, const std::string& playlist, const std::string& key_info) {
    AVFormatContext* context = nullptr;
    // The muxer formats the paths it is given ("%d", "%v") with no way to escape a
    // '%', so it gets bare file names, which the watch places in the directory.
    const size_t slash = playlist.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : playlist.substr(0, slash + 1);
    const std::string name = playlist.substr(directory.size());
    // Chosen by name, never guessed from the path.
    int error = avformat_alloc_output_context2(&context, nullptr, "hls",
                                               watched_playlist_url(name).c_str());
    if (error < 0) return step_failed(r.failure, "creating the hls output", error);
    r.output.reset(context);
    watch_output(context, r.output_files, directory);
    // Video first, so that it is stream 0 and audio stream 1 whatever the input holds.
    if (!add_output_stream(r, r.video_encoder.get(), r.output_video, "output video stream") ||
        !add_output_stream(r, r.audio_encoder.get(), r.output_audio, "output audio stream"))
        return false;

    const std::string segments = segment_pattern(name);
    // Unusable values show up as the failure of writing the header.
    av_opt_set(context->priv_data, "hls_time", "6", 0);
    av_opt_set(context->priv_data, "hls_segment_filename", segments.c_str(), 0);
    av_opt_set(context->priv_data, "hls_list_size", "0", 0);
    av_opt_set(context->priv_data, "hls_key_info_file", key_info.c_str(), 0);
    // The ffmpeg tool's default mux delay. With none, the MPEG-TS muxer gives every
    // AAC frame a PES packet of its own, about 52 kb/s of headers and padding per
    // rendition; with it, several frames share one packet.
    context->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);

    if (!(context->oformat->flags & AVFMT_NOFILE)) {
        error = avio_open(&context->pb, playlist.c_str(), AVIO_FLAG_WRITE);
        if (error < 0) return step_failed(r.failure, "opening " + playlist, error);
    }
    error = avformat_write_header(context, nullptr);
    if (error < 0) return step_failed(r.failure, "writing the hls header", error);
    return true;
}

// A decoder that saw no picture while the stream info was read may not know its
// pixel format yet; the first picture then makes the scaler, as any picture does
// that the scaler was not made for.
bool prepare_scaler(rendition& r) {
    const AVCodecContext* decoder = r.video_decoder.get();
    if (decoder->pix_fmt == AV_PIX_FMT_NONE) return true;
    return fit_scaler(r, decoder->width, decoder->height, decoder->pix_fmt, r.failure);
}

}  // namespace

bool set_up_rendition(rendition& r, const std::string& input, const std::string& playlist,
                      int width, int height, int video_bit_rate, const std::string& key_info) {
    input_decoders decoders;
    return open_input(r, input) && select_streams(r, decoders) &&
           open_decoder(r.video_decoder, decoders.video, r.input_video,
                        video_decoder_threads(video_input_of(r.input.get(), r.input_video),
                                              av_cpu_count()),
                        "video decoder", r.failure) &&
           (!r.input_audio || open_decoder(r.audio_decoder, decoders.audio, r.input_audio, 1,
                                           "audio decoder", r.failure)) &&
           open_encoders(r, width, height, video_bit_rate) &&
           create_output(r, playlist, key_info) && prepare_scaler(r);
}

bool allocate_run_buffers(rendition& r) {
    r.input_packet.reset(av_packet_alloc());
    if (!r.input_packet) return out_of_memory(r.failure, "allocating the input packet");
    r.output_packet.reset(av_packet_alloc());
    if (!r.output_packet) return out_of_memory(r.failure, "allocating the output packet");
    r.decoded_frame.reset(av_frame_alloc());
    if (!r.decoded_frame) return out_of_memory(r.failure, "allocating the decoded frame");
    r.scaled_frame.reset(av_frame_alloc());
    AVFrame* scaled = r.scaled_frame.get();
    if (!scaled) return out_of_memory(r.failure, "allocating the scaled frame");
    scaled->format = r.video_encoder->pix_fmt;
    scaled->width = r.video_encoder->width;
    scaled->height = r.video_encoder->height;
    const int error = av_frame_get_buffer(scaled, 32);
    if (error < 0) return step_failed(r.failure, "allocating the scaled picture", error);
    r.last_filtered_picture.reset(av_frame_alloc());
    if (!r.last_filtered_picture) return out_of_memory(r.failure, "allocating the kept picture");
    return true;
}

}  // namespace lumarin
