/*
 * Opens an input and picks its sound, allowing for audio whose parameters the first probe did not
 * find. open_input_streams probes with the library's default limits and, if the sound is still
 * undescribed, starts over with larger ones. find_audio_stream then asks the library for its best
 * stream and falls back to its own search, while describe_sound words the stream for a message.
 */
#include "rendition/input/input_streams.h"

#include <memory>

extern "C" {
#include <libavutil/dict.h>
}

namespace lumarin {

namespace {

bool is_sound(const AVStream* stream) {
    return stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
}

bool is_described(const AVCodecParameters* parameters) {
    return parameters->sample_rate > 0 && parameters->ch_layout.nb_channels > 0;
}

// Some sound there is a decoder for, none of it described yet.
bool sound_undescribed(const AVFormatContext* input) {
    bool undescribed = false;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* stream = input->streams[i];
        if (!is_sound(stream)) continue;
        // One described stream settles it: with a first stream at 0 Hz and a second at 48000 Hz
        // with 2 channels, the input is not read again.
        if (is_described(stream->codecpar)) return false;
        undescribed = undescribed || avcodec_find_decoder(stream->codecpar->codec_id);
    }
    return undescribed;
}

int open_and_read_info(const std::string& input, format_context_holder& context,
                       AVDictionary** options) {
    AVFormatContext* raw = nullptr;
    const int error = avformat_open_input(&raw, input.c_str(), nullptr, options);
    if (error < 0) return error;
    // Owned before the stream info is read, so that a failure there still leaves the input to be
    // closed by its holder.
    context.reset(raw);
    return avformat_find_stream_info(raw, nullptr);
}

struct dictionary_release {
    void operator()(AVDictionary* dictionary) const noexcept { av_dict_free(&dictionary); }
};
using dictionary_holder = std::unique_ptr<AVDictionary, dictionary_release>;

}  // namespace

int open_input_streams(const std::string& input, format_context_holder& context) {
    const int error = open_and_read_info(input, context, nullptr);
    // The error is tested first because `context` may be empty after one, and sound_undescribed
    // reads through it.
    if (error < 0 || !sound_undescribed(context.get())) return error;
    AVDictionary* raw = nullptr;
    av_dict_set_int(&raw, "analyzeduration", late_sound_analyze_us, 0);
    av_dict_set_int(&raw, "probesize", late_sound_probe_bytes, 0);
    dictionary_holder options(raw);
    // Closes the first context before the input is opened again; should that second opening fail,
    // `context` is empty, as the caller expects.
    context.reset();
    // The library hands back, in place of the options, those it did not take.
    raw = options.release();
    const int again = open_and_read_info(input, context, &raw);
    options.reset(raw);
    return again;
}

int find_audio_stream(AVFormatContext* input, const AVCodec** decoder) {
    const int best = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, decoder, 0);
    // An index and any other error both go straight back to the caller; only "no stream" leads to
    // the search below.
    if (best != AVERROR_STREAM_NOT_FOUND) return best;
    // The library passes over sound it has no parameters for; its decoder may
    // still find them once the sound comes.
    bool any = false;
    // Takes the first audio stream in file order that has a decoder, described or not.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (!is_sound(input->streams[i])) continue;
        any = true;
        *decoder = avcodec_find_decoder(input->streams[i]->codecpar->codec_id);
        if (*decoder) return static_cast<int>(i);
    }
    return any ? AVERROR_DECODER_NOT_FOUND : AVERROR_STREAM_NOT_FOUND;
}

std::string describe_sound(const AVFormatContext* input) {
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVCodecParameters* parameters = input->streams[i]->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
        std::string text = "the audio stream " + std::to_string(i) + " (codec ";
        if (parameters->codec_id != AV_CODEC_ID_NONE) {
            text += avcodec_get_name(parameters->codec_id);
        } else {
            // Without a codec id, the container's tag is what is left to tell the format by.
            char tag[AV_FOURCC_MAX_STRING_SIZE] = {};
            text += "unknown, tag ";
            text += av_fourcc_make_string(tag, parameters->codec_tag);
        }
        return text + ")";
    }
    return "the sound";
}

}  // namespace lumarin
