#include "rendition/transcode_rendition.h"

#include "rendition/audio_path.h"
#include "rendition/rendition.h"
#include "rendition/rendition_setup.h"
#include "rendition/step_failure.h"
#include "rendition/video_path.h"

namespace lumarin {

namespace {

// Before any decoder sees the packet, so that both paths work on one clock.
void place_packet_on_timeline(rendition& r, AVPacket* packet) {
    const bool video = packet->stream_index == r.video_index;
    if (!video && packet->stream_index != r.audio_index) return;
    const AVStream* stream = video ? r.input_video : r.input_audio;
    packet_times times{packet->pts, packet->dts, packet->duration};
    place_on_timeline(r.timeline, video ? r.timeline.video : r.timeline.audio, times,
                      stream->time_base, stream->pts_wrap_bits);
    packet->pts = times.pts;
    packet->dts = times.dts;
}

// Reads the input to its end, sending each packet down its stream's path; packets
// of any other stream are dropped. Data the demuxer cannot parse past ends the
// input as its end does, as with the ffmpeg tool; any other read error fails it.
bool read_input(rendition& r) {
    AVPacket* packet = r.input_packet.get();
    r.timeline.discontinuities = r.input->iformat->flags & AVFMT_TS_DISCONT;
    int error = 0;
    while ((error = av_read_frame(r.input.get(), packet)) >= 0) {
        place_packet_on_timeline(r, packet);
        bool go_on = true;
        if (packet->stream_index == r.video_index)
            go_on = process_video_packet(r) && keep_silence_with_pictures(r);
        else if (packet->stream_index == r.audio_index)
            go_on = process_audio_packet(r);
        av_packet_unref(packet);
        if (!go_on) return false;
    }
    if (error == AVERROR_EOF || error == AVERROR_INVALIDDATA) return true;
    return step_failed(r.failure, "reading the input", error);
}

// Both inputs to their end first, so that where the sound outlasts the pictures the
// last picture is held until it ends, and where the pictures outlast the sound it
// runs on in silence. The trailer is what makes the playlist complete, so it is
// written only when both encoders got everything to the muxer.
bool drain_and_finish(rendition& r) {
    if (!drain_video_input(r)) return false;
    // Without one picture the playlist would end over an empty segment, and the
    // master would list a rendition with nothing in it.
    if (!r.previous_video_pts)
        return step_failed(r.failure, "decoding the video", "not one picture could be decoded");
    if (!drain_audio_input(r)) return false;
    const std::optional<int64_t> sound_end = sound_end_ticks(r);
    if (sound_end && *sound_end > r.video_ticks.end && !hold_last_picture(r, *sound_end))
        return false;
    if (!finish_video(r) || !finish_audio(r)) return false;
    const int error = av_write_trailer(r.output.get());
    if (error < 0) return step_failed(r.failure, "writing the hls trailer", error);
    return true;
}

}  // namespace

rendition_outcome transcode_rendition(std::string input, std::string playlist, int width,
                                      int height, int video_bit_rate, std::string key_info) {
    rendition r;
    const bool completed =
        set_up_rendition(r, input, playlist, width, height, video_bit_rate, key_info) &&
        make_audio_fifo(r) && allocate_run_buffers(r) && read_input(r) &&
        drain_and_finish(r);
    // A file the muxer could not write fails the rendition however the muxer took it,
    // and says more than the step that stumbled over it.
    if (!r.output_files.failure.empty()) return rendition_outcome{false, r.output_files.failure};
    return rendition_outcome{completed, completed ? std::string() : std::move(r.failure)};
}

}  // namespace lumarin
