#include "rendition/sound/sound_setup.h"

#include "rendition/codecs.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace lumarin {

namespace {

bool open_audio_encoder(sound_path& a, std::string& failure) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!codec) return step_failed(failure, "finding an AAC encoder", AVERROR_ENCODER_NOT_FOUND);
    const std::string name = encoder_name("AAC", codec);
    a.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* encoder = a.encoder.get();
    if (!encoder) return out_of_memory(failure, "allocating the " + name);
    encoder->sample_rate = 44100;
    av_channel_layout_default(&encoder->ch_layout, 2);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 128000;
    encoder->time_base = AVRational{1, encoder->sample_rate};
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    const int error = avcodec_open2(encoder, codec, nullptr);
    if (error < 0) return step_failed(failure, "opening the " + name, error);
    return true;
}

bool make_audio_fifo(sound_path& a, std::string& failure) {
    const AVCodecContext* encoder = a.encoder.get();
    // The FIFO is cut into frames of this many samples; without it nothing would
    // ever leave the FIFO.
    if (encoder->frame_size <= 0)
        return step_failed(failure, "sizing the audio encoder frames",
                           "the AAC encoder sets no frame size");
    a.fifo.reset(av_audio_fifo_alloc(encoder->sample_fmt, encoder->ch_layout.nb_channels, 1));
    if (!a.fifo) return out_of_memory(failure, "allocating the audio FIFO");
    return true;
}

}  // namespace

bool set_up_sound_path(sound_path& a, AVStream* stream, const AVCodec* decoder,
                       std::string& failure) {
    a.input_stream = stream;
    return (!stream || open_decoder(a.decoder, decoder, stream, 1, "audio decoder", failure)) &&
           open_audio_encoder(a, failure) && make_audio_fifo(a, failure);
}

}  // namespace lumarin
