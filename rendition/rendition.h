#pragma once

#include <string>

#include "rendition/holders.h"
#include "rendition/input/rendition_input.h"
#include "rendition/output/hls_output.h"
#include "rendition/picture/picture_path.h"
#include "rendition/shared_parts.h"
#include "rendition/sound/sound_path.h"

namespace lumarin {

// Everything one rendition holds: the parts both paths share, and each path's own
// state. The set-up acquires them in the order they are declared here: the input,
// the picture path, the sound path, the output, then the run's packet and frame.
// Members are destroyed in the reverse order, so every exit releases the rendition
// stage by stage in reverse order of acquisition; each path's records keep the same
// rule for what they hold.
struct rendition {
    // Why the rendition ended early; set by the step that failed.
    std::string failure;
    rendition_input input;
    picture_path picture;
    sound_path sound;
    hls_output output;
    packet_holder input_packet;
    frame_holder decoded_frame;  // both decoders receive into it
};

// What the paths may touch of the rendition beyond their own state.
inline shared_parts shared_of(rendition& r) {
    return {r.input_packet.get(), r.decoded_frame.get(), r.output, r.failure};
}

}  // namespace lumarin
