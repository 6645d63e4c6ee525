/*
 * Feeds small pictures to a real encoder through encode_and_write and reads back, from the muxer's
 * text output, which packets arrived and with what times. Each test calls open first, since
 * encode, flush and written use the encoder, stream, frame and packet set up there. encode sends
 * one picture and flush sends a null frame that drains the encoder; when a test expects false from
 * either, it looks for the reason in failure. Tests that check durations also pass a record of the
 * pictures in flight.
 */
#include "rendition/output/encode_and_write.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "rendition/holders.h"
#include "tests/cpp/small_video_encoder.h"
#include "tests/cpp/temporary_directory.h"

extern "C" {
#include <libavutil/log.h>
}

namespace lumarin {
namespace {

using testing::file_text;
using testing::temporary_directory;

// One small video encoder feeding a "framecrc" muxer, which writes one line per
// packet it accepts: stream, dts, pts, duration, size, checksum.
struct encoder_into_muxer : ::testing::Test {
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    void open(const char* encoder_name, AVRational stream_time_base) {
        const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
        ASSERT_TRUE(codec) << encoder_name;
        encoder = testing::small_video_encoder(codec);
        ASSERT_GE(avcodec_open2(encoder.get(), codec, nullptr), 0);

        AVFormatContext* context = nullptr;
        ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "framecrc", path.c_str()), 0);
        output.reset(context);
        stream = avformat_new_stream(context, codec);
        ASSERT_TRUE(stream);
        // Copied only once the encoder is open, because opening it settles details such as
        // extradata.
        ASSERT_GE(avcodec_parameters_from_context(stream->codecpar, encoder.get()), 0);
        // Set before the header is written, since the muxer settles the stream's time base at that
        // point.
        stream->time_base = stream_time_base;
        ASSERT_GE(avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        ASSERT_GE(avformat_write_header(context, nullptr), 0);

        frame.reset(av_frame_alloc());
        frame->format = encoder->pix_fmt;
        frame->width = encoder->width;
        frame->height = encoder->height;
        ASSERT_GE(av_frame_get_buffer(frame.get(), 32), 0);
        packet.reset(av_packet_alloc());
    }

    bool encode(int64_t pts, video_ticks_in_flight* ticks = nullptr) {
        // The encoder may still hold a reference to the last picture's buffer, so the frame needs
        // one of its own before new bytes go in.
        av_frame_make_writable(frame.get());
        for (int plane = 0; plane < 3; ++plane)
            memset(frame->data[plane], static_cast<int>(pts * 7), frame->linesize[plane] * 32);
        frame->pts = pts;
        // Recorded before the picture is sent, because the encoder may hand out its packet within
        // the same call.
        if (ticks) picture_sent(*ticks, pts, pts + 1);
        return encode_and_write(encoder.get(), output.get(), stream, frame.get(), packet.get(),
                                failure, ticks);
    }
    bool flush(video_ticks_in_flight* ticks = nullptr) {
        return encode_and_write(encoder.get(), output.get(), stream, nullptr, packet.get(), failure,
                                ticks);
    }

    // The packets the muxer has accepted so far, as {dts, pts, duration}.
    std::vector<std::vector<int64_t>> written() {
        // The muxer's lines may still sit in the I/O buffer; without this the file read below
        // could lack the latest packets.
        avio_flush(output->pb);
        std::vector<std::vector<int64_t>> packets;
        std::istringstream lines(file_text(path));
        for (std::string line; std::getline(lines, line);) {
            if (line.empty() || line[0] == '#') continue;
            int64_t index, dts, pts, duration;
            char comma;
            std::istringstream fields(line);
            // Extraction skips the padding spaces, and the size and checksum after the duration
            // stay unread.
            fields >> index >> comma >> dts >> comma >> pts >> comma >> duration;
            packets.push_back({dts, pts, duration});
        }
        return packets;
    }

    // Declared before path, which is built from it, and before output, so that on destruction the
    // file is closed before the directory object goes.
    temporary_directory dir;
    std::string path = dir.file("packets.crc");
    codec_context_holder encoder;
    format_context_holder output;
    AVStream* stream = nullptr;
    frame_holder frame;
    packet_holder packet;
    std::string failure;
};

TEST_F(encoder_into_muxer, a_frame_the_encoder_holds_back_writes_nothing_yet) {
    open("libx264", AVRational{1, 30});
    ASSERT_TRUE(encode(0));
    EXPECT_TRUE(written().empty());
    EXPECT_EQ(packet->size, 0);
}

TEST_F(encoder_into_muxer, flushing_writes_every_held_packet_and_only_once) {
    open("libx264", AVRational{1, 30});
    // Uneven gaps, as from a 25 fps input or dropped pictures: each packet lasts
    // until the next picture, in whatever order the encoder hands the packets out.
    const std::vector<int64_t> ticks{0, 1, 2, 4, 5, 6, 7, 8, 10, 11};
    video_ticks_in_flight flight;
    for (int64_t pts : ticks) ASSERT_TRUE(encode(pts, &flight)) << failure;
    ASSERT_TRUE(flush(&flight)) << failure;
    auto packets = written();
    ASSERT_EQ(packets.size(), ticks.size());
    // Packets arrive in decoding order, which B-frames make differ from display order, so they are
    // sorted by pts to line up with ticks.
    std::ranges::sort(packets, {}, [](const auto& p) { return p[1]; });
    for (size_t i = 0; i < ticks.size(); ++i) {
        EXPECT_EQ(packets[i][1], ticks[i]);
        // The picture at 2 lasts until 4, so 2 ticks; the last one, at 11, has no successor and
        // keeps the single tick encode gave it.
        const int64_t next = i + 1 < ticks.size() ? ticks[i + 1] : ticks[i] + 1;
        EXPECT_EQ(packets[i][2], next - ticks[i]) << "packet at " << ticks[i];
    }
    EXPECT_TRUE(flight.pictures.empty());
    EXPECT_EQ(packet->size, 0);

    // A drained encoder accepts no second end of stream, so this flush fails instead of writing
    // packets again.
    EXPECT_FALSE(flush());
    EXPECT_EQ(failure.rfind("flushing the libx264 encoder: ", 0), 0u) << failure;
}

TEST_F(encoder_into_muxer, packets_reach_the_muxer_in_the_streams_time_base) {
    open("rawvideo", AVRational{1, 90000});
    video_ticks_in_flight flight;
    for (int64_t pts = 0; pts < 3; ++pts) ASSERT_TRUE(encode(pts, &flight)) << failure;
    const auto packets = written();
    ASSERT_EQ(packets.size(), 3u);
    // One encoder tick is 1/30 s, or 3000 ticks of 1/90000 s, so the picture with pts 2 lands at
    // 6000.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(packets[i], (std::vector<int64_t>{3000 * i, 3000 * i, 3000}));
}

TEST_F(encoder_into_muxer, a_packet_the_muxer_refuses_ends_with_the_reason) {
    open("rawvideo", AVRational{1, 30});
    ASSERT_TRUE(encode(5)) << failure;
    // Raw video has no reordering, so dts would step back from 5 to 3, which libavformat refuses.
    EXPECT_FALSE(encode(3));
    EXPECT_EQ(failure, "writing a packet of stream 0: Invalid argument");
    EXPECT_EQ(written().size(), 1u);
}

}  // namespace
}  // namespace lumarin
