#include "rendition/audio_path.h"

#include <algorithm>
#include <memory>
#include <string>

#include "rendition/encode_and_write.h"
#include "rendition/filter_endpoints.h"
#include "rendition/finite_samples.h"
#include "rendition/sound_join.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

namespace lumarin {

namespace {

struct source_parameters_release {
    void operator()(AVBufferSrcParameters* parameters) const noexcept {
        av_channel_layout_uninit(&parameters->ch_layout);
        av_free(parameters);
    }
};
using source_parameters_holder = std::unique_ptr<AVBufferSrcParameters, source_parameters_release>;

// The downmix to stereo has to know which channel is which: channels that come
// without names are given the usual layout for their number, where there is one.
int source_layout(AVChannelLayout* layout, const AVChannelLayout& decoded) {
    if (decoded.order != AV_CHANNEL_ORDER_UNSPEC) return av_channel_layout_copy(layout, &decoded);
    av_channel_layout_default(layout, decoded.nb_channels);
    return 0;
}

// The source is told the layout itself rather than its name, which has no length
// limit and may not even be parsable back.
// `parameters` keeps what the source was told, for the rest of the graph to go by.
bool create_source(rendition& r, const AVFrame* format, source_parameters_holder& parameters) {
    const AVFilter* abuffer = avfilter_get_by_name("abuffer");
    if (!abuffer)
        return step_failed(r.failure, "finding the abuffer filter", AVERROR_FILTER_NOT_FOUND);
    if (!av_get_sample_fmt_name(static_cast<AVSampleFormat>(format->format)))
        return step_failed(r.failure, "describing the decoded audio",
                           "the audio decoder reports no sample format");
    if (format->sample_rate <= 0)
        return step_failed(r.failure, "describing the decoded audio",
                           "the audio decoder reports no sample rate");
    r.audio_source = avfilter_graph_alloc_filter(r.filter_graph.get(), abuffer, "in");
    parameters.reset(av_buffersrc_parameters_alloc());
    if (!r.audio_source || !parameters)
        return out_of_memory(r.failure, "allocating the audio source");
    parameters->format = format->format;
    parameters->sample_rate = format->sample_rate;
    // Fed frames are stamped by the samples fed, so the sound reaches the graph as
    // one even stream whatever its timestamps did.
    parameters->time_base = AVRational{1, format->sample_rate};
    int error = source_layout(&parameters->ch_layout, format->ch_layout);
    if (error >= 0) error = av_buffersrc_parameters_set(r.audio_source, parameters.get());
    if (error >= 0) error = avfilter_init_str(r.audio_source, nullptr);
    if (error < 0) return step_failed(r.failure, "creating the audio source", error);
    return true;
}

bool create_sink(rendition& r) {
    const AVFilter* abuffersink = avfilter_get_by_name("abuffersink");
    if (!abuffersink)
        return step_failed(r.failure, "finding the abuffersink filter", AVERROR_FILTER_NOT_FOUND);
    const int error = avfilter_graph_create_filter(&r.audio_sink, abuffersink, "out", nullptr,
                                                   nullptr, r.filter_graph.get());
    if (error < 0) return step_failed(r.failure, "creating the audio sink", error);
    return true;
}

// Channels the downmix cannot go by, having no names (or not all of them): the even
// ones go to the left, the odd ones to the right, each side at the level of one.
bool needs_plain_downmix(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.order == AV_CHANNEL_ORDER_AMBISONIC)
        return true;
    return av_popcount64(av_channel_layout_subset(&layout, ~uint64_t{0})) < layout.nb_channels;
}

std::string plain_downmix(int channels) {
    std::string left = "FL<c0", right = "FR<c1";
    for (int channel = 2; channel < channels; ++channel)
        (channel % 2 ? right : left) += "+c" + std::to_string(channel);
    return "pan=stereo|" + left + "|" + (channels > 1 ? right : "FR<c0") + ",";
}

bool link_loudness_chain(rendition& r, const AVChannelLayout& layout) {
    const std::string chain =
        (needs_plain_downmix(layout) ? plain_downmix(layout.nb_channels) : "") + loudness_chain;
    return parse_between(r.filter_graph.get(), chain, r.audio_source, r.audio_sink,
                         "loudness filter chain", r.failure);
}

// An empty frame of `samples` samples in the given format.
bool make_audio_frame(rendition& r, int format, int sample_rate, const AVChannelLayout& layout,
                      int samples, frame_holder& frame) {
    frame.reset(av_frame_alloc());
    if (!frame) return out_of_memory(r.failure, "allocating an audio frame");
    frame->nb_samples = samples;
    int error = av_channel_layout_copy(&frame->ch_layout, &layout);
    if (error < 0) return step_failed(r.failure, "setting an audio frame's channel layout", error);
    frame->format = format;
    frame->sample_rate = sample_rate;
    if (samples == 0) return true;
    error = av_frame_get_buffer(frame.get(), 0);
    if (error < 0) return step_failed(r.failure, "allocating an audio frame's samples", error);
    return true;
}

// Silence of `samples` samples in the given format, handed to `take` a second at
// a time, so that a long one needs no more memory.
template <typename piece_taker>
bool in_silent_pieces(rendition& r, int format, int sample_rate, const AVChannelLayout& layout,
                      int64_t samples, piece_taker take) {
    while (samples > 0) {
        const int length = static_cast<int>(std::min<int64_t>(samples, sample_rate));
        frame_holder silence;
        if (!make_audio_frame(r, format, sample_rate, layout, length, silence)) return false;
        av_samples_set_silence(silence->extended_data, 0, length, layout.nb_channels,
                               static_cast<AVSampleFormat>(format));
        if (!take(silence.get())) return false;
        samples -= length;
    }
    return true;
}

bool make_encoder_frame(rendition& r, int samples, frame_holder& frame) {
    const AVCodecContext* encoder = r.audio_encoder.get();
    return make_audio_frame(r, encoder->sample_fmt, encoder->sample_rate, encoder->ch_layout,
                            samples, frame);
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

// Stamps the frame with the running sample count and encodes it.
bool encode_audio_frame(rendition& r, AVFrame* frame) {
    frame->pts = r.next_audio_pts.value_or(0);
    r.next_audio_pts = frame->pts + frame->nb_samples;
    return encode_and_write(r.audio_encoder.get(), r.output.get(), r.output_audio, frame,
                            r.output_packet.get(), r.failure);
}

bool encode_fifo_frames(rendition& r) {
    const int frame_size = r.audio_encoder->frame_size;
    while (av_audio_fifo_size(r.audio_fifo.get()) >= frame_size) {
        frame_holder frame;
        if (!read_from_fifo(r, frame_size, frame) || !encode_audio_frame(r, frame.get()))
            return false;
    }
    return true;
}

int grow_fifo_for(rendition& r, int samples) {
    return av_audio_fifo_realloc(r.audio_fifo.get(), av_audio_fifo_size(r.audio_fifo.get()) + samples);
}

bool write_to_fifo(rendition& r, const AVFrame* frame) {
    int error = grow_fifo_for(r, frame->nb_samples);
    if (error < 0) return step_failed(r.failure, "growing the audio FIFO", error);
    const int written = av_audio_fifo_write(
        r.audio_fifo.get(), reinterpret_cast<void* const*>(frame->extended_data), frame->nb_samples);
    if (written < 0) return step_failed(r.failure, "writing to the audio FIFO", written);
    if (written < frame->nb_samples)
        return step_failed(r.failure, "writing to the audio FIFO", "fewer samples taken than given");
    return true;
}

// Silence after what the FIFO holds, encoded in whole frames as it gathers.
bool fill_silence(rendition& r, int64_t samples) {
    const AVCodecContext* encoder = r.audio_encoder.get();
    return in_silent_pieces(r, encoder->sample_fmt, encoder->sample_rate, encoder->ch_layout,
                            samples, [&](AVFrame* silence) {
                                return write_to_fifo(r, silence) && encode_fifo_frames(r);
                            });
}

// Silence in front of the sound the FIFO holds, which waits outside meanwhile.
bool fill_silence_ahead(rendition& r, int64_t samples) {
    if (samples <= 0) return true;
    const int held = av_audio_fifo_size(r.audio_fifo.get());
    frame_holder waiting;
    if (held > 0 && !read_from_fifo(r, held, waiting)) return false;
    return fill_silence(r, samples) && (held == 0 || write_to_fifo(r, waiting.get()));
}

int64_t ticks_to_samples(const rendition& r, int64_t ticks) {
    return av_rescale_q(ticks, r.video_encoder->time_base, r.audio_encoder->time_base);
}

// Sound held while no picture is known yet, beyond which the oldest goes: it could
// only ever open the rendition ahead of its picture.
constexpr int held_sound_seconds = 30;

// Where the encoder's line of samples stands: the first picture, until anything
// has been encoded.
int64_t sound_line(const rendition& r) {
    return r.next_audio_pts.value_or(ticks_to_samples(r, *r.video_ticks.first));
}

void drop_waiting_sound(rendition& r, int64_t samples) {
    if (samples <= 0) return;
    av_audio_fifo_drain(r.audio_fifo.get(), static_cast<int>(samples));
    *r.sound_head += samples;
}

// Until the first picture is known, the FIFO's sound waits; then it joins the
// encoder's line (sound_join.h). False only when that fails.
bool join_waiting_sound(rendition& r) {
    if (r.sound_joined || !r.sound_head) return true;
    const int held = av_audio_fifo_size(r.audio_fifo.get());
    if (!r.video_ticks.first) {
        drop_waiting_sound(r, held - int64_t{held_sound_seconds} * r.audio_encoder->sample_rate);
        return true;
    }
    const int64_t line = sound_line(r);
    const sound_join join = join_sound(line, *r.sound_head, held);
    drop_waiting_sound(r, join.drop);
    if (!join.joined) return true;
    r.next_audio_pts = line;
    r.sound_joined = true;
    return fill_silence_ahead(r, join.silence);
}

bool encode_whole_frames(rendition& r) {
    if (!join_waiting_sound(r)) return false;
    return !r.sound_joined || encode_fifo_frames(r);
}

bool is_empty_pull(int error) { return error == AVERROR(EAGAIN) || error == AVERROR_EOF; }

// The graph's next frame into `filtered`, nothing in it that is not a number.
// Gives false when the sink is empty for now, or with `r.failure` set.
bool take_from_sink(rendition& r, frame_holder& filtered) {
    filtered.reset(av_frame_alloc());
    if (!filtered) return out_of_memory(r.failure, "allocating a filtered audio frame");
    int error = av_buffersink_get_frame(r.audio_sink, filtered.get());
    if (is_empty_pull(error)) return false;
    if (error < 0) return step_failed(r.failure, "taking sound from the loudness filter graph", error);
    error = silence_non_finite(filtered.get());
    if (error < 0) return step_failed(r.failure, "making the filtered sound writable", error);
    return true;
}

// Run loop: moves everything the sink has ready into the FIFO, encoding whole
// frames as they gather.
bool pull_and_encode(rendition& r) {
    frame_holder filtered;
    while (take_from_sink(r, filtered)) {
        if (!write_to_fifo(r, filtered.get()) || !encode_whole_frames(r)) return false;
    }
    return r.failure.empty();
}

// Drain: moves everything the sink has ready into the FIFO without encoding. Sound
// the FIFO cannot make room for is lost rather than ending the rendition.
bool collect_from_sink(rendition& r) {
    frame_holder filtered;
    while (take_from_sink(r, filtered)) {
        if (grow_fifo_for(r, filtered->nb_samples) >= 0)
            av_audio_fifo_write(r.audio_fifo.get(),
                                reinterpret_cast<void* const*>(filtered->extended_data),
                                filtered->nb_samples);
    }
    return r.failure.empty();
}

bool end_graph_input(rendition& r) {
    const int error = av_buffersrc_add_frame_flags(r.audio_source, nullptr, 0);
    if (error < 0) return step_failed(r.failure, "ending the loudness filter graph's input", error);
    return true;
}

// How sound goes into the graph: in the run loop what comes out is encoded as it
// gathers and a frame the source refuses ends the rendition; in the drain it is
// only collected, and a refused frame costs just its own sound.
struct feed_mode {
    bool (*collect)(rendition&);
    bool refused_frame_is_lost;
};
constexpr feed_mode running{pull_and_encode, false};
constexpr feed_mode draining{collect_from_sink, true};

bool feed_graph(rendition& r, AVFrame* frame, const feed_mode& mode) {
    frame->pts = r.audio_graph_samples;
    r.audio_graph_samples += frame->nb_samples;
    const int error = av_buffersrc_add_frame_flags(r.audio_source, frame, 0);
    if (error < 0) {
        if (mode.refused_frame_is_lost) return true;
        return step_failed(r.failure, "feeding the loudness filter graph", error);
    }
    return mode.collect(r);
}

// A hole in the sound.
bool feed_silence(rendition& r, int64_t samples, const feed_mode& mode) {
    const AVFrame* format = r.audio_graph_format.get();
    return in_silent_pieces(r, format->format, format->sample_rate, format->ch_layout, samples,
                            [&](AVFrame* silence) { return feed_graph(r, silence, mode); });
}

bool fits_graph(const rendition& r, const AVFrame* decoded) {
    const AVFrame* made_for = r.audio_graph_format.get();
    return decoded->format == made_for->format && decoded->sample_rate == made_for->sample_rate &&
           av_channel_layout_compare(&decoded->ch_layout, &made_for->ch_layout) == 0;
}

bool build_graph_for(rendition& r, const AVFrame* format) {
    r.filter_graph.reset(avfilter_graph_alloc());
    if (!r.filter_graph) return out_of_memory(r.failure, "allocating the loudness filter graph");
    r.audio_graph_samples = 0;
    if (!make_audio_frame(r, format->format, format->sample_rate, format->ch_layout, 0,
                          r.audio_graph_format))
        return false;
    source_parameters_holder source;
    if (!create_source(r, format, source) || !create_sink(r) ||
        !link_loudness_chain(r, source->ch_layout))
        return false;
    const int error = avfilter_graph_config(r.filter_graph.get(), nullptr);
    if (error < 0) return step_failed(r.failure, "configuring the loudness filter graph", error);
    return true;
}

// A graph takes one format for good. When the decoded sound changes rate, layout
// or sample format, everything the old graph holds (loudnorm looks ahead) is taken
// out of it before a new one is made, so the sound goes on without a hole.
bool refit_graph(rendition& r, const AVFrame* decoded, const feed_mode& mode) {
    if (!r.filter_graph) return build_graph_for(r, decoded);
    if (fits_graph(r, decoded)) return true;
    return end_graph_input(r) && mode.collect(r) && build_graph_for(r, decoded);
}

int64_t block_start_us(const rendition& r, const AVFrame* decoded) {
    const int64_t start =
        decoded->pts != AV_NOPTS_VALUE ? decoded->pts : decoded->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(start, r.input_audio->time_base, AV_TIME_BASE_Q);
}

// One block of decoded sound into the graph, in its place on the input's clock.
bool feed_decoded(rendition& r, AVFrame* decoded, const feed_mode& mode) {
    if (!refit_graph(r, decoded, mode)) return false;
    const audio_placement placement = place_audio_block(
        r.audio_timing, block_start_us(r, decoded), decoded->nb_samples, decoded->sample_rate);
    // The first sound keeps the place the input gives it against the pictures.
    if (!r.sound_head)
        r.sound_head =
            av_rescale_q(r.audio_timing.base_us, AV_TIME_BASE_Q, r.audio_encoder->time_base);
    if (placement.drop) return true;
    return feed_silence(r, placement.silence, mode) && feed_graph(r, decoded, mode);
}

// A hole in the sound, while it lasts: once the pictures have run on for longer than
// the sound may lag without one audio packet, silence goes through the loudness
// graph up to that far behind them. Loudnorm then lets out the sound it holds and
// the muxer never holds more than that of pictures waiting for sound; left to the
// sound's return or the input's end, the hole would outlast the muxer's wait and its
// segments go out without sound. Silence never
// reaches where sound that resumes can start, so none of it is lost as an overlap,
// and that sound keeps its place (fill_hole_until).
bool fill_hole_in_sound(rendition& r) {
    if (!r.filter_graph) return true;
    const int64_t wait_us = int64_t{sound_wait_seconds} * AV_TIME_BASE;
    const AVRational ticks = r.video_encoder->time_base;
    const int64_t pictures_us = av_rescale_q(r.video_ticks.end, ticks, AV_TIME_BASE_Q);
    const int64_t packet_us = av_rescale_q(r.pictures_at_sound_packet, ticks, AV_TIME_BASE_Q);
    if (pictures_us - packet_us <= wait_us) return true;
    return feed_silence(r, fill_hole_until(r.audio_timing, pictures_us - wait_us), running);
}

}  // namespace

bool make_audio_fifo(rendition& r) {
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
    r.pictures_at_sound_packet = r.video_ticks.end;
    while (avcodec_receive_frame(decoder, decoded) >= 0) {
        const bool fed = feed_decoded(r, decoded, running);
        av_frame_unref(decoded);
        if (!fed) return false;
    }
    return true;
}

bool keep_silence_with_pictures(rendition& r) {
    if (r.sound_head) return fill_hole_in_sound(r);
    if (!r.video_ticks.first) return true;
    int64_t until = ticks_to_samples(r, r.video_ticks.end);
    if (r.input_audio) until -= int64_t{sound_wait_seconds} * r.audio_encoder->sample_rate;
    const int64_t line = sound_line(r);
    const int frame_size = r.audio_encoder->frame_size;
    const int64_t whole_frames = (until - line) / frame_size;
    if (whole_frames <= 0) return true;
    r.next_audio_pts = line;
    return fill_silence(r, whole_frames * frame_size);
}

bool drain_audio_input(rendition& r) {
    AVCodecContext* decoder = r.audio_decoder.get();
    AVFrame* decoded = r.decoded_frame.get();
    if (decoder) {
        avcodec_send_packet(decoder, nullptr);
        while (avcodec_receive_frame(decoder, decoded) >= 0) {
            const bool fed = feed_decoded(r, decoded, draining);
            av_frame_unref(decoded);
            if (!fed) return false;
        }
    }
    if (r.filter_graph && (!end_graph_input(r) || !collect_from_sink(r))) return false;
    if (!join_waiting_sound(r)) return false;
    // What has not joined lies wholly ahead of the first picture.
    if (!r.sound_joined) av_audio_fifo_reset(r.audio_fifo.get());
    return true;
}

std::optional<int64_t> sound_end_ticks(const rendition& r) {
    if (!r.sound_joined) return std::nullopt;
    const int64_t end = *r.next_audio_pts + av_audio_fifo_size(r.audio_fifo.get());
    return av_rescale_q_rnd(end, r.audio_encoder->time_base, r.video_encoder->time_base,
                            AV_ROUND_DOWN);
}

bool finish_audio(rendition& r) {
    const int64_t line = sound_line(r);
    r.next_audio_pts = line;
    const int64_t pictures_end = ticks_to_samples(r, r.video_ticks.end);
    if (!fill_silence(r, pictures_end - line - av_audio_fifo_size(r.audio_fifo.get())))
        return false;
    for (int held = av_audio_fifo_size(r.audio_fifo.get()); held > 0;
         held = av_audio_fifo_size(r.audio_fifo.get())) {
        frame_holder frame;
        if (!read_from_fifo(r, std::min(held, r.audio_encoder->frame_size), frame) ||
            !encode_audio_frame(r, frame.get()))
            return false;
    }
    return encode_and_write(r.audio_encoder.get(), r.output.get(), r.output_audio, nullptr,
                            r.output_packet.get(), r.failure);
}

}  // namespace lumarin
