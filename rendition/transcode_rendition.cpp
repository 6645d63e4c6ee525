#include "rendition/transcode_rendition.h"

#include <algorithm>

#include "rendition/picture/picture_setup.h"
#include "rendition/rendition.h"
#include "rendition/sound/sound_setup.h"
#include "rendition/step_failure.h"

namespace lumarin {

namespace {

// Opens the input and chooses its streams, sets up the picture path and the sound
// path (decoders, encoders, the first scaler and the FIFO), creates the "hls"
// output with both encoders' streams and writes its header. False, with the reason
// in `r.failure`, when any of it fails.
bool set_up_rendition(rendition& r, const std::string& input, const std::string& playlist,
                      int width, int height, int video_bit_rate, const std::string& key_info,
                      const machine_share& share) {
    input_decoders decoders;
    if (!open_rendition_input(r.input, input, decoders, r.failure)) return false;
    const int reordering = reordering_ahead(r.input);
    return set_up_picture_path(r.picture, r.input.context.get(), r.input.video, decoders.video,
                               reordering, width, height, video_bit_rate, share, r.failure) &&
           set_up_sound_path(r.sound, r.input.audio, decoders.audio, r.failure) &&
           create_hls_output(r.output, playlist, key_info, r.picture.encoder.get(),
                             r.sound.encoder.get(), r.failure);
}

// The packet and the frame the run loop works with, made once for the whole run.
bool allocate_run_buffers(rendition& r) {
    r.input_packet.reset(av_packet_alloc());
    if (!r.input_packet) return out_of_memory(r.failure, "allocating the input packet");
    r.decoded_frame.reset(av_frame_alloc());
    if (!r.decoded_frame) return out_of_memory(r.failure, "allocating the decoded frame");
    return true;
}

// Sends the packet just read down its stream's path; packets of any other stream
// are dropped.
bool process_packet(rendition& r) {
    const AVStream* stream = stream_of(r.input, r.input_packet.get());
    if (!stream) return true;
    shared_parts s = shared_of(r);
    if (stream == r.input.video)
        return process_video_packet(r.picture, s) &&
               keep_silence_with_pictures(r.sound, r.picture.clock, s);
    if (!process_audio_packet(r.sound, r.picture.clock, s)) return false;
    const std::optional<int64_t> sound_end = sound_end_ticks(r.sound, r.picture.clock);
    return !sound_end || keep_pictures_with_sound(r.picture, *sound_end, s);
}

// Reads the input to its end. Data the demuxer cannot parse past ends the input as
// its end does, as with the ffmpeg tool; any other read error fails it.
bool read_input(rendition& r) {
    AVPacket* packet = r.input_packet.get();
    int error = 0;
    while ((error = read_placed_packet(r.input, packet)) >= 0) {
        const bool go_on = process_packet(r);
        av_packet_unref(packet);
        if (!go_on) return false;
    }
    if (error == AVERROR_EOF || error == AVERROR_INVALIDDATA) return true;
    return step_failed(r.failure, "reading the input", error);
}

// Both inputs to their end first, so that where the sound outlasts the pictures the
// last picture is held until it ends (as far as it was not held while the sound
// went on), and where the pictures outlast the sound it runs on in silence. The
// trailer is what makes the playlist complete, so it is written only when both
// encoders got everything to the muxer.
bool drain_and_finish(rendition& r) {
    shared_parts s = shared_of(r);
    picture_path& picture = r.picture;
    if (!drain_video_input(picture, s)) return false;
    // Without one picture the playlist would end over an empty segment, and the
    // master would list a rendition with nothing in it.
    if (!picture.clock.previous)
        return step_failed(r.failure, "decoding the video", "not one picture could be decoded");
    if (!drain_audio_input(r.sound, picture.clock, s)) return false;
    // The last picture lasts as long as the input says, and as long as the sound.
    const std::optional<int64_t> sound_end = sound_end_ticks(r.sound, picture.clock);
    const int64_t end = std::max(input_end(picture.clock), sound_end.value_or(INT64_MIN));
    if (!hold_last_picture(picture, end, s)) return false;
    if (!finish_video(picture, s) || !finish_audio(r.sound, picture.clock, s)) return false;
    const int error = av_write_trailer(r.output.muxer.get());
    if (error < 0) return step_failed(r.failure, "writing the hls trailer", error);
    return true;
}

}  // namespace

rendition_outcome transcode_rendition(std::string input, std::string playlist, int width,
                                      int height, int video_bit_rate, std::string key_info,
                                      const machine_share& share) {
    rendition r;
    const bool completed =
        set_up_rendition(r, input, playlist, width, height, video_bit_rate, key_info, share) &&
        allocate_run_buffers(r) && read_input(r) && drain_and_finish(r);
    // A file the muxer could not write fails the rendition however the muxer took it,
    // and says more than the step that stumbled over it.
    if (!r.output.files.failure.empty()) return rendition_outcome{false, r.output.files.failure};
    return rendition_outcome{completed, completed ? std::string() : std::move(r.failure)};
}

}  // namespace lumarin
