#include "rendition/picture/picture_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumarin {
namespace {

// A decoder that gives out pictures in the order `out`, having been given packets
// stamped in the order `given` (one more picture given before each comes out);
// gives the order the pictures go on in.
std::vector<int64_t> put_in_order(const std::vector<int64_t>& given,
                                  const std::vector<int64_t>& out, size_t delay) {
    picture_order order;
    std::vector<int64_t> shown;
    frame_holder decoded(av_frame_alloc());
    std::string failure;
    auto take = [&](int64_t pts) {
        decoded->pts = pts;
        if (came_out_in_order(order, pts)) {
            shown.push_back(pts);
        } else {
            EXPECT_TRUE(wait_for_earlier(order, decoded.get(), failure)) << failure;
        }
        while (next_in_order(order, decoded.get(), false)) shown.push_back(decoded->pts);
    };
    size_t next_out = 0;
    for (size_t i = 0; i < given.size(); ++i) {
        given_to_decoder(order, given[i]);
        if (i >= delay && next_out < out.size()) take(out[next_out++]);
    }
    while (next_out < out.size()) take(out[next_out++]);
    while (next_in_order(order, decoded.get(), true)) shown.push_back(decoded->pts);
    return shown;
}

TEST(picture_order, puts_pictures_given_out_early_back_in_their_place) {
    // A camera's H.264 whose stream says it reorders by one picture and does by three:
    // the decoder gives 3 out while 1 and 2 are still inside it.
    const std::vector<int64_t> given{0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    const std::vector<int64_t> out{0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    EXPECT_EQ(put_in_order(given, out, 1), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(picture_order, holds_nothing_back_from_a_decoder_that_keeps_the_order) {
    picture_order order;
    for (const int64_t pts : {0, 2, 1}) given_to_decoder(order, pts);
    EXPECT_TRUE(came_out_in_order(order, 0));
    EXPECT_TRUE(came_out_in_order(order, 1));
    EXPECT_TRUE(came_out_in_order(order, 2));
    EXPECT_TRUE(order.in_decoder.empty());
}

TEST(picture_order, gives_up_on_a_picture_that_never_comes_out) {
    // Picture 1 is given to the decoder and never comes out (a damaged packet): the
    // pictures after it wait for it only so long, then go on in their order.
    std::vector<int64_t> given{0, 1};
    std::vector<int64_t> out{0};
    for (int64_t pts = 2; pts < 40; ++pts) {
        given.push_back(pts);
        out.push_back(pts);
    }
    const std::vector<int64_t> shown = put_in_order(given, out, 0);
    std::vector<int64_t> expected{0};
    for (int64_t pts = 2; pts < 40; ++pts) expected.push_back(pts);
    EXPECT_EQ(shown, expected);
}

TEST(picture_order, has_pictures_without_a_timestamp_go_on_as_they_come) {
    picture_order order;
    given_to_decoder(order, AV_NOPTS_VALUE);
    EXPECT_TRUE(order.in_decoder.empty());
    EXPECT_TRUE(came_out_in_order(order, AV_NOPTS_VALUE));
}

}  // namespace
}  // namespace lumarin
