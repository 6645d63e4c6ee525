#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace lumarin {

// Each holder owns one library object and gives it back through the library's own
// releasing call, so that a rendition can end at any step with a plain return.
// std::unique_ptr never calls the deleter for an empty slot, and reset() empties
// the slot before it releases, so nothing is ever released twice.

struct frame_release {
    void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
struct packet_release {
    void operator()(AVPacket* packet) const noexcept { av_packet_free(&packet); }
};
struct audio_fifo_release {
    void operator()(AVAudioFifo* fifo) const noexcept { av_audio_fifo_free(fifo); }
};
struct filter_graph_release {
    void operator()(AVFilterGraph* graph) const noexcept { avfilter_graph_free(&graph); }
};
struct scaler_release {
    void operator()(SwsContext* scaler) const noexcept { sws_freeContext(scaler); }
};
struct codec_context_release {
    void operator()(AVCodecContext* context) const noexcept { avcodec_free_context(&context); }
};

// One holder type serves demuxer and muxer contexts: the context itself says which
// it is, so a holder can never close an input as if it were an output or the reverse.
struct format_context_release {
    void operator()(AVFormatContext* context) const noexcept {
        if (context->iformat) {
            avformat_close_input(&context);
            return;
        }
        // Muxers with AVFMT_NOFILE (such as "hls") open and close their own files.
        if (context->oformat && !(context->oformat->flags & AVFMT_NOFILE) && context->pb)
            avio_closep(&context->pb);
        avformat_free_context(context);
    }
};

using frame_holder = std::unique_ptr<AVFrame, frame_release>;
using packet_holder = std::unique_ptr<AVPacket, packet_release>;
using audio_fifo_holder = std::unique_ptr<AVAudioFifo, audio_fifo_release>;
using filter_graph_holder = std::unique_ptr<AVFilterGraph, filter_graph_release>;
using scaler_holder = std::unique_ptr<SwsContext, scaler_release>;
using codec_context_holder = std::unique_ptr<AVCodecContext, codec_context_release>;
using format_context_holder = std::unique_ptr<AVFormatContext, format_context_release>;

}  // namespace lumarin
