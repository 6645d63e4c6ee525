#pragma once

#include <string>

#include "rendition/holders.h"
#include "rendition/picture/picture_clock.h"

namespace lumarin {

// The picture rate the H.264 stream declares in its timing information. The
// encoder goes by its pictures' timestamps, so that its bitrate holds whatever the
// rate they come at, and writes its own 1/30 s clock there as the rate. Players plan
// with that rate: GStreamer lets the sound run ahead of the pictures by what its
// decoder holds back, reckoned in pictures at the declared rate, and waits for ever
// where they really come slower than declared. So the stream declares the rate its
// first pictures come at, known once the encoder hands out its first packet (it
// looks ahead that far first), and no sooner.
struct declared_rate {
    // Rewrites the timing information of every key packet, which then carries its
    // own SPS; empty when the encoder's own clock is the rate declared.
    bitstream_filter_holder filter;
    bool decided = false;
    AVRational rate{0, 1};  // once decided
};

// At the encoder's first packet, with the pictures sent so far in `flight`: decides
// the rate, from those pictures and the rate the input gave (`encoder->framerate`),
// and makes the filter where it is not the encoder's clock. False, with the reason
// in `failure`, when the filter cannot be made.
bool decide_declared_rate(declared_rate& rate, const AVCodecContext* encoder,
                          const video_ticks_in_flight& flight, std::string& failure);

// The rate the stream declares; before it is decided, the rate the input claims
// (`encoder->framerate`). What the stream shows of its own accord (the last picture
// held) comes no closer than that.
AVRational rate_declared(const declared_rate& rate, const AVCodecContext* encoder);

}  // namespace lumarin
