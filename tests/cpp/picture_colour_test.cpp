/*
 * Checks how plan_picture_colour settles the colour of the output from the stream's parameters,
 * its pixel format and a flag telling whether tone mapping is available, and how
 * video_filter_chain writes that plan, with the turn and the fit, as one filter string. The colour
 * tests start from parameters that say nothing about colour and set just the fields in question.
 */
#include "rendition/picture/picture_colour.h"

#include <gtest/gtest.h>

#include "rendition/picture/picture_geometry.h"
#include "rendition/picture/video_filter_graph.h"

namespace lumarin {
namespace {

AVCodecParameters untagged(int width, int height) {
    AVCodecParameters p{};
    p.width = width;
    p.height = height;
    // Zeroing the struct is not enough: AVCOL_SPC_RGB has the value 0, so an untouched color_space
    // would claim RGB input. Unspecified has to be written out.
    p.color_range = AVCOL_RANGE_UNSPECIFIED;
    p.color_space = AVCOL_SPC_UNSPECIFIED;
    p.color_primaries = AVCOL_PRI_UNSPECIFIED;
    p.color_trc = AVCOL_TRC_UNSPECIFIED;
    return p;
}

TEST(plan_picture_colour, tags_untagged_input_as_players_take_it) {
    const AVCodecParameters hd = untagged(1920, 1080);
    const picture_colour c = plan_picture_colour(&hd, AV_PIX_FMT_YUV420P, true);
    EXPECT_EQ(c.space, AVCOL_SPC_BT709);
    EXPECT_EQ(c.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(c.transfer, AVCOL_TRC_BT709);
    EXPECT_EQ(c.input.range, AVCOL_RANGE_MPEG);
    EXPECT_FALSE(c.tone_map);

    // With no tags the picture size decides: 1920x1080 is taken as BT.709, 640x480 as SMPTE 170M.
    const AVCodecParameters sd = untagged(640, 480);
    const picture_colour s = plan_picture_colour(&sd, AV_PIX_FMT_YUV420P, true);
    EXPECT_EQ(s.space, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(s.primaries, AVCOL_PRI_SMPTE170M);
    EXPECT_EQ(s.transfer, AVCOL_TRC_SMPTE170M);

    // At 576 lines the primaries are those of BT.470BG, not the SMPTE 170M ones of the 480-line
    // picture.
    const AVCodecParameters pal = untagged(720, 576);
    EXPECT_EQ(plan_picture_colour(&pal, AV_PIX_FMT_YUV420P, true).primaries, AVCOL_PRI_BT470BG);
}

TEST(plan_picture_colour, keeps_what_the_input_says) {
    // Untagged, the larger 640x480 picture is taken as SMPTE 170M, so BT.709 at this small size
    // shows that the tags win over the guess by size.
    AVCodecParameters p = untagged(320, 180);
    p.color_space = AVCOL_SPC_BT709;
    p.color_primaries = AVCOL_PRI_BT709;
    p.color_trc = AVCOL_TRC_BT709;
    p.color_range = AVCOL_RANGE_JPEG;
    const picture_colour c = plan_picture_colour(&p, AV_PIX_FMT_YUV420P, true);
    EXPECT_EQ(c.space, AVCOL_SPC_BT709);
    EXPECT_EQ(c.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(c.transfer, AVCOL_TRC_BT709);
    EXPECT_EQ(c.input.range, AVCOL_RANGE_JPEG);
}

TEST(plan_picture_colour, full_range_by_pixel_format_or_rgb) {
    const AVCodecParameters p = untagged(320, 180);
    // The YUVJ formats mean full range by themselves, so this holds although color_range is
    // unspecified.
    EXPECT_EQ(plan_picture_colour(&p, AV_PIX_FMT_YUVJ420P, true).input.range, AVCOL_RANGE_JPEG);
    const picture_colour rgb = plan_picture_colour(&p, AV_PIX_FMT_RGB24, true);
    EXPECT_TRUE(rgb.input.rgb);
    EXPECT_EQ(rgb.input.space, AVCOL_SPC_RGB);
    // The scaler's BT.601 coefficients make the YUV.
    EXPECT_EQ(rgb.space, AVCOL_SPC_SMPTE170M);
}

TEST(plan_picture_colour, maps_hdr_to_bt709_only_when_the_build_can) {
    AVCodecParameters p = untagged(1920, 1080);
    // Only the transfer (PQ) is tagged. The plan fills in BT.2020 primaries and matrix for the
    // input, while the outer fields describe the BT.709 picture that comes out of the tone
    // mapping.
    p.color_trc = AVCOL_TRC_SMPTE2084;
    const picture_colour mapped = plan_picture_colour(&p, AV_PIX_FMT_YUV420P10LE, true);
    EXPECT_TRUE(mapped.tone_map);
    EXPECT_EQ(mapped.input.primaries, AVCOL_PRI_BT2020);
    EXPECT_EQ(mapped.input.space, AVCOL_SPC_BT2020_NCL);
    EXPECT_EQ(mapped.space, AVCOL_SPC_BT709);
    EXPECT_EQ(mapped.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(mapped.transfer, AVCOL_TRC_BT709);

    // HLG with tone mapping unavailable: the samples stay HDR, so the output must keep the HDR
    // tags. Tagging them BT.709 would make players show wrong colours.
    p.color_trc = AVCOL_TRC_ARIB_STD_B67;
    const picture_colour kept = plan_picture_colour(&p, AV_PIX_FMT_YUV420P10LE, false);
    EXPECT_FALSE(kept.tone_map);
    EXPECT_EQ(kept.transfer, AVCOL_TRC_ARIB_STD_B67);
    EXPECT_EQ(kept.primaries, AVCOL_PRI_BT2020);
}

TEST(video_filter_chain, deinterlaces_first_and_turns_the_scaled_picture_before_the_pad) {
    picture_turn turn;
    turn.transpose = "clock";
    const AVCodecParameters p = untagged(320, 180);
    const picture_colour colour = plan_picture_colour(&p, AV_PIX_FMT_YUV420P, true);
    // Stored 320x180, shown 180x320, fitted 202x360 into a landscape frame: scaled
    // on its side to 360x202, then turned.
    const picture_fit fit = fit_into_frame({180, 320}, {640, 360});
    // Deinterlacing needs the stored lines untouched, so it comes before scaling and turning, and
    // send_frame gives one picture per frame. The pad centres the turned picture: 640 - 202 leaves
    // 438 columns, half is 219, and the offset is brought down to the even 218 to suit 4:2:0
    // chroma.
    EXPECT_EQ(video_filter_chain(turn, "bwdif", fit, {640, 360}, colour),
              "bwdif=mode=send_frame:deint=interlaced,"
              "scale=w=360:h=202:flags=bicubic:out_range=tv,transpose=dir=clock,"
              "pad=w=640:h=360:x=218:y=0:color=black,setsar=1,format=yuv420p");
}

}  // namespace
}  // namespace lumarin
