#include "rendition/video_path.h"

#include "rendition/encode_and_write.h"
#include "rendition/step_failure.h"
#include "rendition/video_timestamps.h"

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

int64_t start_of(const picture_time& picture) {
    return picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.best_effort_timestamp;
}

// The decoder gives out a picture for every such packet it takes.
bool shown_when_decoded(const AVPacket* packet) {
    return !(packet->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT));
}

// Where a picture's time ends on the encoder's clock: after its own duration when
// the decoder knows it, one tick after `tick` otherwise.
int64_t picture_end(const picture_time& picture, int64_t tick, AVRational stream_time_base,
                    AVRational encoder_time_base) {
    const int64_t start = start_of(picture);
    if (start == AV_NOPTS_VALUE || picture.duration <= 0) return tick + 1;
    return av_rescale_q(start + picture.duration, stream_time_base, encoder_time_base);
}

// The tick a picture shown at `picture` goes to the encoder with, its time counted
// in `time_base`; nothing when it would not move the video forward and is dropped.
std::optional<int64_t> stamp_picture(rendition& r, const picture_time& picture,
                                     AVRational time_base) {
    const AVRational encoder_time_base = r.video_encoder->time_base;
    const auto pts = video_picture_pts(picture.pts, picture.best_effort_timestamp, time_base,
                                       encoder_time_base, r.previous_video_pts);
    if (!pts) {
        picture_dropped(r.video_ticks, picture_end(picture, *r.previous_video_pts, time_base,
                                                   encoder_time_base));
        return pts;
    }
    r.previous_video_pts = pts;
    picture_sent(r.video_ticks, *pts, picture_end(picture, *pts, time_base, encoder_time_base));
    return pts;
}

// The drops of the pictures not decoded that would have been shown before a
// picture starting at `start` (all of them at the end, nothing given), counted in
// their place.
void count_undecoded_pictures(rendition& r, std::optional<int64_t> start) {
    auto& undecoded = r.undecoded_pictures;
    while (!undecoded.empty() && (!start || undecoded.front().pts < *start)) {
        stamp_picture(r, undecoded.front(), r.input_video->time_base);
        undecoded.pop_front();
    }
}

bool encode_picture(rendition& r, AVFrame* picture, std::string& failure) {
    return encode_and_write(r.video_encoder.get(), r.output.get(), r.output_video, picture,
                            r.output_packet.get(), failure, &r.video_ticks);
}

// Scales the picture in `r.decoded_frame` and encodes it, unless its timestamp
// would not move the video forward, in which case it is dropped before any work.
bool scale_and_encode(rendition& r, std::string& failure) {
    const AVFrame* decoded = r.decoded_frame.get();
    AVFrame* scaled = r.scaled_frame.get();
    const auto pts = stamp_picture(r, time_of(decoded), r.input_video->time_base);
    if (!pts) return true;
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
    av_frame_unref(r.last_filtered_picture.get());
    return encode_picture(r, scaled, failure);
}

// Encodes every picture the video graph has ready; the graph's own timestamps
// stamp them, since a deinterlacer holds pictures back.
bool encode_filtered_pictures(rendition& r, std::string& failure) {
    video_filter& v = r.video_graph;
    AVFrame* filtered = v.filtered.get();
    const AVRational time_base = av_buffersink_get_time_base(v.sink);
    int error;
    while ((error = av_buffersink_get_frame(v.sink, filtered)) >= 0) {
        filtered->best_effort_timestamp = AV_NOPTS_VALUE;
        const auto pts = stamp_picture(r, time_of(filtered), time_base);
        bool encoded = true;
        if (pts) {
            filtered->pts = *pts;
            filtered->pict_type = AV_PICTURE_TYPE_NONE;
            encoded = encode_picture(r, filtered, failure);
            // Kept rather than let go, in case the sound outlasts it.
            av_frame_unref(r.last_filtered_picture.get());
            av_frame_move_ref(r.last_filtered_picture.get(), filtered);
        }
        av_frame_unref(filtered);
        if (!encoded) return false;
    }
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
    return step_failed(failure, "filtering the pictures", error);
}

// Lets the pictures the graph still holds out, before it goes.
bool flush_video_graph(rendition& r, std::string& failure) {
    if (!r.video_graph.graph) return true;
    return send_to_video_graph(r, nullptr, failure) && encode_filtered_pictures(r, failure);
}

// A graph that neither holds pictures back nor retimes them gives out each picture
// as it takes it in, with its time, so one the stamping will drop can be dropped
// before the graph scales it. A deinterlacer looks at the pictures around each one
// and is given them all.
bool dropped_before_graph(rendition& r, const AVFrame* decoded) {
    const video_filter& v = r.video_graph;
    const AVRational time_base = r.input_video->time_base;
    if (v.shape->interlaced || av_cmp_q(av_buffersink_get_time_base(v.sink), time_base) != 0)
        return false;
    const picture_time time = time_of(decoded);
    if (video_picture_pts(time.pts, time.best_effort_timestamp, time_base,
                          r.video_encoder->time_base, r.previous_video_pts))
        return false;
    stamp_picture(r, time, time_base);
    return true;
}

