// The whole ladder call, run natively: in the sanitizer build the leak checker
// judges every path here at the end of each test, which it cannot do for the
// Python suite, since the interpreter keeps its own objects alive at exit.
#include "ladder/hls_encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ladder/path_error.h"
#include "tests/cpp/temporary_directory.h"

namespace lumarin {
namespace {

using testing::file_text;
using testing::temporary_directory;

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The message of the exception `call` throws, or "" when it throws none of E.
template <typename E, typename F>
std::string thrown(F call) {
    // An exception of another type is not caught here and leaves through the test, which
    // GoogleTest then reports as failed.
    try {
        call();
    } catch (const E& error) {
        return error.what();
    }
    return "";
}

// The clips are made once for the suite and the tests only read them, while each test gets a fresh
// out folder, so no playlist from one test can satisfy a check in another.
struct hls_encoder_run : ::testing::Test {
    static void SetUpTestSuite() {
        fixtures = std::make_unique<temporary_directory>();
        const std::string ffmpeg = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=64x36:rate=30 ";
        // Ends at the equals sign so that each command below can append its own sample rate.
        const std::string tone = "-f lavfi -i sine=frequency=440:sample_rate=";
        clip = fixtures->file("clip.mp4");
        const std::string stereo_44100 = fixtures->file("stereo_44100.ts");
        const std::string mono_48000 = fixtures->file("mono_48000.ts");
        no_pictures = fixtures->file("no_pictures.mp4");
        // The chain stops at the first command that fails and leaves made_fixtures false, which
        // SetUp then reports.
        made_fixtures =
            std::system((ffmpeg + tone + "44100 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                         clip).c_str()) == 0 &&
            std::system((ffmpeg + tone + "44100 -t 1 -c:v mpeg2video -c:a mp2 -ac 2 " +
                         stereo_44100).c_str()) == 0 &&
            std::system((ffmpeg + tone + "48000 -t 1 -c:v mpeg2video -c:a mp2 -ac 1 " +
                         mono_48000).c_str()) == 0 &&
            // Every video byte garbled: the streams are there, no picture decodes.
            std::system((ffmpeg + tone + "44100 -t 1 -c:v libx264 -pix_fmt yuv420p -c:a aac " +
                         "-bsf:v noise=amount=1 " + no_pictures).c_str()) == 0;
        // Two recordings one after the other, as a capture across a programme
        // change gives: the sound changes its rate and layout half-way.
        sound_change = fixtures->file("sound_change.ts");
        // MPEG-TS has no global header or index, so two files joined byte by byte still read as
        // one stream. The temporary ofstream closes at the end of the statement, so the file is
        // complete before it is used.
        std::ofstream(sound_change, std::ios::binary) << file_text(stereo_44100)
                                                      << file_text(mono_48000);
        // AES-128, the cipher of HLS segment encryption, takes a key of exactly 16 bytes, which is
        // the length of this text.
        std::ofstream(fixtures->file("enc.key"), std::ios::binary) << "0123456789abcdef";
        key_info = fixtures->file("enc.keyinfo");
        // The first line is the key URI that goes into the playlist, the second the path from
        // which the muxer reads the key.
        std::ofstream(key_info) << "enc.key\n" << fixtures->file("enc.key") << "\n";
    }
    static void TearDownTestSuite() { fixtures.reset(); }

    // A fatal failure in SetUp keeps the test body from running, so missing clips are not mistaken
    // for encoder errors.
    void SetUp() override { ASSERT_TRUE(made_fixtures) << "the ffmpeg tool could not make the clips"; }

    // Every run through this helper is encrypted, as it passes key_info along. An empty bitrate
    // list leaves the rates to hls_encoder.
    void encode(const std::string& input, std::vector<std::string> resolution,
                std::vector<int32_t> bitrate = {}) {
        hls_encoder(input, master, std::move(resolution), std::move(bitrate), key_info);
    }

    static inline std::unique_ptr<temporary_directory> fixtures;
    static inline bool made_fixtures = false;
    static inline std::string clip, sound_change, no_pictures, key_info;

    temporary_directory out;
    std::string master = out.file("master.m3u8");
};

TEST_F(hls_encoder_run, makes_every_rendition_and_the_master_that_lists_them) {
    encode(clip, {"360p", "480p"});
    const std::string text = file_text(master);
    EXPECT_TRUE(has(text, "RESOLUTION=640x360\n360p.m3u8\n")) << text;
    // The source is 16:9, and 480 * 16 / 9 is 853.3, which becomes the even width 854, as 4:2:0
    // pictures need; 360 gives 640 exactly.
    EXPECT_TRUE(has(text, "RESOLUTION=854x480\n480p.m3u8\n")) << text;
    for (const char* rung : {"360p", "480p"}) {
        // The end tag is written only when a playlist is finished, so it shows that the rung ran
        // to its end.
        EXPECT_TRUE(has(file_text(out.file(std::string(rung) + ".m3u8")), "#EXT-X-ENDLIST")) << rung;
    }
}

TEST_F(hls_encoder_run, names_a_rendition_refused_at_setup_and_lists_the_others) {
    // libx264 refuses a bit rate under one kilobit.
    const std::string why = thrown<std::runtime_error>([&] { encode(clip, {"360p", "480p"}, {500}); });
    EXPECT_TRUE(has(why, "1 of 2 renditions failed\n  360p: opening the H.264 encoder")) << why;
    const std::string text = file_text(master);
    EXPECT_FALSE(has(text, "360p.m3u8")) << text;
    EXPECT_TRUE(has(text, "480p.m3u8")) << text;
}

TEST_F(hls_encoder_run, names_renditions_that_fail_after_setup_and_writes_no_master) {
    const struct {
        std::string input;
        std::string failure;
    } cases[] = {
        {no_pictures, "decoding the video: not one picture could be decoded"},
    };
    for (const auto& c : cases) {
        // The streams are present, so setup passes, and the shared decoding failure is then
        // reported under both rungs.
        const std::string why = thrown<std::runtime_error>([&] { encode(c.input, {"360p", "480p"}); });
        EXPECT_TRUE(has(why, "2 of 2 renditions failed\n  360p: " + c.failure)) << why;
        EXPECT_TRUE(has(why, "\n  480p: " + c.failure)) << why;
        // With no rung left there is nothing to list, so the master must not exist at all.
        EXPECT_FALSE(std::filesystem::exists(master)) << c.failure;
    }
}

TEST_F(hls_encoder_run, goes_on_through_a_change_of_the_sound_format) {
    // The sound goes from 44100 Hz stereo to 48000 Hz mono half-way; an exception here would fail
    // the test.
    encode(sound_change, {"360p"});
    EXPECT_TRUE(has(file_text(out.file("360p.m3u8")), "#EXT-X-ENDLIST"));
    EXPECT_TRUE(has(file_text(master), "360p.m3u8"));
}

TEST_F(hls_encoder_run, refuses_unusable_inputs_before_any_work) {
    const std::string cut_short = out.file("cut_short.mp4");
    // The ffmpeg tool puts an MP4's index at the end by default, so the first 4000 bytes lack it
    // and the file cannot be opened.
    std::ofstream(cut_short, std::ios::binary) << file_text(clip).substr(0, 4000);
    const std::string noise = out.file("noise.mp4");
    std::ofstream(noise, std::ios::binary) << std::string(4000, '\x5a');
    EXPECT_NE(thrown<path_error>([&] { encode(out.file("missing.mp4"), {"360p"}); }), "");
    for (const std::string& input : {cut_short, noise}) {
        EXPECT_TRUE(has(thrown<std::invalid_argument>([&] { encode(input, {"360p"}); }),
                        "cannot make renditions of")) << input;
    }
    // Neither the master nor the rung's playlist may exist, which shows the refusal came before
    // any output was started.
    EXPECT_FALSE(std::filesystem::exists(master));
    EXPECT_FALSE(std::filesystem::exists(out.file("360p.m3u8")));
}

// The rungs a kept input was found with end its name: "mkv-seed7-360p+480p.mkv".
std::vector<std::string> kept_rungs(const std::filesystem::path& kept) {
    const std::string stem = kept.stem().string();
    std::vector<std::string> rungs;
    // For the stem "mkv-seed7-360p+480p" this is "360p+480p". The loop takes "360p" and erases
    // through the plus, and "480p" is added after it. A stem without a dash is used whole, since
    // npos + 1 wraps to 0.
    std::string rest = stem.substr(stem.rfind('-') + 1);
    for (size_t plus; (plus = rest.find('+')) != std::string::npos; rest.erase(0, plus + 1))
        rungs.push_back(rest.substr(0, plus));
    rungs.push_back(rest);
    return rungs;
}

TEST_F(hls_encoder_run, ends_on_every_kept_fuzz_input_with_a_ladder_or_an_exception) {
    const std::filesystem::path kept_dir = LUMARIN_SOURCE_DIR "/tests/fuzz_regressions";
    int replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kept_dir)) {
        // A new folder for each input keeps the output of one replay from affecting the next.
        temporary_directory folder;
        try {
            hls_encoder(entry.path().string(), folder.file("master.m3u8"), kept_rungs(entry.path()),
                        {}, key_info);
        } catch (const std::exception&) {
            // Which exception is the Python suite's concern; here only what is left behind counts.
        }
        ++replayed;
    }
    // Without this the test would pass on an empty folder, having replayed nothing.
    EXPECT_GT(replayed, 0) << kept_dir;
}

}  // namespace
}  // namespace lumarin
