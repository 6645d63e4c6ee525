#include "rendition/picture/picture_path.h"

#include <algorithm>

#include "rendition/output/encode_and_write.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersink.h>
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

picture_time time_of(const AVFrame* picture) {
    return {picture->pts, picture->best_effort_timestamp, picture->duration};
}

// The decoder gives out a picture for every such packet it takes.
bool shown_when_decoded(const AVPacket* packet) {
    return !(packet->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT));
}

// The drops of the pictures not decoded that would have been shown before a
// picture starting at `start` (all of them at the end, nothing given), counted in
// their place.
void count_undecoded_pictures(picture_path& p, std::optional<int64_t> start) {
    auto& undecoded = p.undecoded;
    while (!undecoded.empty() && (!start || undecoded.front().pts < *start)) {
        count_picture(p.clock, undecoded.front(), p.input_stream->time_base);
        undecoded.pop_front();
    }
}

bool encode_picture(picture_path& p, AVFrame* picture, shared_parts& s) {
    hls_output& output = s.output;
    return encode_and_write(p.encoder.get(), output.muxer.get(), output.video, picture,
                            output.packet.get(), s.failure, &p.clock.flight,
                            &output.video_rate);
}

// Scales the picture in `s.decoded` and encodes it, unless its timestamp would not
// move the video forward, in which case it is dropped before any work.
bool scale_and_encode(picture_path& p, shared_parts& s) {
    const AVFrame* decoded = s.decoded;
    AVFrame* scaled = p.scaled.get();
    const auto pts = count_picture(p.clock, time_of(decoded), p.input_stream->time_base);
    if (!pts) return true;
    if (!fit_scaler(p, decoded->width, decoded->height,
                    static_cast<AVPixelFormat>(decoded->format), s.failure))
        return false;
    // Gives the picture a buffer of its own again should the encoder still hold a
    // reference to the last one; otherwise this changes nothing.
    const int error = av_frame_make_writable(scaled);
    if (error < 0) return step_failed(s.failure, "making the scaled picture writable", error);
    sws_scale(p.scaler.get(), decoded->data, decoded->linesize, 0, decoded->height, scaled->data,
              scaled->linesize);
    scaled->pts = *pts;
    av_frame_unref(p.last_filtered.get());
    return encode_picture(p, scaled, s);
}

// Encodes every picture the video graph has ready; the graph's own timestamps
// stamp them, since a deinterlacer holds pictures back.
bool encode_filtered_pictures(picture_path& p, shared_parts& s) {
    video_filter& v = p.graph;
    AVFrame* filtered = v.filtered.get();
    const AVRational time_base = av_buffersink_get_time_base(v.sink);
    int error;
    while ((error = av_buffersink_get_frame(v.sink, filtered)) >= 0) {
        filtered->best_effort_timestamp = AV_NOPTS_VALUE;
        const auto pts = count_picture(p.clock, time_of(filtered), time_base);
        bool encoded = true;
        if (pts) {
            filtered->pts = *pts;
            filtered->pict_type = AV_PICTURE_TYPE_NONE;
            encoded = encode_picture(p, filtered, s);
            // Kept rather than let go, in case the sound outlasts it.
            av_frame_unref(p.last_filtered.get());
            av_frame_move_ref(p.last_filtered.get(), filtered);
        }
        av_frame_unref(filtered);
        if (!encoded) return false;
    }
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
    return step_failed(s.failure, "filtering the pictures", error);
}

// Lets the pictures the graph still holds out, before it goes.
bool flush_video_graph(picture_path& p, shared_parts& s) {
    if (!p.graph.graph) return true;
    return send_to_video_graph(p, nullptr, s.failure) && encode_filtered_pictures(p, s);
}

// A graph that neither holds pictures back nor retimes them gives out each picture
// as it takes it in, with its time, so one the stamping will drop can be dropped
// before the graph scales it. A deinterlacer looks at the pictures around each one
// and is given them all.
bool dropped_before_graph(picture_path& p, const AVFrame* decoded) {
    const video_filter& v = p.graph;
    const AVRational time_base = p.input_stream->time_base;
    if (v.shape->interlaced || av_cmp_q(av_buffersink_get_time_base(v.sink), time_base) != 0)
        return false;
    const picture_time time = time_of(decoded);
    if (!would_drop(p.clock, time, time_base)) return false;
    count_picture(p.clock, time, time_base);
    return true;
}

// Sends the picture in `s.decoded` down the way its shape needs, making that way
// anew when the shape changed.
bool encode_decoded_picture(picture_path& p, shared_parts& s) {
    AVFrame* decoded = s.decoded;
    const int64_t start = picture_start(time_of(decoded));
    if (start != AV_NOPTS_VALUE) count_undecoded_pictures(p, start);
    const picture_shape shape = shape_of(p, decoded);
    if (shape != p.graph.shape) {
        if (!flush_video_graph(p, s) || !fit_video_graph(p, shape, s.failure)) return false;
    }
    if (!p.graph.graph) return scale_and_encode(p, s);
    if (dropped_before_graph(p, decoded)) return true;
    return send_to_video_graph(p, decoded, s.failure) && encode_filtered_pictures(p, s);
}

