#include "rendition/holders.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/cpp/temporary_directory.h"

namespace lumarin {
namespace {

using testing::file_text;
using testing::temporary_directory;

// An output context of `format` whose I/O is opened on `path` and holds bytes that
// only closing the I/O flushes to the file.
format_context_holder output_with_pending_bytes(const char* format, const std::string& path) {
    AVFormatContext* context = nullptr;
    if (avformat_alloc_output_context2(&context, nullptr, format, path.c_str()) < 0) return nullptr;
    format_context_holder output(context);
    if (avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return nullptr;
    avio_write(output->pb, reinterpret_cast<const unsigned char*>("pending"), 7);
    return output;
}

TEST(format_context_holder, closes_the_io_of_an_output_that_has_a_file) {
    temporary_directory dir;
    const std::string path = dir.file("out.crc");
    format_context_holder output = output_with_pending_bytes("framecrc", path);
    ASSERT_TRUE(output);
    output.reset();
    EXPECT_EQ(file_text(path), "pending");
}

TEST(format_context_holder, leaves_the_io_of_a_muxer_that_manages_its_own_files) {
    temporary_directory dir;
    const std::string path = dir.file("own.m3u8");
    format_context_holder output = output_with_pending_bytes("hls", path);
    ASSERT_TRUE(output);
    AVIOContext* io = output->pb;
    output.reset();
    EXPECT_EQ(file_text(path), "") << "the hls muxer's I/O is its own to close";
    avio_closep(&io);
    EXPECT_EQ(file_text(path), "pending");
}

TEST(format_context_holder, frees_an_output_whose_io_was_never_opened) {
    AVFormatContext* context = nullptr;
    ASSERT_GE(avformat_alloc_output_context2(&context, nullptr, "framecrc", "unused.crc"), 0);
    format_context_holder output(context);
    output.reset();  // a fault here shows as a crash, or as a leak under the sanitizers
    EXPECT_FALSE(output);
}

TEST(format_context_holder, closes_an_input) {
    temporary_directory dir;
    const std::string path = dir.file("in.crc");
    ASSERT_TRUE(output_with_pending_bytes("framecrc", path));
    AVFormatContext* context = nullptr;
    // Any readable file will do; "data" opens it without probing its contents.
    ASSERT_GE(avformat_open_input(&context, path.c_str(), av_find_input_format("data"), nullptr), 0);
    format_context_holder input(context);
    input.reset();  // an input freed like an output would leak its I/O, seen under the sanitizers
    EXPECT_FALSE(input);
}

}  // namespace
}  // namespace lumarin
