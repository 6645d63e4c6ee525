/*
 * Encodes short flat-shaded clips with libx264 into a temporary transport stream and checks the
 * frame rate found on reading the file back. Each test chooses the picture ticks and the rate the
 * input claims; encode_and_read does the rest and leaves in `filtered` whether a filter was made,
 * so that field is read after the call.
 */
#include "rendition/output/declared_rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "rendition/output/encode_and_write.h"
#include "tests/cpp/small_video_encoder.h"
#include "tests/cpp/temporary_directory.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

namespace lumarin {
namespace {

using testing::temporary_directory;

// libx264 on the 1/30 s clock, told the input's rate once it is open as the
// rendition's encoder is, writing MPEG-TS through encode_and_write; then the file is
// read back as any player reads it.
struct declared_into_ts : ::testing::Test {
    static void SetUpTestSuite() { av_log_set_level(AV_LOG_QUIET); }

    // The rate the stream says, as FFmpeg's H.264 parser reads it from the SPS.
    AVRational encode_and_read(const std::vector<int64_t>& ticks, AVRational input_rate) {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        EXPECT_TRUE(codec);
        encoder = testing::small_video_encoder(codec);
        // Puts the parameter sets in the encoder's extradata at opening, from where they are
        // copied to the stream below.
        encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        EXPECT_GE(avcodec_open2(encoder.get(), codec, nullptr), 0);
        // libx264 takes its rate at opening, so setting this now leaves its own headers as they
        // were.
        encoder->framerate = input_rate;

        AVFormatContext* context = nullptr;
        EXPECT_GE(avformat_alloc_output_context2(&context, nullptr, "mpegts", path.c_str()), 0);
        output.reset(context);
        AVStream* stream = avformat_new_stream(context, codec);
        EXPECT_GE(avcodec_parameters_from_context(stream->codecpar, encoder.get()), 0);
        // Only a wish: writing the header makes the MPEG-TS muxer put 1/90000 here, so packets
        // need rescaling from the encoder's ticks.
        stream->time_base = encoder->time_base;
        EXPECT_GE(avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
        EXPECT_GE(avformat_write_header(context, nullptr), 0);

        frame_holder frame(av_frame_alloc());
        frame->format = encoder->pix_fmt;
        frame->width = encoder->width;
        frame->height = encoder->height;
        EXPECT_GE(av_frame_get_buffer(frame.get(), 32), 0);
        packet_holder packet(av_packet_alloc());
        video_ticks_in_flight flight;
        declared_rate rate;
        for (int64_t tick : ticks) {
            // The encoder may still hold the last picture's buffer, which the fill below would
            // otherwise overwrite.
            av_frame_make_writable(frame.get());
            for (int plane = 0; plane < 3; ++plane)
                memset(frame->data[plane], static_cast<int>(tick * 7), frame->linesize[plane] * 32);
            frame->pts = tick;
            picture_sent(flight, tick, tick + 1);
            EXPECT_TRUE(encode_and_write(encoder.get(), context, stream, frame.get(), packet.get(),
                                         failure, &flight, &rate))
                << failure;
        }
        // A null frame drains the pictures the encoder may still hold, which have to be written
        // before the trailer.
        EXPECT_TRUE(encode_and_write(encoder.get(), context, stream, nullptr, packet.get(), failure,
                                     &flight, &rate))
            << failure;
        av_write_trailer(context);
        output.reset();
        filtered = static_cast<bool>(rate.filter);

        AVFormatContext* input = nullptr;
        EXPECT_EQ(avformat_open_input(&input, path.c_str(), nullptr, nullptr), 0);
        format_context_holder read(input);
        EXPECT_GE(avformat_find_stream_info(input, nullptr), 0);
        // Not avg_frame_rate, which is worked out from the timestamps and could show the right
        // pace whatever the SPS said.
        return input->streams[0]->codecpar->framerate;
    }

    // Declared before `output`, so destroyed after it.
    temporary_directory dir;
    std::string path = dir.file("declared.ts");
    codec_context_holder encoder;
    format_context_holder output;
    std::string failure;
    bool filtered = false;
};

// Each tick is counted from the start, so rounding does not add up: a rate of 20 gives 0, 2, 3, 5,
// 6.
std::vector<int64_t> ticks_of(double rate, int pictures) {
    std::vector<int64_t> ticks;
    for (int i = 0; i < pictures; ++i) ticks.push_back(std::llround(i * 30 / rate));
    return ticks;
}

TEST_F(declared_into_ts, the_stream_declares_the_rate_its_first_pictures_come_at) {
    // 2.5 a second, as a screen recording that says 15 and changes every 0.4 s.
    const AVRational declared = encode_and_read(ticks_of(2.5, 40), AVRational{15, 1});
    // Ticks 12 apart on the 1/30 s clock make 30/12 = 5/2, neither the 15 claimed nor the clock's
    // 30.
    EXPECT_TRUE(filtered);
    EXPECT_EQ(av_cmp_q(declared, AVRational{5, 2}), 0) << declared.num << "/" << declared.den;
}

TEST_F(declared_into_ts, the_encoders_own_clock_stands_at_its_rate) {
    const AVRational declared = encode_and_read(ticks_of(30, 40), AVRational{30, 1});
    EXPECT_FALSE(filtered);
    EXPECT_EQ(av_cmp_q(declared, AVRational{30, 1}), 0) << declared.num << "/" << declared.den;
}

}  // namespace
}  // namespace lumarin
