#include "rendition/rendition.h"

#include <gtest/gtest.h>

namespace lumarin {
namespace {

// Members are destroyed in reverse order of declaration, and later members sit at
// higher addresses, so the addresses show the order in which a rendition is released.
template <typename earlier, typename later>
bool released_after(const earlier& first, const later& second) {
    return static_cast<const void*>(&first) < static_cast<const void*>(&second);
}

// The set-up acquires stage by stage: the input, the picture path, the sound path,
// the output, the run's packet and frame. Released in reverse, the paths' stream
// pointers never outlive the input, and the watch outlives the muxer that calls it
// while it closes its files.
TEST(rendition_record, releases_stage_by_stage_in_reverse_order_of_acquisition) {
    const rendition r;
    EXPECT_TRUE(released_after(r.input, r.picture));
    EXPECT_TRUE(released_after(r.picture, r.sound));
    EXPECT_TRUE(released_after(r.sound, r.output));
    EXPECT_TRUE(released_after(r.output, r.input_packet));
    EXPECT_TRUE(released_after(r.input_packet, r.decoded_frame));
    EXPECT_TRUE(released_after(r.input.context, r.input.timeline));
    EXPECT_TRUE(released_after(r.output.files, r.output.muxer));
    EXPECT_TRUE(released_after(r.picture.decoder, r.picture.encoder));
    EXPECT_TRUE(released_after(r.picture.encoder, r.picture.scaler));
    EXPECT_TRUE(released_after(r.picture.scaler, r.picture.graph));
    EXPECT_TRUE(released_after(r.sound.decoder, r.sound.encoder));
    EXPECT_TRUE(released_after(r.sound.encoder, r.sound.fifo));
    EXPECT_TRUE(released_after(r.sound.fifo, r.sound.graph));
}

}  // namespace
}  // namespace lumarin
