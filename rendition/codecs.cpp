#include "rendition/codecs.h"

#include <algorithm>

#include "rendition/step_failure.h"

namespace lumarin {

namespace {

// "H.264 encoder (libx264)": which encoder of its kind the build chose.
std::string encoder_name(std::string_view kind, const AVCodec* codec) {
    std::string name(kind);
    name += " encoder (";
    name += codec->name;
    name += ")";
    return name;
}

}  // namespace

bool open_decoder(codec_context_holder& decoder, const AVCodec* codec, const AVStream* stream,
                  int thread_count, std::string_view what, std::string& failure,
                  int reordering) {
    const std::string name(what);
    decoder.reset(avcodec_alloc_context3(codec));
    if (!decoder) return out_of_memory(failure, "allocating the " + name);
    int error = avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    if (error < 0) return step_failed(failure, "configuring the " + name, error);
    // Lets the decoder keep its own timestamp bookkeeping (skipped samples,
    // best-effort timestamps) in the stream's units.
    decoder->pkt_timebase = stream->time_base;
    decoder->thread_count = thread_count;
    // The decoder only ever raises it, from what the stream says.
    decoder->has_b_frames = std::max(decoder->has_b_frames, reordering);
    error = avcodec_open2(decoder.get(), codec, nullptr);
    if (error < 0) return step_failed(failure, "opening the " + name, error);
    return true;
}

bool allocate_encoder(codec_context_holder& encoder, AVCodecID id, std::string_view kind,
                      std::string& failure) {
    const AVCodec* codec = avcodec_find_encoder(id);
    if (!codec)
        return step_failed(failure, "finding an " + std::string(kind) + " encoder",
                           AVERROR_ENCODER_NOT_FOUND);
    encoder.reset(avcodec_alloc_context3(codec));
    if (!encoder) return out_of_memory(failure, "allocating the " + encoder_name(kind, codec));
    return true;
}

bool open_encoder(codec_context_holder& encoder, std::string_view kind, std::string& failure) {
    // The context remembers the codec it was allocated for, so no second lookup is needed;
    // allocate_encoder must have succeeded first.
    const AVCodec* codec = encoder->codec;
    const int error = avcodec_open2(encoder.get(), codec, nullptr);
    if (error < 0) return step_failed(failure, "opening the " + encoder_name(kind, codec), error);
    return true;
}

}  // namespace lumarin
