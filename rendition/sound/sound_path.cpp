#include "rendition/sound/sound_path.h"

#include <string>

#include "rendition/sound/audio_frames.h"
#include "rendition/sound/encoder_line.h"
#include "rendition/sound/finite_samples.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

bool is_empty_pull(int error) { return error == AVERROR(EAGAIN) || error == AVERROR_EOF; }

// The graph's next frame into `filtered`, nothing in it that is not a number: even
// from finite sound loudnorm gives NaN where it cannot measure a loudness (short
// digital silence), and the AAC encoder refuses such a frame whole. Gives false
// when the sink is empty for now, or with `failure` set.
bool take_from_sink(sound_path& a, frame_holder& filtered, std::string& failure) {
    filtered.reset(av_frame_alloc());
    if (!filtered) return out_of_memory(failure, "allocating a filtered audio frame");
    int error = av_buffersink_get_frame(a.graph.sink, filtered.get());
    if (is_empty_pull(error)) return false;
    if (error < 0) return step_failed(failure, "taking sound from the loudness filter graph", error);
    error = bound_samples(filtered.get());
    if (error < 0) return step_failed(failure, "making the filtered sound writable", error);
    return true;
}

// Run loop: moves everything the sink has ready into the FIFO, encoding whole
// frames as they gather.
bool pull_and_encode(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    frame_holder filtered;
    while (take_from_sink(a, filtered, s.failure)) {
        if (!write_to_fifo(a, filtered.get(), s.failure) || !encode_whole_frames(a, pictures, s))
            return false;
    }
    return s.failure.empty();
}

// Drain: moves everything the sink has ready into the FIFO without encoding. Sound
// the FIFO cannot make room for is lost rather than ending the rendition.
bool collect_from_sink(sound_path& a, const picture_clock&, shared_parts& s) {
    frame_holder filtered;
    while (take_from_sink(a, filtered, s.failure)) keep_in_fifo(a, filtered.get());
    return s.failure.empty();
}

// How sound goes into the graph: in the run loop what comes out is encoded as it
// gathers and a frame the source refuses ends the rendition; in the drain it is
// only collected, and a refused frame costs just its own sound.
struct feed_mode {
    bool (*collect)(sound_path&, const picture_clock&, shared_parts&);
    bool refused_frame_is_lost;
};
constexpr feed_mode running{pull_and_encode, false};
constexpr feed_mode draining{collect_from_sink, true};

// The sound the graph is fed, with what both need to collect what it lets out.
struct feeding {
    sound_path& a;
    const picture_clock& pictures;
    shared_parts& s;
    const feed_mode& mode;

    bool collect() const { return mode.collect(a, pictures, s); }
};

bool feed_graph(const feeding& f, AVFrame* frame) {
    loudness_graph& graph = f.a.graph;
    frame->pts = graph.fed;
    graph.fed += frame->nb_samples;
    const int error = av_buffersrc_add_frame_flags(graph.source, frame, 0);
    if (error < 0) {
        if (f.mode.refused_frame_is_lost) return true;
        return step_failed(f.s.failure, "feeding the loudness filter graph", error);
    }
    return f.collect();
}

// A hole in the sound.
bool feed_silence(const feeding& f, int64_t samples) {
    const AVFrame* format = f.a.graph.format.get();
    return in_silent_pieces(format->format, format->sample_rate, format->ch_layout, samples,
                            f.s.failure, [&](AVFrame* silence) { return feed_graph(f, silence); });
}

// A graph takes one format for good. When the decoded sound changes rate, layout
// or sample format, everything the old graph holds (loudnorm looks ahead) is taken
// out of it before a new one is made, so the sound goes on without a hole.
bool refit_graph(const feeding& f, const AVFrame* decoded) {
    loudness_graph& graph = f.a.graph;
    if (!graph.graph) return build_loudness_graph(graph, decoded, f.s.failure);
    if (fits_loudness_graph(graph, decoded)) return true;
    return end_loudness_input(graph, f.s.failure) && f.collect() &&
           build_loudness_graph(graph, decoded, f.s.failure);
}

