#include "rendition/encode_and_write.h"

#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace lumarin {

namespace {

std::string encoder_step(std::string_view action, const AVCodecContext* encoder) {
    std::string step(action);
    step += " the ";
    step += encoder->codec->name;
    step += " encoder";
    return step;
}

}  // namespace

bool encode_and_write(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      const AVFrame* frame, AVPacket* packet, std::string& failure) {
    int error = avcodec_send_frame(encoder, frame);
    if (error < 0)
        return step_failed(failure, encoder_step(frame ? "sending a frame to" : "flushing", encoder),
                           error);
    for (;;) {
        error = avcodec_receive_packet(encoder, packet);
        if (error == AVERROR_EOF || error == AVERROR(EAGAIN)) return true;
        if (error < 0) return step_failed(failure, encoder_step("taking a packet from", encoder), error);
        // libx264 drops the durations of the pictures it is given, and the muxer
        // measures segments by them; every picture here lasts one frame.
        if (packet->duration == 0 && encoder->codec_type == AVMEDIA_TYPE_VIDEO &&
            encoder->framerate.num > 0)
            packet->duration = av_rescale_q(1, av_inv_q(encoder->framerate), encoder->time_base);
        // Read the stream's time base afresh: writing the header may have changed it.
        av_packet_rescale_ts(packet, encoder->time_base, stream->time_base);
        packet->stream_index = stream->index;
        // The writer takes the packet's contents whether it accepts them or not.
        error = av_interleaved_write_frame(output, packet);
        if (error < 0)
            return step_failed(failure, "writing a packet of stream " + std::to_string(stream->index),
                               error);
        av_packet_unref(packet);
    }
}

}  // namespace lumarin
