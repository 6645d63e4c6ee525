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
                            output.packet.get(), s.failure, &p.clock.flight);
}

// The last picture sent, shown again on `tick`. Forward-predicted but for key
// pictures, so that the encoder never decodes one before a picture shown long
// before it: a player building its buffer from decoding times (hls.js, through
// Media Source Extensions) would find a hole there.
bool show_again(picture_path& p, int64_t tick, shared_parts& s) {
    AVFrame* last = p.last_filtered->buf[0] ? p.last_filtered.get() : p.scaled.get();
    const bool key = key_picture(p.clock.pace, tick, false);
    count_shown_again(p.clock, tick);
    last->pts = tick;
    last->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
    return encode_picture(p, last, s);
}

// The last picture sent, shown again on each tick the pace gives before `until`.
bool show_again_until(picture_path& p, int64_t until, shared_parts& s) {
    const picture_clock& clock = p.clock;
    if (!clock.previous) return true;
    for (int64_t tick = next_shown_again(clock.pace, *clock.previous); tick < until;
         tick = next_shown_again(clock.pace, tick)) {
        if (!show_again(p, tick, s)) return false;
    }
    return true;
}

// A picture of the input, shown at `time` (in `time_base`), on `tick`, where the
// clock placed it; the pictures shown again before it have gone.
bool encode_on_tick(picture_path& p, AVFrame* picture, const picture_time& time,
                    AVRational time_base, int64_t tick, shared_parts& s) {
    const bool key = forced_key(p.clock.pace, tick, true);
    count_picture(p.clock, time, time_base);
    picture->pts = tick;
    picture->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    return encode_picture(p, picture, s);
}

// Scales the picture in `s.decoded` and encodes it, unless its timestamp would not
// move the video forward, in which case it is dropped before any work. The last
// picture, still in the scaled buffer, is shown again up to it first.
bool scale_and_encode(picture_path& p, shared_parts& s) {
    const AVFrame* decoded = s.decoded;
    AVFrame* scaled = p.scaled.get();
    const picture_time time = time_of(decoded);
    const AVRational time_base = p.input_stream->time_base;
    const auto tick = tick_of(p.clock, time, time_base);
    if (!tick) {
        count_picture(p.clock, time, time_base);
        return true;
    }
    if (!fit_scaler(p, decoded->width, decoded->height,
                    static_cast<AVPixelFormat>(decoded->format), s.failure) ||
        !show_again_until(p, *tick, s))
        return false;
    // Gives the picture a buffer of its own again should the encoder still hold a
    // reference to the last one; otherwise this changes nothing.
    const int error = av_frame_make_writable(scaled);
    if (error < 0) return step_failed(s.failure, "making the scaled picture writable", error);
    sws_scale(p.scaler.get(), decoded->data, decoded->linesize, 0, decoded->height, scaled->data,
              scaled->linesize);
    av_frame_unref(p.last_filtered.get());
    return encode_on_tick(p, scaled, time, time_base, *tick, s);
}

