/*
 * Runs pictures that need more than a plain resize through a libavfilter graph that weaves fields,
 * scales, tone-maps, turns and pads them. The picture path takes the shape of each decoded picture
 * and, when it differs from the one on record, flushes the old graph and fits a new one, which may
 * turn out to be no graph at all. Pictures then go in at the source, and the path pulls them from
 * the sink, reporting each so that the start times in `inside` follow what the graph still holds.
 */
#include "rendition/picture/video_filter_graph.h"

#include <string>

#include "rendition/filter_endpoints.h"
#include "rendition/picture/picture_path.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
}

namespace lumarin {

namespace {

// HDR light mapped to SDR the way the ffmpeg tool's users do it: linear light,
// BT.709 primaries, Hable's curve, then BT.709 limited range.
constexpr const char* tone_map_chain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=tonemap=hable:desat=0,"
    "zscale=t=bt709:m=bt709:r=tv,";

// Deinterlacers in the order of preference; one picture out per frame in, and
// only frames flagged interlaced are touched.
const char* find_deinterlacer() {
    // Looked up at run time, since a libavfilter build may lack either; with null the chain simply
    // has no deinterlacing step.
    for (const char* name : {"bwdif", "yadif"})
        if (avfilter_get_by_name(name)) return name;
    return nullptr;
}

AVRational known_or_square(AVRational aspect) {
    return aspect.num > 0 && aspect.den > 0 ? aspect : AVRational{1, 1};
}

// The plain scaler is told nothing of ranges, so full-range YUV needs the graph's conversion to
// limited range. RGB is excepted because shape_of marks all of it full range, which alone would
// otherwise force a graph.
bool needs_filter_graph(const picture_turn& turn, const picture_fit& fit, picture_size frame,
                        const picture_shape& shape, const picture_colour& colour) {
    return !turn.none() || shape.interlaced || colour.tone_map || !fit.fills(frame) ||
           (shape.range == AVCOL_RANGE_JPEG && !colour.input.rgb);
}

bool create_video_source_and_sink(picture_path& p, const picture_shape& shape,
                                  std::string& failure) {
    video_filter& v = p.graph;
    const AVFilter* buffer = avfilter_get_by_name("buffer");
    const AVFilter* buffersink = avfilter_get_by_name("buffersink");
    if (!buffer || !buffersink)
        return step_failed(failure, "finding the buffer and buffersink filters",
                           AVERROR_FILTER_NOT_FOUND);
    const AVRational time_base = p.input_stream->time_base;
    const AVRational aspect = known_or_square(shape.sample_aspect);
    // These must agree with what send_to_video_graph stamps on every picture. Timestamps enter in
    // the stream's own time base, so they need no rescaling.
    const std::string arguments =
        "video_size=" + std::to_string(shape.width) + "x" + std::to_string(shape.height) +
        ":pix_fmt=" + std::to_string(shape.format) + ":time_base=" +
        std::to_string(time_base.num) + "/" + std::to_string(time_base.den) +
        ":pixel_aspect=" + std::to_string(aspect.num) + "/" + std::to_string(aspect.den) +
        ":colorspace=" + std::to_string(p.colour.input.space) +
        ":range=" + std::to_string(shape.range);
    int error = avfilter_graph_create_filter(&v.source, buffer, "in", arguments.c_str(), nullptr,
                                             v.graph.get());
    if (error < 0) return step_failed(failure, "creating the video source", error);
    error = avfilter_graph_create_filter(&v.sink, buffersink, "out", nullptr, nullptr,
                                         v.graph.get());
    if (error < 0) return step_failed(failure, "creating the video sink", error);
    return true;
}

bool link_video_chain(picture_path& p, const std::string& chain, std::string& failure) {
    video_filter& v = p.graph;
    if (!parse_between(v.graph.get(), chain, v.source, v.sink, "video filter chain " + chain,
                       failure))
        return false;
    // Formats and links are settled here, so the chain must already be joined at both ends and no
    // picture may be sent earlier.
    const int error = avfilter_graph_config(v.graph.get(), nullptr);
    if (error < 0) return step_failed(failure, "configuring the video filter graph", error);
    return true;
}

}  // namespace

std::string video_filter_chain(const picture_turn& turn, const char* deinterlacer,
                               const picture_fit& fit, picture_size frame,
                               const picture_colour& colour) {
    std::string chain;
    // Fields are rows of the stored picture, so they are woven back before anything
    // else; the turn comes after the scaling, on the fewer pixels of the rung.
    if (deinterlacer) chain += std::string(deinterlacer) + "=mode=send_frame:deint=interlaced,";
    // The fit is measured after the turn, the scaling happens before it. With a quarter turn, a
    // fit of 406x720 is scaled to 720x406, and the transpose then makes it 406x720.
    const picture_size scaled = turn.quarter() ? picture_size{fit.size.height, fit.size.width}
                                               : fit.size;
    // Left without a trailing comma, because the branch without tone mapping still adds options to
    // this same filter.
    chain += "scale=w=" + std::to_string(scaled.width) + ":h=" + std::to_string(scaled.height) +
             ":flags=bicubic";
    if (colour.tone_map) {
        chain += std::string(",") + tone_map_chain;
    } else {
        chain += ":out_range=tv";
        if (colour.input.rgb) chain += ":out_color_matrix=bt601";
        chain += ",";
    }
    if (turn.transpose) chain += std::string("transpose=dir=") + turn.transpose + ",";
    if (turn.hflip) chain += "hflip,";
    if (turn.vflip) chain += "vflip,";
    if (!fit.fills(frame))
        chain += "pad=w=" + std::to_string(frame.width) + ":h=" + std::to_string(frame.height) +
                 ":x=" + std::to_string(fit.x) + ":y=" + std::to_string(fit.y) + ":color=black,";
    // Every optional step before this ends in its own comma, so any of them can be absent. The
    // square pixels and yuv420p match what the encoder was opened with.
    chain += "setsar=1,format=yuv420p";
    return chain;
}

bool can_tone_map() {
    return avfilter_get_by_name("zscale") && avfilter_get_by_name("tonemap");
}

// Once one picture is flagged interlaced, all later shapes are too, so a stream mixing both kinds
// does not rebuild its graph at each change.
picture_shape shape_of(picture_path& p, const AVFrame* decoded) {
    video_filter& v = p.graph;
    if (decoded->flags & AV_FRAME_FLAG_INTERLACED) v.interlaced_seen = true;
    const auto format = static_cast<AVPixelFormat>(decoded->format);
    // The library's guess goes by the stream and the picture; it never reads the
    // format context it also takes.
    return picture_shape{decoded->width,
                         decoded->height,
                         format,
                         av_guess_sample_aspect_ratio(nullptr, p.input_stream,
                                                      const_cast<AVFrame*>(decoded)),
                         p.colour.input.rgb ? AVCOL_RANGE_JPEG
                                            : effective_range(decoded->color_range, format),
                         v.interlaced_seen};
}

void picture_left_graph(video_filter& v) {
    // The list can be empty here, as pictures without a timestamp are never entered in it.
    if (!v.inside.empty()) v.inside.pop_front();
}

// Pictures still inside are lost, so a caller that wants them flushes first. The graph owns source
// and sink, hence the cleared pointers; with no shape on record, the next picture is fitted anew.
void drop_video_graph(video_filter& v) {
    v.inside.clear();
    v.graph.reset();
    v.source = v.sink = nullptr;
    v.shape.reset();
}

bool fit_video_graph(picture_path& p, const picture_shape& shape, std::string& failure) {
    video_filter& v = p.graph;
    drop_video_graph(v);
    // Recorded even when no graph follows, so that later pictures of this shape are not fitted
    // again.
    v.shape = shape;
    const picture_turn turn = stream_turn(p.input_stream->codecpar);
    const picture_size frame{p.encoder->width, p.encoder->height};
    const picture_fit fit = fit_into_frame(
        displayed_size(shape.width, shape.height, shape.sample_aspect, turn), frame);
    // Success with a null graph is what sends the pictures to the plain scaler.
    if (!needs_filter_graph(turn, fit, frame, shape, p.colour)) return true;

    const std::string chain = video_filter_chain(
        turn, shape.interlaced ? find_deinterlacer() : nullptr, fit, frame, p.colour);
    v.graph.reset(avfilter_graph_alloc());
    if (!v.graph) return out_of_memory(failure, "allocating the video filter graph");
    v.graph->nb_threads = v.threads;
    if (!v.filtered) v.filtered.reset(av_frame_alloc());
    if (!v.filtered) return out_of_memory(failure, "allocating the filtered picture");
    return create_video_source_and_sink(p, shape, failure) && link_video_chain(p, chain, failure);
}

// A null picture marks the end of input and lets held pictures out; the graph must be replaced or
// dropped before another is sent.
bool send_to_video_graph(picture_path& p, AVFrame* decoded, std::string& failure) {
    video_filter& v = p.graph;
    if (decoded) {
        // Untagged pictures are what the plan assumed them to be, and the graph's
        // scaler and tone map read these fields.
        const input_colour& input = p.colour.input;
        // Space and range are overwritten even when tagged, to match the source's arguments;
        // primaries and transfer only have their gaps filled.
        decoded->colorspace = input.space;
        decoded->color_range = v.shape->range;
        if (decoded->color_primaries == AVCOL_PRI_UNSPECIFIED)
            decoded->color_primaries = input.primaries;
        if (decoded->color_trc == AVCOL_TRC_UNSPECIFIED) decoded->color_trc = input.transfer;
        decoded->sample_aspect_ratio = known_or_square(v.shape->sample_aspect);
        // Only pts serves on the far side, where the best-effort timestamp is cleared.
        if (decoded->pts == AV_NOPTS_VALUE) decoded->pts = decoded->best_effort_timestamp;
        // The graph turns the picture itself; a matrix left on it would turn it twice.
        av_frame_remove_side_data(decoded, AV_FRAME_DATA_DISPLAYMATRIX);
        // The deinterlacer gives out one picture for each it takes, in turn.
        constexpr size_t most_inside = 8;
        if (decoded->pts != AV_NOPTS_VALUE) v.inside.push_back(decoded->pts);
        // Bounds the list if pictures enter without leaving: a ninth start pushes out the oldest.
        if (v.inside.size() > most_inside) v.inside.pop_front();
    }
    // The graph takes its own reference, so the caller still holds `decoded` and must unreference
    // it.
    const int error = av_buffersrc_add_frame_flags(v.source, decoded, AV_BUFFERSRC_FLAG_KEEP_REF);
    if (error < 0) return step_failed(failure, "filtering a picture", error);
    return true;
}

}  // namespace lumarin
