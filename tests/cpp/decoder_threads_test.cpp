#include "rendition/picture/decoder_threads.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rendition/transcode_rendition.h"
#include "tests/cpp/temporary_directory.h"

extern "C" {
#include <libavutil/log.h>
}

namespace lumarin {
namespace {

using testing::file_text;
using testing::temporary_directory;

TEST(video_decoder_threads, follow_the_decode_cost_and_the_cores) {
    const int cores[] = {1, 2, 4, 8, 12, 15, 64};
    const struct {
        const char* what;
        video_input input;
        std::vector<int> threads;  // for each of `cores`
    } cases[] = {
        // Cheap to decode: one thread wherever the encoders have work for the cores.
        {"360p30 H.264", {AV_CODEC_ID_H264, 640, 360, 30}, {1, 1, 1, 1, 1, 1, 2}},
        // The camera clip: a second thread from 12 cores, where it was measured to pay.
        {"1080p30 H.264", {AV_CODEC_ID_H264, 1920, 1080, 30}, {1, 1, 1, 1, 2, 2, 7}},
        {"1080p60 H.264", {AV_CODEC_ID_H264, 1920, 1080, 60}, {1, 1, 1, 2, 3, 3, 11}},
        // The phone clip: the decode is most of the work; one rendition's cores and
        // one at most, and no more than its pictures leave room for.
        {"2160p60 HEVC", {AV_CODEC_ID_HEVC, 3840, 2160, 60}, {1, 1, 2, 3, 3, 3, 3}},
        // Pictures so large that a thread's own would cost more than it gains.
        {"8192x8192 H.264", {AV_CODEC_ID_H264, 8192, 8192, 30}, {1, 1, 1, 1, 1, 1, 1}},
        {"8000x8000 RGBA PNG",
         {AV_CODEC_ID_PNG, 8000, 8000, 30, AV_PIX_FMT_RGBA},
         {1, 1, 1, 1, 1, 1, 1}},
        // A stream that says nothing of its size or rate costs nothing to speak of.
        {"unknown", {AV_CODEC_ID_H264, 0, 0, 0}, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        std::vector<int> threads;
        for (const int n : cores) threads.push_back(video_decoder_threads(c.input, {n, n, 4}));
        EXPECT_EQ(threads, c.threads) << c.what;
    }
}

// A call of fewer renditions leaves each of them more of the cores; the cores are the
// usable ones, so a quota counts as that many cores.
TEST(video_decoder_threads, follow_the_renditions_the_call_makes) {
    const video_input phone{AV_CODEC_ID_HEVC, 3840, 2160, 60};
    const video_input camera{AV_CODEC_ID_H264, 1920, 1080, 30};
    EXPECT_EQ(video_decoder_threads(phone, {8, 8, 1}), 9);
    EXPECT_EQ(video_decoder_threads(phone, {8, 8, 2}), 5);
    EXPECT_EQ(video_decoder_threads(phone, {8, 8, 4}), 3);
    EXPECT_EQ(video_decoder_threads(camera, {15, 15, 1}), 7);
    EXPECT_EQ(video_decoder_threads({AV_CODEC_ID_H264, 8192, 8192, 30}, {15, 15, 1}), 2);
    EXPECT_EQ(video_decoder_threads(camera, {2, 15, 4}), video_decoder_threads(camera, {2, 2, 4}));
}

std::map<std::string, std::string> files_in(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files[entry.path().filename().string()] = file_text(entry.path().string());
    return files;
}

// The same input through one decoding thread and through many gives the same
// rendition to the byte, whether the decoder shares out pictures or slices:
// threads must not change pictures.
TEST(video_decoder_threads, leave_the_rendition_as_one_thread_makes_it) {
    av_log_set_level(AV_LOG_QUIET);
    temporary_directory fixtures;
    std::ofstream(fixtures.file("enc.key"), std::ios::binary) << "0123456789abcdef";
    const std::string key_info = fixtures.file("enc.keyinfo");
    std::ofstream(key_info) << "enc.key\n"
                            << fixtures.file("enc.key") << "\n0123456789abcdef0123456789abcdef\n";
    const std::string source = "-f lavfi -i testsrc2=size=640x360:rate=60 -f lavfi -i "
                               "sine=sample_rate=44100 -t 0.5 -pix_fmt yuv420p -c:a aac ";
    const struct {
        const char* name;
        const char* codec;
        AVCodecID id;
    } clips[] = {
        {"h264.mp4", "-c:v libx264 -preset veryfast", AV_CODEC_ID_H264},
        {"hevc.mp4", "-c:v libx265 -preset ultrafast -x265-params pools=none:log-level=none",
         AV_CODEC_ID_HEVC},
        // Decoded by slices on many threads, not by pictures.
        {"mpeg2.ts", "-c:v mpeg2video -b:v 2M", AV_CODEC_ID_MPEG2VIDEO},
    };
    constexpr int many_cores = 64;
    for (const auto& clip : clips) {
        const std::string path = fixtures.file(clip.name);
        const std::string make = "ffmpeg -nostdin -v error -y " + source + clip.codec + " " + path;
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        ASSERT_GT(video_decoder_threads({clip.id, 640, 360, 60}, {many_cores, many_cores, 1}), 1);
        std::map<std::string, std::string> made[2];
        for (const int cores : {1, many_cores}) {
            temporary_directory out;
            const rendition_outcome outcome = transcode_rendition(
                path, out.file("180p.m3u8"), 320, 180, 400000, key_info, {cores, cores, 1});
            ASSERT_TRUE(outcome.completed) << clip.name << ": " << outcome.failure;
            made[cores == 1 ? 0 : 1] = files_in(out.path);
        }
        EXPECT_GT(made[0].size(), 1u) << clip.name;
        EXPECT_TRUE(made[0] == made[1]) << clip.name;
    }
}

}  // namespace
}  // namespace lumarin