// Whether the packet in `packet` holds a picture that nothing refers to and that the
// stamping will drop whatever else is decoded; such a picture is not decoded at all.
// Pictures of interlaced video all go to the deinterlacer, and a picture the
// demuxer marks to be decoded but not shown is decoded as it asks. Only HEVC says
// in its parameter sets how far its pictures are reordered; an H.264 decoder may
// have to learn that from the pictures it sees, and could then give the others out
// in another order without the ones it was spared.
bool spare_the_decoder(picture_path& p, const AVPacket* packet) {
    const AVCodecParameters* stream = p.input_stream->codecpar;
    const bool progressive =
        stream->field_order == AV_FIELD_PROGRESSIVE && !p.graph.interlaced_seen;
    // The decoder gives a picture the packet's duration; a packet without one would
    // leave the decoder to guess it.
    const bool spared = stream->codec_id == AV_CODEC_ID_HEVC && shown_when_decoded(packet) &&
                        progressive && packet->duration > 0 &&
                        (packet->flags & AV_PKT_FLAG_DISPOSABLE) &&
                        dropped_however_decoded(p.read, packet->pts, p.input_stream->time_base,
                                                p.clock.time_base, p.clock.previous);
    if (spared) p.undecoded.push_back({packet->pts, AV_NOPTS_VALUE, packet->duration});
    return spared;
}

// Everything the decoder has ready, down the way to the encoder.
bool encode_decoded_pictures(picture_path& p, shared_parts& s) {
    while (avcodec_receive_frame(p.decoder.get(), s.decoded) >= 0) {
        const bool encoded = encode_decoded_picture(p, s);
        av_frame_unref(s.decoded);
        if (!encoded) return false;
    }
    return true;
}

int64_t ticks_of_seconds(const picture_path& p, int seconds) {
    return av_rescale_q(seconds, AVRational{1, 1}, p.clock.time_base);
}

// One picture at the rate the stream declares, on the clock; one tick when it has none.
int64_t stream_step(const picture_path& p, const shared_parts& s) {
    const AVRational rate = rate_declared(s.output.video_rate, p.encoder.get());
    if (rate.num <= 0 || rate.den <= 0) return 1;
    return std::max<int64_t>(av_rescale_q(1, av_inv_q(rate), p.clock.time_base), 1);
}

// How far apart pictures shown again come, on the clock.
int64_t held_picture_spacing(const picture_path& p, int64_t step) {
    return std::max(step, av_rescale_q(1, AVRational{1, held_pictures_per_second},
                                       p.clock.time_base));
}

// A picture shown again: from `tick` until `end`, unless a picture comes sooner.
struct held_picture {
    int64_t tick;
    int64_t end;
    bool key;
};

// Where the next key picture shown again is due: on the grid of the encoder's key
// interval from the first picture, where the encoder puts its own among pictures at
// the clock's rate, so that the muxer, which cuts segments on that grid, cuts every
// one at its length.
int64_t held_key_due(const picture_path& p) {
    const int64_t first = *p.clock.flight.first;
    const int64_t interval = p.encoder->gop_size;
    if (!p.held_key) return first + interval;
    return first + ((*p.held_key - first) / interval + 1) * interval;
}

// The next picture shown again: where the pictures end, and never sooner than a step
// of the stream's rate after the last one, so that no two pictures come closer than
// the stream says they do. A key picture where the encoder would make one lets the
// muxer cut the held stretch into segments of the usual length. The pictures just
// before and after it come a step apart, as real pictures do: the muxer cuts the
// sound where the key picture is decoded, which the encoder's reordering puts as
// many pictures before where it is shown, and it leaves the first picture of the
// last segment out of that segment's length.
held_picture next_held_picture(picture_path& p, const shared_parts& s) {
    const picture_clock& clock = p.clock;
    const int64_t step = stream_step(p, s);
    const int64_t after = *clock.previous + step;
    const int64_t at = std::max(clock.flight.end, after);
    const int64_t lead_in = step * p.encoder->has_b_frames;
    // A real picture that came after the key picture was planned makes it due again.
    if (p.next_held_key && *p.next_held_key < after) p.next_held_key.reset();
    if (!p.next_held_key) {
        if (at < held_key_due(p))
            return {at, at + held_picture_spacing(p, step), false};
        p.next_held_key = std::max(at, after + lead_in);
    }
    const int64_t key = *p.next_held_key;
    const int64_t tick = std::max(after, key - lead_in);
    if (tick < key) return {tick, key, false};
    return {key, key + step, true};
}

