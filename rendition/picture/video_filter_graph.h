#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "rendition/holders.h"
#include "rendition/picture/picture_colour.h"
#include "rendition/picture/picture_geometry.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

namespace lumarin {

struct picture_path;

// The properties of decoded pictures that the way to the encoder was made for; a
// picture that differs in any of them makes a new one.
struct picture_shape {
    int width = 0;
    int height = 0;
    AVPixelFormat format = AV_PIX_FMT_NONE;
    AVRational sample_aspect{0, 1};
    AVColorRange range = AVCOL_RANGE_MPEG;
    bool interlaced = false;
    friend bool operator==(const picture_shape& a, const picture_shape& b) {
        return a.width == b.width && a.height == b.height && a.format == b.format &&
               av_cmp_q(a.sample_aspect, b.sample_aspect) == 0 && a.range == b.range &&
               a.interlaced == b.interlaced;
    }
};

// The video filter graph of a rendition, for pictures that the plain scaler cannot
// make right: turned, deinterlaced, tone-mapped, full range, or of another shape
// than the rung's frame. Empty while pictures go through the plain scaler.
struct video_filter {
    filter_graph_holder graph;
    AVFilterContext* source = nullptr;  // "in", owned by `graph`
    AVFilterContext* sink = nullptr;    // "out", owned by `graph`
    std::optional<picture_shape> shape;  // what `graph`, or the plain scaler, was made for
    bool interlaced_seen = false;        // once one picture was, the stream is
    frame_holder filtered;               // receives the graph's pictures
    // Where the pictures given to the graph and not out of it yet start, in the
    // input stream's time base: a deinterlacer holds one back, and a picture shown
    // again in the meantime must not take its place.
    std::deque<int64_t> inside;
    // Slice threads of the graph's filters (the scaler, a deinterlacer, the tone
    // mapping): the cores the call may keep busy; 0 lets the library count the CPUs.
    int threads = 0;
};

// What the filters between source and sink do for pictures of `turn`, deinterlaced
// by `deinterlacer` (a filter name) or not at all (null), placed by `fit` in the
// frame and coloured as `colour` plans it.
std::string video_filter_chain(const picture_turn& turn, const char* deinterlacer,
                               const picture_fit& fit, picture_size frame,
                               const picture_colour& colour);

// Whether the build has the filters that map HDR to SDR.
bool can_tone_map();

// The shape of the decoded picture, as the input stream describes it.
picture_shape shape_of(picture_path& p, const AVFrame* decoded);

// The graph gave out a picture: the earliest it was given.
void picture_left_graph(video_filter& v);

// Lets the graph go, with what it was made for, so that the next picture makes its
// way anew; the graph must have given out its pictures first.
void drop_video_graph(video_filter& v);

// Makes `p.graph` fit pictures of `shape`: a new graph when they need more
// than the plain scaler, none when they do not. The old graph must be flushed first.
bool fit_video_graph(picture_path& p, const picture_shape& shape, std::string& failure);

// Gives the decoded picture, with the colour the graph was made for, to the graph;
// null marks the end of the pictures.
bool send_to_video_graph(picture_path& p, AVFrame* decoded, std::string& failure);

}  // namespace lumarin