int64_t block_start_us(const sound_path& a, const AVFrame* decoded) {
    const int64_t start =
        decoded->pts != AV_NOPTS_VALUE ? decoded->pts : decoded->best_effort_timestamp;
    if (start == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
    return av_rescale_q(start, a.input_stream->time_base, AV_TIME_BASE_Q);
}

// One block of decoded sound into the graph, in its place on the input's clock.
bool feed_decoded(const feeding& f, AVFrame* decoded) {
    sound_path& a = f.a;
    if (!refit_graph(f, decoded)) return false;
    const audio_placement placement = place_audio_block(
        a.timing, block_start_us(a, decoded), decoded->nb_samples, decoded->sample_rate);
    // The first sound keeps the place the input gives it against the pictures.
    if (!a.head) a.head = line_samples(a, a.timing.base_us);
    if (placement.drop) return true;
    // Loudnorm sets its gain from all the sound it has measured, so one broken sample
    // would change the level of the rest of the stream.
    const int error = bound_samples(decoded);
    if (error < 0) return step_failed(f.s.failure, "making the decoded sound writable", error);
    return feed_silence(f, placement.silence) && feed_graph(f, decoded);
}

// Everything the decoder has ready, into the graph.
bool feed_decoded_sound(const feeding& f) {
    AVFrame* decoded = f.s.decoded;
    while (avcodec_receive_frame(f.a.decoder.get(), decoded) >= 0) {
        const bool fed = feed_decoded(f, decoded);
        av_frame_unref(decoded);
        if (!fed) return false;
    }
    return true;
}

// A hole in the sound, while it lasts: once the pictures have run on for longer than
// the file may store its sound late without one audio packet, silence goes through
// the loudness graph up to that far behind them. Loudnorm then lets out the sound it
// holds and the muxer never holds more than that of pictures waiting for sound; left
// to the sound's return or the input's end, the hole would outlast the muxer's wait
// and its segments go out without sound. Silence never reaches where sound that
// resumes can start, nor where the last sound before the hole lies when the file
// stores it up to that late, so none of it is lost as an overlap, and that sound
// keeps its place (fill_hole_until).
bool fill_hole_in_sound(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (!a.graph.graph) return true;
    const int64_t wait = line_samples(a, late_sound_us);
    const int64_t pictures_end = samples_at(a, pictures, pictures.flight.end);
    if (pictures_end - a.pictures_at_packet <= wait) return true;
    const feeding f{a, pictures, s, running};
    return feed_silence(f, fill_hole_until(a.timing, timeline_us(a, pictures_end - wait)));
}

}  // namespace

bool process_audio_packet(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (avcodec_send_packet(a.decoder.get(), s.packet) < 0) return true;
    a.pictures_at_packet = samples_at(a, pictures, pictures.flight.end);
    return feed_decoded_sound(feeding{a, pictures, s, running});
}

bool keep_silence_with_pictures(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (a.head) return fill_hole_in_sound(a, pictures, s);
    if (!first_picture(pictures)) return true;
    int64_t until = samples_at(a, pictures, pictures.flight.end);
    if (a.input_stream) until -= seconds_of_samples(a, sound_wait_seconds);
    const int64_t line = sound_line(a, pictures);
    const int frame_size = a.encoder->frame_size;
    const int64_t whole_frames = (until - line) / frame_size;
    if (whole_frames <= 0) return true;
    a.next_pts = line;
    return fill_silence(a, whole_frames * frame_size, s);
}

bool drain_audio_input(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (a.decoder) {
        avcodec_send_packet(a.decoder.get(), nullptr);
        if (!feed_decoded_sound(feeding{a, pictures, s, draining})) return false;
    }
    if (a.graph.graph &&
        (!end_loudness_input(a.graph, s.failure) || !collect_from_sink(a, pictures, s)))
        return false;
    if (!join_waiting_sound(a, pictures, s)) return false;
    // What has not joined lies wholly ahead of the first picture.
    if (!a.joined) av_audio_fifo_reset(a.fifo.get());
    return true;
}

std::optional<int64_t> sound_end_ticks(const sound_path& a, const picture_clock& pictures) {
    if (!a.joined) return std::nullopt;
    const int64_t end = *a.next_pts + av_audio_fifo_size(a.fifo.get());
    return av_rescale_q_rnd(end, a.encoder->time_base, pictures.time_base, AV_ROUND_DOWN);
}

bool finish_audio(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    const int64_t line = sound_line(a, pictures);
    a.next_pts = line;
    const int64_t pictures_end = samples_at(a, pictures, pictures.flight.end);
    return fill_silence(a, pictures_end - line - av_audio_fifo_size(a.fifo.get()), s) &&
           encode_rest_and_flush(a, s);
}

}  // namespace lumarin