// Sends the picture in `r.decoded_frame` down the way its shape needs, making that
// way anew when the shape changed.
bool encode_decoded_picture(rendition& r, std::string& failure) {
    AVFrame* decoded = r.decoded_frame.get();
    const int64_t start = start_of(time_of(decoded));
    if (start != AV_NOPTS_VALUE) count_undecoded_pictures(r, start);
    const picture_shape shape = shape_of(r, decoded);
    if (shape != r.video_graph.shape) {
        if (!flush_video_graph(r, failure) || !fit_video_graph(r, shape, failure)) return false;
    }
    if (!r.video_graph.graph) return scale_and_encode(r, failure);
    if (dropped_before_graph(r, decoded)) return true;
    return send_to_video_graph(r, decoded, failure) && encode_filtered_pictures(r, failure);
}

// Whether the packet in `r.input_packet` holds a picture that nothing refers to and
// that the stamping will drop whatever else is decoded; such a picture is not
// decoded at all. Pictures of interlaced video all go to the deinterlacer, and a
// picture the demuxer marks to be decoded but not shown is decoded as it asks.
// Only HEVC says in its parameter sets how far its pictures are reordered; an H.264
// decoder may have to learn that from the pictures it sees, and could then give the
// others out in another order without the ones it was spared.
bool spare_the_decoder(rendition& r) {
    const AVPacket* packet = r.input_packet.get();
    const AVCodecParameters* stream = r.input_video->codecpar;
    const bool progressive =
        stream->field_order == AV_FIELD_PROGRESSIVE && !r.video_graph.interlaced_seen;
    // The decoder gives a picture the packet's duration; a packet without one would
    // leave the decoder to guess it.
    const bool spared = stream->codec_id == AV_CODEC_ID_HEVC && shown_when_decoded(packet) &&
                        progressive && packet->duration > 0 &&
                        (packet->flags & AV_PKT_FLAG_DISPOSABLE) &&
                        dropped_however_decoded(r.video_read, packet->pts,
                                                r.input_video->time_base,
                                                r.video_encoder->time_base, r.previous_video_pts);
    if (spared) r.undecoded_pictures.push_back({packet->pts, AV_NOPTS_VALUE, packet->duration});
    return spared;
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
    const AVPacket* packet = r.input_packet.get();
    if (spare_the_decoder(r)) return true;
    if (avcodec_send_packet(decoder, packet) < 0) return true;
    if (shown_when_decoded(packet)) remember_picture_read(r.video_read, packet->pts);
    while (avcodec_receive_frame(decoder, r.decoded_frame.get()) >= 0) {
        const bool encoded = encode_decoded_picture(r, r.failure);
        av_frame_unref(r.decoded_frame.get());
        if (!encoded) return false;
    }
    return true;
}

bool drain_video_input(rendition& r) {
    AVCodecContext* decoder = r.video_decoder.get();
    avcodec_send_packet(decoder, nullptr);
    while (avcodec_receive_frame(decoder, r.decoded_frame.get()) >= 0) {
        const bool encoded = encode_decoded_picture(r, r.failure);
        av_frame_unref(r.decoded_frame.get());
        if (!encoded) return false;
    }
    count_undecoded_pictures(r, std::nullopt);
    return flush_video_graph(r, r.failure);
}

bool hold_last_picture(rendition& r, int64_t until) {
    AVFrame* last = r.last_filtered_picture->buf[0] ? r.last_filtered_picture.get()
                                                    : r.scaled_frame.get();
    const AVRational time_base = r.video_encoder->time_base;
    const int64_t spacing = av_rescale_q(1, AVRational{held_picture_seconds, 1}, time_base);
    // Key frames as often as the segments are long, so that the held stretch is cut
    // into segments as the rest is; in between, forward-predicted pictures only, so
    // that the last one shown is also the last one written. The muxer leaves the
    // first picture of the last segment out of that segment's length, so a key
    // picture, with which a segment may start, lasts a single tick.
    const int64_t key_every = av_rescale_q(1, AVRational{6, 1}, time_base);
    int64_t next_key = r.video_ticks.end;
    for (int64_t tick = r.video_ticks.end; tick < until;) {
        const bool key = tick >= next_key;
        if (key) next_key = tick + key_every;
        const int64_t end = std::min(tick + (key ? 1 : spacing), until);
        picture_sent(r.video_ticks, tick, end);
        r.previous_video_pts = tick;
        last->pts = tick;
        last->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_P;
        if (!encode_picture(r, last, r.failure)) return false;
        tick = end;
    }
    return true;
}

bool finish_video(rendition& r) {
    return encode_and_write(r.video_encoder.get(), r.output.get(), r.output_video, nullptr,
                            r.output_packet.get(), r.failure, &r.video_ticks);
}

}  // namespace lumarin
