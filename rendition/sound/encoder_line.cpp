/*
 * Cuts filtered sound into encoder frames and stamps them by counting samples. Sound enters
 * through write_to_fifo and waits there until join_waiting_sound gives it a place; after that full
 * frames go out as they gather, and encode_rest_and_flush empties the remainder at the end. Before
 * joining, head tells where the FIFO's first sample lies; afterwards next_pts does. Whichever
 * applies has to move with samples that leave the FIFO for good, or the sound shifts against the
 * pictures.
 */
#include "rendition/sound/encoder_line.h"

#include <algorithm>

#include "rendition/output/encode_and_write.h"
#include "rendition/sound/audio_frames.h"
#include "rendition/sound/sound_join.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

// Sound held while no picture is known yet, beyond which the oldest goes: it could
// only ever open the rendition ahead of its picture.
constexpr int held_sound_seconds = 30;

bool make_encoder_frame(const sound_path& a, int samples, frame_holder& frame,
                        std::string& failure) {
    const AVCodecContext* encoder = a.encoder.get();
    return make_audio_frame(encoder->sample_fmt, encoder->sample_rate, encoder->ch_layout, samples,
                            frame, failure);
}

// Takes the next `samples` samples out of the FIFO into a fresh encoder frame.
bool read_from_fifo(sound_path& a, int samples, frame_holder& frame, std::string& failure) {
    if (!make_encoder_frame(a, samples, frame, failure)) return false;
    const int read =
        av_audio_fifo_read(a.fifo.get(), reinterpret_cast<void**>(frame->data), samples);
    if (read < 0) return step_failed(failure, "reading from the audio FIFO", read);
    // A short read would leave the tail of the frame unset, yet it would be encoded and counted at
    // full length.
    if (read < samples)
        return step_failed(failure, "reading from the audio FIFO", "fewer samples than asked");
    return true;
}

// Stamps the frame with the running sample count and encodes it.
bool encode_audio_frame(sound_path& a, AVFrame* frame, shared_parts& s) {
    // Callers that need another start than 0 set next_pts before the first frame gets here.
    frame->pts = a.next_pts.value_or(0);
    a.next_pts = frame->pts + frame->nb_samples;
    hls_output& output = s.output;
    return encode_and_write(a.encoder.get(), output.muxer.get(), output.audio, frame,
                            output.packet.get(), s.failure);
}

// Leaves less than one frame behind: with a frame size of 1024, 2500 held samples give two frames
// and 452 stay.
bool encode_fifo_frames(sound_path& a, shared_parts& s) {
    const int frame_size = a.encoder->frame_size;
    while (av_audio_fifo_size(a.fifo.get()) >= frame_size) {
        frame_holder frame;
        if (!read_from_fifo(a, frame_size, frame, s.failure) ||
            !encode_audio_frame(a, frame.get(), s))
            return false;
    }
    return true;
}

int grow_fifo_for(sound_path& a, int samples) {
    // The FIFO is sized by its total, so what it already holds is added to what is coming.
    return av_audio_fifo_realloc(a.fifo.get(), av_audio_fifo_size(a.fifo.get()) + samples);
}

// Silence in front of the sound the FIFO holds, which waits outside meanwhile.
bool fill_silence_ahead(sound_path& a, int64_t samples, shared_parts& s) {
    if (samples <= 0) return true;
    const int held = av_audio_fifo_size(a.fifo.get());
    frame_holder waiting;
    // The held sound has to come out first, since the FIFO only appends. Of 2500 samples of
    // silence at a frame size of 1024, 2048 are encoded and 452 stay, so the sound written back
    // starts exactly 2500 after the line.
    if (held > 0 && !read_from_fifo(a, held, waiting, s.failure)) return false;
    return fill_silence(a, samples, s) &&
           (held == 0 || write_to_fifo(a, waiting.get(), s.failure));
}

// Moves head along with the drain, so the samples left keep their place; zero or a negative count
// drops nothing.
void drop_waiting_sound(sound_path& a, int64_t samples) {
    if (samples <= 0) return;
    av_audio_fifo_drain(a.fifo.get(), static_cast<int>(samples));
    *a.head += samples;
}

}  // namespace

