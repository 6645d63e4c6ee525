#pragma once

#include <string>

#include "rendition/picture/picture_clock.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace lumarin {

// Gives `frame` (or, when it is null, the end of the stream) to `encoder` and hands
// every packet the encoder has ready to the interleaving writer of `output`, on
// `stream`, rescaled from the encoder's time base to the stream's. `packet` is the
// rendition's one output packet; it is empty again whenever this gives true.
//
// True when the encoder wants more input or is fully drained; false, with the
// reason in `failure`, when the encoder refuses the frame, taking a packet fails or
// the writer refuses a packet. The frame stays the caller's.
//
// With `video_ticks`, the pictures sent to a video encoder, each packet lasts until
// the next picture (see video_ticks_in_flight).
bool encode_and_write(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      const AVFrame* frame, AVPacket* packet, std::string& failure,
                      video_ticks_in_flight* video_ticks = nullptr);

}  // namespace lumarin
