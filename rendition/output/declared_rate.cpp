#include "rendition/output/declared_rate.h"

#include <algorithm>
#include <array>
#include <string>

#include "rendition/picture/video_frame_rate.h"
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/dict.h>
}

namespace lumarin {

namespace {

// Enough for every decoder a player sets going to have its first picture out, and
// fewer than x264 looks ahead before its first packet, so that the rate never
// depends on how far that is.
constexpr size_t pictures_looked_at = 25;

AVRational rate_of_first_pictures(const AVCodecContext* encoder,
                                  const video_ticks_in_flight& flight) {
    const auto& sent = flight.pictures;
    std::array<int64_t, pictures_looked_at> intervals{};
    const size_t count = std::min(sent.size(), pictures_looked_at);
    first_pictures seen;
    for (size_t i = 1; i < count; ++i) {
        intervals[seen.intervals++] = sent[i].tick - sent[i - 1].tick;
        seen.span += sent[i].tick - sent[i - 1].tick;
    }
    // The closest but for a stray pair, such as the first two of a recording whose
    // first picture is stamped early.
    if (seen.intervals > 0) {
        const auto found = intervals.begin() + seen.intervals;
        std::sort(intervals.begin(), found);
        seen.shortest = intervals[static_cast<size_t>(seen.intervals) / 10];
    }
    return declared_frame_rate(encoder->framerate, seen, encoder->time_base);
}

bool add_filter(AVBSFList* list, const char* name, AVDictionary* options, std::string& failure) {
    const int error = av_bsf_list_append2(list, name, &options);
    av_dict_free(&options);
    if (error < 0) return step_failed(failure, std::string("adding the ") + name + " filter", error);
    return true;
}

// x264 puts its SPS in the global header only, which the muxer would put before
// every key picture as it is; dump_extra puts it into each key packet, where
// h264_metadata rewrites it and the muxer leaves it.
bool open_filter(bitstream_filter_holder& filter, const AVCodecContext* encoder, AVRational rate,
                 std::string& failure) {
    AVBSFList* list = av_bsf_list_alloc();
    if (!list) return out_of_memory(failure, "allocating the bitstream filters");
    AVDictionary* in_band = nullptr;
    av_dict_set(&in_band, "freq", "keyframe", 0);
    AVDictionary* timing = nullptr;
    // H.264 counts a frame as two ticks of its timing clock, one per field.
    const AVRational ticks = av_mul_q(rate, AVRational{2, 1});
    av_dict_set(&timing, "tick_rate",
                (std::to_string(ticks.num) + "/" + std::to_string(ticks.den)).c_str(), 0);
    // The stamps say when each picture comes: on the encoder's ticks, with pictures
    // dropped and the last one held, so never at a rate fixed in advance.
    av_dict_set(&timing, "fixed_frame_rate_flag", "0", 0);
    AVBSFContext* context = nullptr;
    const bool added = add_filter(list, "dump_extra", in_band, failure) &&
                       add_filter(list, "h264_metadata", timing, failure);
    const int error = added ? av_bsf_list_finalize(&list, &context) : 0;
    av_bsf_list_free(&list);
    if (!added) return false;
    if (error < 0) return step_failed(failure, "joining the bitstream filters", error);
    filter.reset(context);
    const int described = avcodec_parameters_from_context(context->par_in, encoder);
    if (described < 0)
        return step_failed(failure, "describing the stream to the bitstream filters", described);
    context->time_base_in = encoder->time_base;
    const int opened = av_bsf_init(context);
    if (opened < 0) return step_failed(failure, "opening the bitstream filters", opened);
    return true;
}

}  // namespace

bool decide_declared_rate(declared_rate& rate, const AVCodecContext* encoder,
                          const video_ticks_in_flight& flight, std::string& failure) {
    rate.decided = true;
    const AVRational chosen = rate_of_first_pictures(encoder, flight);
    rate.rate = chosen;

    if (av_cmp_q(chosen, av_inv_q(encoder->time_base)) == 0) return true;
    return open_filter(rate.filter, encoder, chosen, failure);
}

AVRational rate_declared(const declared_rate& rate, const AVCodecContext* encoder) {
    return rate.decided ? rate.rate : encoder->framerate;
}

}  // namespace lumarin