// Encodes every picture the video graph has ready; the graph's own timestamps
// stamp them, since a deinterlacer holds pictures back.
bool encode_filtered_pictures(picture_path& p, shared_parts& s) {
    video_filter& v = p.graph;
    AVFrame* filtered = v.filtered.get();
    const AVRational time_base = av_buffersink_get_time_base(v.sink);
    int error;
    while ((error = av_buffersink_get_frame(v.sink, filtered)) >= 0) {
        picture_left_graph(v);
        filtered->best_effort_timestamp = AV_NOPTS_VALUE;
        const picture_time time = time_of(filtered);
        const auto tick = tick_of(p.clock, time, time_base);
        bool encoded = true;
        if (!tick) {
            count_picture(p.clock, time, time_base);
        } else {
            encoded = show_again_until(p, *tick, s) &&
                      encode_on_tick(p, filtered, time, time_base, *tick, s);
            // Kept rather than let go, to be shown again.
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
                        (packet->flags & AV_PKT_FLAG_DISPOSABLE) && p.order.waiting.empty() &&
                        dropped_however_decoded(p.order.in_decoder, packet->pts,
                                                p.input_stream->time_base, p.clock.time_base,
                                                p.clock.previous);
    if (spared) p.undecoded.push_back({packet->pts, AV_NOPTS_VALUE, packet->duration});
    return spared;
}

// The pictures that waited for an earlier one, as their turn comes; with
// `everything`, all of them.
bool encode_pictures_in_order(picture_path& p, shared_parts& s, bool everything) {
    while (next_in_order(p.order, s.decoded, everything)) {
        const bool encoded = encode_decoded_picture(p, s);
        av_frame_unref(s.decoded);
        if (!encoded) return false;
    }
    return true;
}

// Everything the decoder has ready, in the order it is shown, down the way to the
// encoder; with `everything`, at the end of the stream, what waits for its turn too.
bool encode_decoded_pictures(picture_path& p, shared_parts& s, bool everything) {
    while (avcodec_receive_frame(p.decoder.get(), s.decoded) >= 0) {
        const bool in_order = came_out_in_order(p.order, picture_start(time_of(s.decoded)));
        const bool taken = in_order ? encode_decoded_picture(p, s)
                                    : wait_for_earlier(p.order, s.decoded, s.failure);
        av_frame_unref(s.decoded);
        if (!taken || (!in_order && !encode_pictures_in_order(p, s, false))) return false;
    }
    return encode_pictures_in_order(p, s, everything);
}

int64_t ticks_of_seconds(const picture_path& p, int seconds) {
    return av_rescale_q(seconds, AVRational{1, 1}, p.clock.time_base);
}

// The earliest tick a picture read but not yet on the clock can come with: the
// decoder, the order and a deinterlacer hold pictures back, and none may be dropped
// because a picture shown again took its place.
int64_t earliest_picture_to_come(const picture_path& p) {
    const AVRational time_base = p.input_stream->time_base;
    int64_t earliest = INT64_MAX;
    // A picture read that never came out (a packet that did not decode) is not to come.
    if (p.drained) return earliest;
    const auto consider = [&](int64_t start) {
        if (start == AV_NOPTS_VALUE) return;
        const int64_t tick = av_rescale_q(start, time_base, p.clock.time_base);
        if (tick > *p.clock.previous) earliest = std::min(earliest, tick);
    };
    for (const int64_t start : p.order.in_decoder) consider(start);
    for (const frame_holder& waiting : p.order.waiting) consider(picture_start(time_of(waiting.get())));
    for (const int64_t start : p.graph.inside) consider(start);
    return earliest;
}

bool decode_video_packet(picture_path& p, shared_parts& s) {
    const AVPacket* packet = s.packet;
    if (spare_the_decoder(p, packet)) return true;
    if (avcodec_send_packet(p.decoder.get(), packet) < 0) return true;
    if (shown_when_decoded(packet)) given_to_decoder(p.order, packet->pts);
    return encode_decoded_pictures(p, s, false);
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
    clear_order(p.order);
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
    if (!encode_decoded_pictures(p, s, true)) return false;
    count_undecoded_pictures(p, std::nullopt);
    return flush_video_graph(p, s);
}

bool keep_pictures_with_sound(picture_path& p, int64_t sound_end, shared_parts& s) {
    if (!p.clock.previous) return true;
    const int64_t until = std::min(sound_end - ticks_of_seconds(p, held_behind_sound_seconds),
                                   earliest_picture_to_come(p));
    return show_again_until(p, until, s);
}

bool hold_last_picture(picture_path& p, int64_t until, shared_parts& s) {
    if (!show_again_until(p, until, s)) return false;
    lasts_until(p.clock, until);
    return true;
}

bool finish_video(picture_path& p, shared_parts& s) {
    hls_output& output = s.output;
    return encode_and_write(p.encoder.get(), output.muxer.get(), output.video, nullptr,
                            output.packet.get(), s.failure, &p.clock.flight);
}

}  // namespace lumarin