// The earliest tick a picture read but not yet on the clock can come with: the
// decoder and a deinterlacer hold pictures back, and none may be dropped because a
// picture shown again took its place.
int64_t earliest_picture_to_come(const picture_path& p) {
    const AVRational time_base = p.input_stream->time_base;
    int64_t earliest = INT64_MAX;
    // A picture read that never came out (a packet that did not decode) is not to come.
    if (p.drained) return earliest;
    for (const int64_t pts : p.read.pts) {
        const int64_t tick = av_rescale_q(pts, time_base, p.clock.time_base);
        if (tick > *p.clock.previous) earliest = std::min(earliest, tick);
    }
    return earliest;
}

// The last picture sent, shown again as `held` says, its time ending no later than
// `until`. Forward-predicted but for the key pictures, so that the last one shown is
// also the last one written.
bool show_last_picture_again(picture_path& p, const held_picture& held, int64_t until,
                             shared_parts& s) {
    AVFrame* last = p.last_filtered->buf[0] ? p.last_filtered.get() : p.scaled.get();
    if (held.key) {
        p.held_key = held.tick;
        p.next_held_key.reset();
    }
    const int64_t end = std::min(held.end, until);
    count_picture(p.clock, picture_time{held.tick, AV_NOPTS_VALUE, end - held.tick},
                  p.clock.time_base);
    last->pts = held.tick;
    last->pict_type = held.key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
    return encode_picture(p, last, s);
}

// Shows the last picture again up to `until`, the last of them ending no later
// than `end`.
bool hold_until(picture_path& p, int64_t until, int64_t end, shared_parts& s) {
    for (held_picture held = next_held_picture(p, s); held.tick < until;
         held = next_held_picture(p, s)) {
        if (!show_last_picture_again(p, held, end, s)) return false;
    }
    return true;
}

bool decode_video_packet(picture_path& p, shared_parts& s) {
    const AVPacket* packet = s.packet;
    if (spare_the_decoder(p, packet)) return true;
    if (avcodec_send_packet(p.decoder.get(), packet) < 0) return true;
    if (shown_when_decoded(packet)) remember_picture_read(p.read, packet->pts);
    return encode_decoded_pictures(p, s);
}

// Whether the stream's last packet has been read. MP4 and QuickTime count the
// pictures of a track. The decoder holds pictures back until it knows no more come
// (reordering, frame threads), and while it holds them no picture can be shown
// again as the sound goes; where the sound outlasts the pictures by minutes (a
// talk, a song under a short clip), knowing the count lets it give them out as
// soon as the last one is read.
bool read_every_packet(const picture_path& p) {
    const int64_t count = p.input_stream->nb_frames;
    return count > 0 && p.packets_read >= count;
}

// A packet beyond the count the container gave (a file appended to, fragments
// after the header): the decoder takes packets again from here, and the next
// picture makes its way to the encoder anew.
void take_packets_again(picture_path& p) {
    avcodec_flush_buffers(p.decoder.get());
    drop_video_graph(p.graph);
    p.drained = false;
}

}  // namespace

bool fit_scaler(picture_path& p, int width, int height, AVPixelFormat format,
                std::string& failure) {
    const AVCodecContext* encoder = p.encoder.get();
    // The cached call hands back the current scaler when it already fits and frees
    // it when it does not, so the holder lets go of it for the call.
    p.scaler.reset(sws_getCachedContext(p.scaler.release(), width, height, format,
                                        encoder->width, encoder->height, encoder->pix_fmt,
                                        SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (p.scaler) return true;
    return step_failed(failure,
                       "making a scaler from " + picture_format(width, height, format) + " to " +
                           picture_format(encoder->width, encoder->height, encoder->pix_fmt),
                       "size or pixel format not supported, or out of memory");
}

bool process_video_packet(picture_path& p, shared_parts& s) {
    ++p.packets_read;
    if (p.drained) take_packets_again(p);
    if (!decode_video_packet(p, s)) return false;
    if (!read_every_packet(p)) return true;
    return drain_video_input(p, s);
}

bool drain_video_input(picture_path& p, shared_parts& s) {
    if (p.drained) return true;
    p.drained = true;
    avcodec_send_packet(p.decoder.get(), nullptr);
    if (!encode_decoded_pictures(p, s)) return false;
    count_undecoded_pictures(p, std::nullopt);
    return flush_video_graph(p, s);
}

bool keep_pictures_with_sound(picture_path& p, int64_t sound_end, shared_parts& s) {
    if (!p.clock.previous) return true;
    const int64_t until = std::min(sound_end - ticks_of_seconds(p, held_behind_sound_seconds),
                                   earliest_picture_to_come(p));
    return hold_until(p, until, INT64_MAX, s);
}

bool hold_last_picture(picture_path& p, int64_t until, shared_parts& s) {
    return hold_until(p, until, until, s);
}

bool finish_video(picture_path& p, shared_parts& s) {
    hls_output& output = s.output;
    return encode_and_write(p.encoder.get(), output.muxer.get(), output.video, nullptr,
                            output.packet.get(), s.failure, &p.clock.flight,
                            &output.video_rate);
}

}  // namespace lumarin
