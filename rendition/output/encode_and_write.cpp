/*
 * Feeds one frame to an encoder and passes each packet it gives back to the muxer, either directly
 * or through the bitstream filters of the declared rate. The loop runs until the encoder wants
 * more input, has reached its end or a step fails. One packet is filled, given its duration,
 * filtered and written in turn; the writer takes its contents, which leaves it free for the next.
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
    packet->stream_index = stream->index;
    // The writer takes the packet's contents whether it accepts them or not.
    const int error = av_interleaved_write_frame(output, packet);
    if (error < 0)
        return step_failed(failure, "writing a packet of stream " + std::to_string(stream->index),
                           error);
    av_packet_unref(packet);
    return true;
}

// The declared rate's filters (dump_extra, h264_metadata) give every packet back at
// once and keep nothing, so nothing is left in them to flush at the end.
bool filter_and_write(AVBSFContext* filter, AVFormatContext* output, AVStream* stream,
                      AVPacket* packet, std::string& failure) {
    int error = av_bsf_send_packet(filter, packet);
    if (error < 0) {
        // The filter takes the contents only when it accepts the packet, so a refused one is
        // emptied here.
        av_packet_unref(packet);
        return step_failed(failure, "filtering a packet of stream " + std::to_string(stream->index),
                           error);
    }
    // What comes out is stamped on the filter's output clock, so the rescaling starts from that
    // and not from the encoder's.
    while ((error = av_bsf_receive_packet(filter, packet)) >= 0)
        if (!write_packet(output, stream, filter->time_base_out, packet, failure)) return false;
    if (error == AVERROR(EAGAIN) || error == AVERROR_EOF) return true;
    return step_failed(failure, "filtering a packet of stream " + std::to_string(stream->index),
                       error);
}

}  // namespace

bool encode_and_write(AVCodecContext* encoder, AVFormatContext* output, AVStream* stream,
                      const AVFrame* frame, AVPacket* packet, std::string& failure,
                      video_ticks_in_flight* video_ticks, declared_rate* rate) {
    int error = avcodec_send_frame(encoder, frame);
    if (error < 0)
        return step_failed(failure, encoder_step(frame ? "sending a frame to" : "flushing", encoder),
                           error);
    for (;;) {
        error = avcodec_receive_packet(encoder, packet);
        if (error == AVERROR_EOF || error == AVERROR(EAGAIN)) return true;
        if (error < 0) return step_failed(failure, encoder_step("taking a packet from", encoder), error);
        // Decided before this packet is written, so that the first packet already goes through the
        // filter.
        if (rate && !rate->decided && video_ticks &&
            !decide_declared_rate(*rate, encoder, *video_ticks, failure)) {
            av_packet_unref(packet);
            return false;
        }
        // Set while the packet is on the encoder's clock; the write rescales it along with the
        // stamps. A duration of 1 at 1/30 s becomes 3000 at 1/90000 s.
        if (video_ticks) packet->duration = packet_duration(*video_ticks, packet->pts);
        AVBSFContext* filter = rate ? rate->filter.get() : nullptr;
        const bool written =
            filter ? filter_and_write(filter, output, stream, packet, failure)
                   : write_packet(output, stream, encoder->time_base, packet, failure);
        if (!written) return false;
    }
}

}  // namespace lumarin
