/*
 * Checks the steps that place a picture in an output frame: a display matrix becomes a transpose
 * and flips, the stored size becomes the size shown, and that size is fitted into the frame. The
 * results build on each other, since a quarter turn swaps the sides of the size shown and the fit
 * works from that size.
 */
#include "rendition/picture/picture_geometry.h"

#include <gtest/gtest.h>

#include <string>

extern "C" {
#include <libavutil/display.h>
}

namespace lumarin {
namespace {

// Holds the transpose name as a string, so that equality compares the text and not the pointer,
// with a null name read as empty.
struct turned {
    std::string transpose;
    bool hflip;
    bool vflip;
    friend bool operator==(const turned&, const turned&) = default;
};

// The rotation has to be set first, because av_display_rotation_set writes the whole matrix and
// would wipe out the mirrors.
turned turn_of(double degrees, bool hflip = false, bool vflip = false) {
    int32_t matrix[9];
    av_display_rotation_set(matrix, degrees);
    av_display_matrix_flip(matrix, hflip, vflip);
    const picture_turn turn = turn_from_display_matrix(matrix);
    return {turn.transpose ? turn.transpose : "", turn.hflip, turn.vflip};
}

TEST(turn_from_display_matrix, turns_as_the_ffmpeg_tool_does) {
    // A null matrix counts as no turn at all.
    EXPECT_TRUE(turn_from_display_matrix(nullptr).none());
    EXPECT_EQ(turn_of(0), (turned{"", false, false}));
    EXPECT_EQ(turn_of(-90), (turned{"cclock", false, false}));
    EXPECT_EQ(turn_of(90), (turned{"clock", false, false}));
    // A half turn needs no transpose: both flips together give it, and either sign of the angle
    // ends up the same.
    EXPECT_EQ(turn_of(180), (turned{"", true, true}));
    EXPECT_EQ(turn_of(-180), (turned{"", true, true}));
    // The mirrors a matrix can carry besides its turn.
    EXPECT_EQ(turn_of(0, true, false), (turned{"", true, false}));
    EXPECT_EQ(turn_of(0, false, true), (turned{"", false, true}));
    // A mirror on top of a quarter turn is folded into the transpose direction, so both flips stay
    // false.
    EXPECT_EQ(turn_of(-90, true, false), (turned{"clock_flip", false, false}));
    EXPECT_EQ(turn_of(90, true, false), (turned{"cclock_flip", false, false}));
    // Angles between quarter turns are left as they are.
    EXPECT_EQ(turn_of(45), (turned{"", false, false}));
}

TEST(displayed_size, stretches_by_the_pixel_shape_and_turns_on_a_quarter_turn) {
    // 720 * 16 / 15 = 768: the width is stretched and the height kept.
    EXPECT_EQ(displayed_size(720, 576, {16, 15}, {}), (picture_size{768, 576}));
    // A pixel shape with a zero on either side gives no usable ratio, so the pixels count as
    // square.
    EXPECT_EQ(displayed_size(720, 576, {0, 1}, {}), (picture_size{720, 576}));
    EXPECT_EQ(displayed_size(720, 576, {1, 0}, {}), (picture_size{720, 576}));
    picture_turn quarter;
    quarter.transpose = "clock";
    EXPECT_EQ(displayed_size(1280, 720, {1, 1}, quarter), (picture_size{720, 1280}));
    picture_turn half;
    half.hflip = half.vflip = true;
    EXPECT_EQ(displayed_size(1280, 720, {1, 1}, half), (picture_size{1280, 720}));
}

TEST(fit_into_frame, keeps_the_shape_centred_on_even_numbers) {
    struct case_ {
        picture_size displayed;
        picture_size frame;
        picture_size size;
        int x;
        int y;
    };
    // Sizes and offsets are rounded down to even numbers. For 1920x800 in 640x360 the height is
    // 640 * 800 / 1920 = 266.7, so 266; the 94 spare lines halve to 47, so y is 46.
    const case_ cases[] = {
        {{1920, 1080}, {640, 360}, {640, 360}, 0, 0},
        {{640, 480}, {640, 360}, {480, 360}, 80, 0},
        {{1920, 800}, {640, 360}, {640, 266}, 0, 46},
        {{500, 500}, {640, 360}, {360, 360}, 140, 0},
        {{768, 576}, {854, 480}, {640, 480}, 106, 0},
        {{180, 320}, {640, 360}, {202, 360}, 218, 0},
        {{1280, 720}, {360, 640}, {360, 202}, 0, 218},
        // A picture larger or smaller than the frame is fitted all the same.
        {{64, 48}, {1920, 1080}, {1440, 1080}, 240, 0},
    };
    for (const case_& c : cases) {
        const picture_fit fit = fit_into_frame(c.displayed, c.frame);
        EXPECT_EQ(fit.size, c.size) << c.displayed.width << "x" << c.displayed.height;
        EXPECT_EQ(fit.x, c.x) << c.displayed.width << "x" << c.displayed.height;
        EXPECT_EQ(fit.y, c.y) << c.displayed.width << "x" << c.displayed.height;
    }
}

TEST(fit_into_frame, fills_the_frame_within_one_percent_of_its_shape) {
    // 16:9 in the 854x480 frame, whose own shape is 0.08 % wider.
    EXPECT_TRUE(fit_into_frame({1920, 1080}, {854, 480}).fills({854, 480}));
    // Kept to its exact shape, this picture would be about 1271 wide and leave thin bars at the
    // sides. Within one percent it is stretched over the whole frame instead.
    EXPECT_TRUE(fit_into_frame({1280, 725}, {1280, 720}).fills({1280, 720}));   // 0.7 %
    EXPECT_TRUE(fit_into_frame({1280, 715}, {1280, 720}).fills({1280, 720}));   // 0.7 %
    EXPECT_FALSE(fit_into_frame({1280, 740}, {1280, 720}).fills({1280, 720}));  // 2.7 %
    EXPECT_FALSE(fit_into_frame({1280, 700}, {1280, 720}).fills({1280, 720}));  // 2.9 %
}

// A zero size has no shape to keep, and working out a ratio from it would divide by zero.
TEST(fit_into_frame, a_picture_without_a_size_fills_the_frame) {
    EXPECT_TRUE(fit_into_frame({0, 0}, {640, 360}).fills({640, 360}));
}

}  // namespace
}  // namespace lumarin
