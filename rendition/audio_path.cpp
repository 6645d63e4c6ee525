#include "rendition/audio_path.h"

#include <cstdio>
#include <memory>

#include "rendition/encode_and_write.h"
#include "rendition/filter_endpoints.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

bool create_source_and_sink(rendition& r) {
    const AVCodecContext* decoder = r.audio_decoder.get();
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
    if (!abuffer || !abuffersink)
        return step_failed(r.failure, "finding the abuffer and abuffersink filters",
                           AVERROR_FILTER_NOT_FOUND);
    const char* sample_format = av_get_sample_fmt_name(decoder->sample_fmt);
    if (!sample_format)
        return step_failed(r.failure, "describing the decoded audio",
                           "the audio decoder reports no sample format");
    char layout[64] = {};
    av_channel_layout_describe(&decoder->ch_layout, layout, sizeof layout);
    char arguments[512];
    std::snprintf(arguments, sizeof arguments,
                  "time_base=%d/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s",
                  r.input_audio->time_base.num, r.input_audio->time_base.den,
                  decoder->sample_rate, sample_format, layout[0] ? layout : "stereo");
    int error = avfilter_graph_create_filter(&r.audio_source, abuffer, "in", arguments, nullptr,
                                             r.filter_graph.get());
    if (error < 0) return step_failed(r.failure, "creating the audio source", error);
    error = avfilter_graph_create_filter(&r.audio_sink, abuffersink, "out", nullptr, nullptr,
                                         r.filter_graph.get());
    if (error < 0) return step_failed(r.failure, "creating the audio sink", error);
    return true;
}

bool link_loudness_chain(rendition& r) {
    filter_inout_holder outputs = make_endpoint("in", r.audio_source);
    filter_inout_holder inputs = make_endpoint("out", r.audio_sink);
    if (!outputs || !inputs) return out_of_memory(r.failure, "allocating the filter endpoints");
    // The parser consumes the lists and hands back what it left unlinked.
    AVFilterInOut* parser_inputs = inputs.release();
    AVFilterInOut* parser_outputs = outputs.release();
    const int error = avfilter_graph_parse_ptr(r.filter_graph.get(), loudness_chain,
                                               &parser_inputs, &parser_outputs, nullptr);
    inputs.reset(parser_inputs);
    outputs.reset(parser_outputs);
    if (error < 0) return step_failed(r.failure, "parsing the loudness filter chain", error);
    return true;
}

// An empty frame in the audio encoder's format with room for `samples` samples.
bool make_encoder_frame(rendition& r, int samples, frame_holder& frame) {
    const AVCodecContext* encoder = r.audio_encoder.get();
    frame.reset(av_frame_alloc());
    if (!frame) return out_of_memory(r.failure, "allocating an audio encoder frame");
    frame->nb_samples = samples;
    int error = av_channel_layout_copy(&frame->ch_layout, &encoder->ch_layout);
    if (error < 0) return step_failed(r.failure, "setting an audio frame's channel layout", error);
    frame->format = encoder->sample_fmt;
    frame->sample_rate = encoder->sample_rate;
    error = av_frame_get_buffer(frame.get(), 0);
    if (error < 0) return step_failed(r.failure, "allocating an audio frame's samples", error);
    return true;
}

// The audio keeps the place in time that the input gives its first sound, so that
// it stays in step with the pictures, which keep their own timestamps.
void start_audio_clock(rendition& r) {
    if (r.next_audio_pts) return;
    const int64_t start = r.decoded_frame->best_effort_timestamp;
    r.next_audio_pts = start == AV_NOPTS_VALUE || start < 0
                           ? 0
                           : av_rescale_q(start, r.input_audio->time_base,
                                          r.audio_encoder->time_base);
}

// Takes the next `samples` samples out of the FIFO into a fresh encoder frame.
bool read_from_fifo(rendition& r, int samples, frame_holder& frame) {
    if (!make_encoder_frame(r, samples, frame)) return false;
    const int read =
        av_audio_fifo_read(r.audio_fifo.get(), reinterpret_cast<void**>(frame->data), samples);
    if (read < 0) return step_failed(r.failure, "reading from the audio FIFO", read);
    if (read < samples)
        return step_failed(r.failure, "reading from the audio FIFO", "fewer samples than asked");
    return true;
}

// Stamps the frame with the running sample count and encodes it. `failure` takes
// the encoder's reason, so that the drain can pass a scratch string and go on.
bool encode_audio_frame(rendition& r, AVFrame* frame, std::string& failure) {
    frame->pts = r.next_audio_pts.value_or(0);
    r.next_audio_pts = frame->pts + frame->nb_samples;
    return encode_and_write(r.audio_encoder.get(), r.output.get(), r.output_audio, frame,
                            r.output_packet.get(), failure);
}

bool encode_whole_frames(rendition& r) {
    const int frame_size = r.audio_encoder->frame_size;
    while (av_audio_fifo_size(r.audio_fifo.get()) >= frame_size) {
        frame_holder frame;
        if (!read_from_fifo(r, frame_size, frame) || !encode_audio_frame(r, frame.get(), r.failure))
            return false;
    }
    return true;
}

int grow_fifo_for(rendition& r, const AVFrame* filtered) {
    return av_audio_fifo_realloc(r.audio_fifo.get(),
                                 av_audio_fifo_size(r.audio_fifo.get()) + filtered->nb_samples);
}

