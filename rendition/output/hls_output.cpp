#include "rendition/output/hls_output.h"

#include <string_view>

#include "rendition/input/input_timeline.h"
#include "rendition/output/segment_pattern.h"
#include "rendition/sound/audio_clock.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace lumarin {

namespace {

bool add_output_stream(AVFormatContext* muxer, const AVCodecContext* encoder, AVStream*& stream,
                       std::string_view what, std::string& failure) {
    const std::string name(what);
    stream = avformat_new_stream(muxer, encoder->codec);
    if (!stream) return out_of_memory(failure, "adding the " + name);
    const int error = avcodec_parameters_from_context(stream->codecpar, encoder);
    if (error < 0) return step_failed(failure, "describing the " + name, error);
    stream->time_base = encoder->time_base;
    return true;
}

}  // namespace

bool create_hls_output(hls_output& output, const std::string& playlist,
                       const std::string& key_info, const AVCodecContext* video_encoder,
                       const AVCodecContext* audio_encoder, std::string& failure) {
    AVFormatContext* context = nullptr;
    // The muxer formats the paths it is given ("%d", "%v") with no way to escape a
    // '%', so it gets bare file names, which the watch places in the directory.
    const size_t slash = playlist.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : playlist.substr(0, slash + 1);
    const std::string name = playlist.substr(directory.size());
    // Chosen by name, never guessed from the path.
    int error = avformat_alloc_output_context2(&context, nullptr, "hls",
                                               watched_playlist_url(name).c_str());
    if (error < 0) return step_failed(failure, "creating the hls output", error);
    output.muxer.reset(context);
    watch_output(context, output.files, directory);
    // Video first, so that it is stream 0 and audio stream 1 whatever the input holds.
    if (!add_output_stream(context, video_encoder, output.video, "output video stream", failure) ||
        !add_output_stream(context, audio_encoder, output.audio, "output audio stream", failure))
        return false;

    const std::string segments = segment_pattern(name);
    // Unusable values show up as the failure of writing the header.
    av_opt_set(context->priv_data, "hls_time", std::to_string(segment_seconds).c_str(), 0);
    av_opt_set(context->priv_data, "hls_segment_filename", segments.c_str(), 0);
    av_opt_set(context->priv_data, "hls_list_size", "0", 0);
    av_opt_set(context->priv_data, "hls_key_info_file", key_info.c_str(), 0);
    // The ffmpeg tool's default mux delay. With none, the MPEG-TS muxer gives every
    // AAC frame a PES packet of its own, about 52 kb/s of headers and padding per
    // rendition; with it, several frames share one packet.
    context->max_delay = static_cast<int>(0.7 * AV_TIME_BASE);
    // How long the muxer holds one stream's packets waiting for the other's: as far
    // as the sound can step, and the library's own 10 s more. Where the input keeps a
    // gap, the stream that comes first after it runs that far ahead of the other
    // until the other's packet after the gap comes (held pictures or silence, a few
    // kB a second); where the sound stops, its silence comes as late as the input may
    // store its sound, so real pictures wait at most that long (about 1 MB a second
    // of the default ladder). Where the sound outlasts the pictures, the H.264
    // encoder holds some 50 pictures back (its look-ahead and frame threads), close
    // to a minute of a still picture shown again once a second; with a shorter wait
    // the sound of that time would go out ahead of its pictures, into the segments
    // before, so the sound waits for them (about 16 kB a second).
    constexpr int64_t sound_wait = largest_mended_step_us + 10 * AV_TIME_BASE;
    static_assert(sound_wait >= kept_gap_us + late_sound_us + 10 * AV_TIME_BASE);
    static_assert(sound_wait >= int64_t{120} * AV_TIME_BASE);
    context->max_interleave_delta = sound_wait;

    if (!(context->oformat->flags & AVFMT_NOFILE)) {
        error = avio_open(&context->pb, playlist.c_str(), AVIO_FLAG_WRITE);
        if (error < 0) return step_failed(failure, "opening " + playlist, error);
    }
    error = avformat_write_header(context, nullptr);
    if (error < 0) return step_failed(failure, "writing the hls header", error);
    output.packet.reset(av_packet_alloc());
    if (!output.packet) return out_of_memory(failure, "allocating the output packet");
    return true;
}

}  // namespace lumarin
