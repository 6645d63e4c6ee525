/*
 * Sends one frame to an encoder and drains it at once, passing each packet through duration,
 * rescaling and stream index to the interleaving writer before asking for the next.
 */
#include "rendition/output/encode_and_write.h"

#include "rendition/step_failure.h"

namespace lumarin {

namespace {

std::string encoder_step(std::string_view action, const AVCodecContext* encoder) {
    std::string step(action);
    step += " the ";
    step += encoder->codec->name;
    step += " encoder";
    return step;
}

bool write_packet(AVFormatContext* output, AVStream* stream, AVRational time_base,
                  AVPacket* packet, std::string& failure) {
    // Read the stream's time base afresh: writing the header may have changed it.
    av_packet_rescale_ts(packet, time_base, stream->time_base);
    // An encoder knows nothing of the output's streams and leaves 0 here, which would file sound
    // under the first stream.
    packet->stream_index = stream->index;
    // The writer takes the packet's contents whether it accepts them or not.
    const int error = av_interleaved_write_frame(output, packet);
    if (error < 0)
        return step_failed(failure, "writing a packet of stream " + std::to_string(stream->index),
                           error);
    av_packet_unref(packet);
    return true;
}

}  // namespace

bool encode_and_write(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      const AVFrame* frame, AVPacket* packet, std::string& failure,
                      video_ticks_in_flight* video_ticks) {
    // Since each successful call drains the encoder until it asks for input, EAGAIN is not
    // expected here and counts as a failure; so does a second flush, which gives AVERROR_EOF.
    int error = avcodec_send_frame(encoder, frame);
    if (error < 0)
        return step_failed(failure, encoder_step(frame ? "sending a frame to" : "flushing", encoder),
                           error);
    for (;;) {
        error = avcodec_receive_packet(encoder, packet);
        if (error == AVERROR_EOF || error == AVERROR(EAGAIN)) return true;
        if (error < 0) return step_failed(failure, encoder_step("taking a packet from", encoder), error);
        // Set before the rescaling in write_packet, while `pts` is still in the encoder's time
        // base; the duration is then converted along with the timestamps.
        if (video_ticks) packet->duration = packet_duration(*video_ticks, packet->pts);
        if (!write_packet(output, stream, encoder->time_base, packet, failure)) return false;
    }
}

}  // namespace lumarin
