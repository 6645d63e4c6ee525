/*
 * Builds the sound path in order: the decoder where there is a stream, the encoder, then the FIFO,
 * stopping at the first that fails. The FIFO comes last because it takes its sample format,
 * channel count and frame size check from the opened encoder.
 */
#include "rendition/sound/sound_setup.h"

#include "rendition/codecs.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace lumarin {

namespace {

bool open_audio_encoder(sound_path& a, std::string& failure) {
    if (!allocate_encoder(a.encoder, AV_CODEC_ID_AAC, "AAC", failure)) return false;
    AVCodecContext* encoder = a.encoder.get();
    encoder->sample_rate = 44100;
    av_channel_layout_default(&encoder->ch_layout, 2);
    encoder->sample_fmt = AV_SAMPLE_FMT_FLTP;
    encoder->bit_rate = 128000;
    // One tick is one sample, so counts of samples serve as timestamps unconverted.
    encoder->time_base = AVRational{1, encoder->sample_rate};
    // Must be set before opening, when the encoder puts its setup data into extradata for the
    // muxer's header.
    encoder->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    return open_encoder(a.encoder, "AAC", failure);
}

bool make_audio_fifo(sound_path& a, std::string& failure) {
    const AVCodecContext* encoder = a.encoder.get();
    // The FIFO is cut into frames of this many samples; without it nothing would
    // ever leave the FIFO.
    if (encoder->frame_size <= 0)
        return step_failed(failure, "sizing the audio encoder frames",
                           "the AAC encoder sets no frame size");
    // One sample is just the starting size; av_audio_fifo_write grows the FIFO as needed.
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
