#include "rendition/transcode_rendition.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/cpp/temporary_directory.h"

extern "C" {
#include <libavutil/log.h>
}

namespace lumarin {
namespace {

using testing::file_text;
using testing::temporary_directory;

// Decoder threads do not change a rendition.
constexpr machine_share share{4, 4, 1};

// Small clips made once for the suite with the ffmpeg tool, and a key-info file
// whose key exists.
struct transcode_rendition_run : ::testing::Test {
    static void SetUpTestSuite() {
        av_log_set_level(AV_LOG_QUIET);
        fixtures = std::make_unique<temporary_directory>();
        const std::string ffmpeg = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=320x240:rate=30 ";
        clip = fixtures->file("clip.mp4");
        long_clip = fixtures->file("long_clip.mp4");
        audio_only = fixtures->file("audio_only.m4a");
        made_fixtures =
            std::system((ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 " +
                         "-c:v libx264 -pix_fmt yuv420p -c:a aac " + clip).c_str()) == 0 &&
            std::system((ffmpeg + "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 8 " +
                         "-c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " + long_clip)
                            .c_str()) == 0 &&
            std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=sample_rate=48000 -t 1 "
                         "-c:a aac " + audio_only).c_str()) == 0;
        std::ofstream(fixtures->file("enc.key"), std::ios::binary) << "0123456789abcdef";
        key_info = fixtures->file("enc.keyinfo");
        std::ofstream(key_info) << "enc.key\n" << fixtures->file("enc.key") << "\n";
    }
    static void TearDownTestSuite() { fixtures.reset(); }

    void SetUp() override { ASSERT_TRUE(made_fixtures) << "the ffmpeg tool could not make the clips"; }

    static inline std::unique_ptr<temporary_directory> fixtures;
    static inline bool made_fixtures = false;
    static inline std::string clip, long_clip, audio_only, key_info;

    temporary_directory out;
};

TEST_F(transcode_rendition_run, completes_an_encrypted_playlist_beside_its_segments) {
    const std::string playlist = out.file("180p.m3u8");
    const rendition_outcome outcome =
        transcode_rendition(clip, playlist, 320, 180, 400000, key_info, share);
    EXPECT_TRUE(outcome.completed);
    EXPECT_EQ(outcome.failure, "");
    const std::string text = file_text(playlist);
    EXPECT_NE(text.find("#EXT-X-KEY:METHOD=AES-128,URI=\"enc.key\""), std::string::npos) << text;
    // Exactly the clip's length: the muxer knows how long every picture lasts.
    EXPECT_NE(text.find("#EXTINF:2.000000,\n180p_000.ts\n"), std::string::npos) << text;
    EXPECT_NE(text.find("#EXT-X-ENDLIST"), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::exists(out.file("180p_000.ts")));
}

TEST_F(transcode_rendition_run, a_failed_setup_says_why_and_leaves_no_rendition) {
    const std::string missing_key_info = out.file("missing.keyinfo");
    const std::string key_info_without_key = out.file("no_key.keyinfo");
    std::ofstream(key_info_without_key) << "enc.key\n" << out.file("missing.key") << "\n";
    const struct {
        std::string input;
        int video_bit_rate;
        std::string key_info;
        std::string failure;
    } cases[] = {
        {out.file("missing.mp4"), 400000, key_info, "opening the input: No such file or directory"},
        {audio_only, 400000, key_info, "finding a video stream: Stream not found"},
        // libx264 takes bit rates in whole kilobits and refuses zero.
        {clip, 500, key_info, "opening the H.264 encoder (libx264): "},
        {clip, 400000, missing_key_info, "writing the hls header: No such file or directory"},
        {clip, 400000, key_info_without_key, "writing the hls header: No such file or directory"},
    };
    for (const auto& c : cases) {
        const std::string playlist = out.file("180p.m3u8");
        const rendition_outcome outcome =
            transcode_rendition(c.input, playlist, 320, 180, c.video_bit_rate, c.key_info, share);
        EXPECT_FALSE(outcome.completed) << c.failure;
        EXPECT_EQ(outcome.failure.substr(0, c.failure.size()), c.failure);
        EXPECT_FALSE(std::filesystem::exists(playlist)) << c.failure;
        EXPECT_FALSE(std::filesystem::exists(out.file("180p_000.ts"))) << c.failure;
    }
}

// The muxer itself would go on past a segment it could not open, and end complete.
// Part-way through, the rendition that fails holds something of every stage (both
// paths' decoders, encoders, scaler, loudness graph, FIFO and pictures in flight,
// the muxer and its watch), all of which the sanitizer pass sees released.
TEST_F(transcode_rendition_run, a_file_the_muxer_cannot_open_fails_the_rendition_naming_it) {
    const struct {
        std::string input;
        std::string segment;
    } cases[] = {{clip, "180p_000.ts"}, {long_clip, "180p_001.ts"}};
    for (const auto& c : cases) {
        temporary_directory folder;
        std::filesystem::create_directory(folder.file(c.segment));
        const rendition_outcome outcome =
            transcode_rendition(c.input, folder.file("180p.m3u8"), 320, 180, 400000, key_info,
                                share);
        EXPECT_FALSE(outcome.completed);
        EXPECT_EQ(outcome.failure, "opening " + c.segment + ": Is a directory");
    }
}

}  // namespace
}  // namespace lumarin