int64_t samples_at(const sound_path& a, const picture_clock& pictures, int64_t tick) {
    return av_rescale_q(tick, pictures.time_base, a.encoder->time_base);
}

int64_t seconds_of_samples(const sound_path& a, int seconds) {
    return int64_t{seconds} * a.encoder->sample_rate;
}

// Rounds to the nearest microsecond: at 44100 Hz one sample becomes 23, which line_samples turns
// back into 1.
int64_t timeline_us(const sound_path& a, int64_t samples) {
    return av_rescale_q(samples, a.encoder->time_base, AV_TIME_BASE_Q);
}

int64_t line_samples(const sound_path& a, int64_t timeline_us) {
    return av_rescale_q(timeline_us, AV_TIME_BASE_Q, a.encoder->time_base);
}

int64_t sound_line(const sound_path& a, const picture_clock& pictures) {
    // The fallback is worked out on every call, even when next_pts is set, so the first picture
    // must be known by then.
    return a.next_pts.value_or(samples_at(a, pictures, *first_picture(pictures)));
}

bool write_to_fifo(sound_path& a, const AVFrame* frame, std::string& failure) {
    int error = grow_fifo_for(a, frame->nb_samples);
    if (error < 0) return step_failed(failure, "growing the audio FIFO", error);
    const int written = av_audio_fifo_write(
        a.fifo.get(), reinterpret_cast<void* const*>(frame->extended_data), frame->nb_samples);
    if (written < 0) return step_failed(failure, "writing to the audio FIFO", written);
    if (written < frame->nb_samples)
        return step_failed(failure, "writing to the audio FIFO", "fewer samples taken than given");
    return true;
}

void keep_in_fifo(sound_path& a, const AVFrame* frame) {
    if (grow_fifo_for(a, frame->nb_samples) >= 0)
        av_audio_fifo_write(a.fifo.get(), reinterpret_cast<void* const*>(frame->extended_data),
                            frame->nb_samples);
}

// A count of zero or less does nothing and succeeds, so callers may pass a plain difference.
// next_pts must already be set, as frames may be encoded here.
bool fill_silence(sound_path& a, int64_t samples, shared_parts& s) {
    const AVCodecContext* encoder = a.encoder.get();
    return in_silent_pieces(encoder->sample_fmt, encoder->sample_rate, encoder->ch_layout, samples,
                            s.failure, [&](AVFrame* silence) {
                                return write_to_fifo(a, silence, s.failure) &&
                                       encode_fifo_frames(a, s);
                            });
}

bool join_waiting_sound(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (a.joined || !a.head) return true;
    const int held = av_audio_fifo_size(a.fifo.get());
    if (!first_picture(pictures)) {
        // Negative while less than the limit is held, which drops nothing.
        drop_waiting_sound(a, held - seconds_of_samples(a, held_sound_seconds));
        return true;
    }
    const int64_t line = sound_line(a, pictures);
    const sound_join join = join_sound(line, *a.head, held);
    // Dropped even when nothing joins yet, so head is right for the sound written next.
    drop_waiting_sound(a, join.drop);
    if (!join.joined) return true;
    // Set before the silence is filled in, because that already encodes frames stamped from here.
    a.next_pts = line;
    a.joined = true;
    return fill_silence_ahead(a, join.silence, s);
}

bool encode_whole_frames(sound_path& a, const picture_clock& pictures, shared_parts& s) {
    if (!join_waiting_sound(a, pictures, s)) return false;
    // Sound still waiting is no failure; it stays in the FIFO.
    return !a.joined || encode_fifo_frames(a, s);
}

bool encode_rest_and_flush(sound_path& a, shared_parts& s) {
    for (int held = av_audio_fifo_size(a.fifo.get()); held > 0;
         held = av_audio_fifo_size(a.fifo.get())) {
        frame_holder frame;
        if (!read_from_fifo(a, std::min(held, a.encoder->frame_size), frame, s.failure) ||
            !encode_audio_frame(a, frame.get(), s))
            return false;
    }
    hls_output& output = s.output;
    // The null frame starts the flush, after which the encoder takes no more sound, so the FIFO
    // has to be empty first.
    return encode_and_write(a.encoder.get(), output.muxer.get(), output.audio, nullptr,
                            output.packet.get(), s.failure);
}

}  // namespace lumarin
