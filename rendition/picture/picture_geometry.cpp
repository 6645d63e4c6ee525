/*
 * Works out how a stored picture is turned upright, how large it is then seen, and where it sits
 * in a rendition's frame. The turn read from the display matrix feeds displayed_size, whose result
 * is what fit_into_frame expects.
 */
#include "rendition/picture/picture_geometry.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/display.h>
}

namespace lumarin {

namespace {

// Rotation in degrees clockwise, in [0, 360), as the ffmpeg tool reckons it.
double clockwise_degrees(const int32_t* matrix) {
    // av_display_rotation_get counts counterclockwise, hence the minus: its 90 becomes -90, then
    // 270 on the next line. It gives NaN for a matrix it cannot invert, which matches no angle
    // below and leaves the picture unturned.
    double theta = -std::round(av_display_rotation_get(matrix));
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    return theta;
}

bool near(double theta, double degrees) { return std::fabs(theta - degrees) < 1.0; }

// Sizes of 4:2:0 pictures and their place in the frame keep to even numbers.
int nearest_even(double value) { return std::max(2, static_cast<int>((value + 1) / 2) * 2); }

}  // namespace

picture_turn turn_from_display_matrix(const int32_t* matrix) {
    picture_turn turn;
    if (!matrix) return turn;
    const double theta = clockwise_degrees(matrix);
    if (near(theta, 90)) {
        // The angle comes from the first row alone; the sign of matrix[3] in the second row shows
        // whether a mirror comes with the turn.
        turn.transpose = matrix[3] > 0 ? "cclock_flip" : "clock";
    } else if (near(theta, 180)) {
        // A plain horizontal mirror also reads as 180 degrees; its positive matrix[4] then leaves
        // hflip alone.
        turn.hflip = matrix[0] < 0;
        turn.vflip = matrix[4] < 0;
    } else if (near(theta, 270)) {
        turn.transpose = matrix[3] < 0 ? "clock_flip" : "cclock";
    } else if (near(theta, 0) || near(theta, 360)) {
        turn.vflip = matrix[4] < 0;
    }
    return turn;
}

picture_turn stream_turn(const AVCodecParameters* parameters) {
    const AVPacketSideData* side_data =
        av_packet_side_data_get(parameters->coded_side_data, parameters->nb_coded_side_data,
                                AV_PKT_DATA_DISPLAYMATRIX);
    if (!side_data || side_data->size < 9 * sizeof(int32_t)) return {};
    return turn_from_display_matrix(reinterpret_cast<const int32_t*>(side_data->data));
}

picture_size displayed_size(int stored_width, int stored_height, AVRational sample_aspect,
                            const picture_turn& turn) {
    double width = stored_width;
    if (sample_aspect.num > 0 && sample_aspect.den > 0)
        width = stored_width * av_q2d(sample_aspect);
    picture_size size{static_cast<int>(std::lround(width)), stored_height};
    // Swapped last, because the sample aspect stretches the stored width: 720x576 at 16:15 is
    // 768x576, or 576x768 after a quarter turn.
    if (turn.quarter()) std::swap(size.width, size.height);
    return size;
}

picture_fit fit_into_frame(picture_size displayed, picture_size frame) {
    picture_fit fit{frame, 0, 0};
    // An unknown size fills the frame, and the division below never meets a zero height.
    if (displayed.width <= 0 || displayed.height <= 0) return fit;
    const double aspect = static_cast<double>(displayed.width) / displayed.height;
    const double frame_aspect = static_cast<double>(frame.width) / frame.height;
    if (std::fabs(aspect / frame_aspect - 1) <= 0.01) return fit;
    // A 1920x800 picture in a 1280x720 frame gets height 533.3, made 534. The 186 spare lines give
    // y = 186 / 4 * 2 = 92, leaving 92 above and 94 below.
    if (aspect > frame_aspect)
        fit.size = {frame.width, std::min(frame.height, nearest_even(frame.width / aspect))};
    else
        fit.size = {std::min(frame.width, nearest_even(frame.height * aspect)), frame.height};
    fit.x = (frame.width - fit.size.width) / 4 * 2;
    fit.y = (frame.height - fit.size.height) / 4 * 2;
    return fit;
}

}  // namespace lumarin
