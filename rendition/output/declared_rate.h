#pragma once

#include <string>

#include "rendition/holders.h"

namespace lumarin {

// The H.264 encoder goes by its pictures' timestamps, so that its bitrate holds
// whatever the rate they come at, and then writes its own 1/30 s clock into the
// stream's timing information as the picture rate. Players plan with that rate (how
// far the sound may run ahead of the pictures the decoder holds back), so the
// stream is made to declare `encoder->framerate` instead: into `filter` goes an
// "h264_metadata" bitstream filter that rewrites the timing information of the
// encoder's global header and of its packets on their way to the muxer. Nothing is
// made when the two rates agree. False, with the reason in `failure`, when the
// filter cannot be made.
bool open_declared_rate(bitstream_filter_holder& filter, const AVCodecContext* encoder,
                        std::string& failure);

}  // namespace lumarin