int write_to_fifo(rendition& r, const AVFrame* filtered) {
    return av_audio_fifo_write(r.audio_fifo.get(),
                               reinterpret_cast<void* const*>(filtered->extended_data),
                               filtered->nb_samples);
}

bool is_empty_pull(int error) { return error == AVERROR(EAGAIN) || error == AVERROR_EOF; }

// Run loop: moves everything the sink has ready into the FIFO, encoding whole
// frames as they gather.
bool pull_and_encode(rendition& r) {
    for (;;) {
        frame_holder filtered(av_frame_alloc());
        if (!filtered) return out_of_memory(r.failure, "allocating a filtered audio frame");
        int error = av_buffersink_get_frame(r.audio_sink, filtered.get());
        if (is_empty_pull(error)) return true;
        if (error < 0) return step_failed(r.failure, "taking sound from the loudness filter graph", error);
        error = grow_fifo_for(r, filtered.get());
        if (error < 0) return step_failed(r.failure, "growing the audio FIFO", error);
        const int written = write_to_fifo(r, filtered.get());
        if (written < filtered->nb_samples) {
            if (written < 0) return step_failed(r.failure, "writing to the audio FIFO", written);
            return step_failed(r.failure, "writing to the audio FIFO", "fewer samples taken than given");
        }
        if (!encode_whole_frames(r)) return false;
    }
}

// Drain: moves everything the sink has ready into the FIFO without encoding. Sound
// the FIFO cannot make room for is lost rather than ending the rendition.
bool collect_from_sink(rendition& r) {
    for (;;) {
        frame_holder filtered(av_frame_alloc());
        if (!filtered) return out_of_memory(r.failure, "allocating a filtered audio frame");
        const int error = av_buffersink_get_frame(r.audio_sink, filtered.get());
        if (is_empty_pull(error)) return true;
        if (error < 0) return step_failed(r.failure, "taking sound from the loudness filter graph", error);
        if (grow_fifo_for(r, filtered.get()) >= 0) write_to_fifo(r, filtered.get());
    }
}

}  // namespace

bool build_loudness_graph(rendition& r) {
    r.filter_graph.reset(avfilter_graph_alloc());
    if (!r.filter_graph) return out_of_memory(r.failure, "allocating the loudness filter graph");
    if (!create_source_and_sink(r) || !link_loudness_chain(r)) return false;
    const int error = avfilter_graph_config(r.filter_graph.get(), nullptr);
    if (error < 0) return step_failed(r.failure, "configuring the loudness filter graph", error);
    const AVCodecContext* encoder = r.audio_encoder.get();
    // The FIFO is cut into frames of this many samples; without it nothing would
    // ever leave the FIFO.
    if (encoder->frame_size <= 0)
        return step_failed(r.failure, "sizing the audio encoder frames",
                           "the AAC encoder sets no frame size");
    r.audio_fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 1));
    if (!r.audio_fifo) return out_of_memory(r.failure, "allocating the audio FIFO");
    return true;
}

bool process_audio_packet(rendition& r) {
    AVCodecContext* decoder = r.audio_decoder.get();
    AVFrame* decoded = r.decoded_frame.get();
    if (avcodec_send_packet(decoder, r.input_packet.get()) < 0) return true;
    while (avcodec_receive_frame(decoder, decoded) >= 0) {
        start_audio_clock(r);
        const int error = av_buffersrc_add_frame_flags(r.audio_source, decoded, 0);
        if (error < 0) return step_failed(r.failure, "feeding the loudness filter graph", error);
        if (!pull_and_encode(r)) return false;
        av_frame_unref(decoded);
    }
    return true;
}

bool drain_audio(rendition& r) {
    AVCodecContext* decoder = r.audio_decoder.get();
    AVFrame* decoded = r.decoded_frame.get();
    avcodec_send_packet(decoder, nullptr);
    while (avcodec_receive_frame(decoder, decoded) >= 0) {
        start_audio_clock(r);
        // A frame the source refuses is lost; the rest of the sound still goes through.
        const bool taken = av_buffersrc_add_frame_flags(r.audio_source, decoded, 0) >= 0;
        av_frame_unref(decoded);
        if (taken && !collect_from_sink(r)) return false;
    }
    const int error = av_buffersrc_add_frame_flags(r.audio_source, nullptr, 0);
    if (error < 0) return step_failed(r.failure, "ending the loudness filter graph's input", error);
    if (!collect_from_sink(r)) return false;

    // What the encoder refuses now costs only that sound; the trailer still follows.
    // A FIFO that cannot give its samples ends the rendition, as it would otherwise
    // never empty.
    std::string ignored;
    const int frame_size = r.audio_encoder->frame_size;
    for (int held = av_audio_fifo_size(r.audio_fifo.get()); held > 0;
         held = av_audio_fifo_size(r.audio_fifo.get())) {
        frame_holder frame;
        if (!read_from_fifo(r, held > frame_size ? frame_size : held, frame)) return false;
        encode_audio_frame(r, frame.get(), ignored);
    }
    encode_and_write(r.audio_encoder.get(), r.output.get(), r.output_audio, nullptr,
                     r.output_packet.get(), ignored);
    return true;
}

}  // namespace lumarin
