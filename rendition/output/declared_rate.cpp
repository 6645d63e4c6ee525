#include "rendition/output/declared_rate.h"

#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace lumarin {

bool open_declared_rate(bitstream_filter_holder& filter, const AVCodecContext* encoder,
                        std::string& failure) {
    const AVRational rate = encoder->framerate;
    if (av_cmp_q(rate, av_inv_q(encoder->time_base)) == 0) return true;
    const AVBitStreamFilter* metadata = av_bsf_get_by_name("h264_metadata");
    if (!metadata)
        return step_failed(failure, "declaring the picture rate",
                           "the h264_metadata bitstream filter is not built in");
    AVBSFContext* context = nullptr;
    int error = av_bsf_alloc(metadata, &context);
    if (error < 0) return step_failed(failure, "allocating the h264_metadata filter", error);
    filter.reset(context);
    error = avcodec_parameters_from_context(context->par_in, encoder);
    if (error < 0) return step_failed(failure, "describing the stream to h264_metadata", error);
    context->time_base_in = encoder->time_base;
    // H.264 counts a frame as two ticks of its timing clock, one per field.
    av_opt_set_q(context->priv_data, "tick_rate", av_mul_q(rate, AVRational{2, 1}), 0);
    // The stamps say when each picture comes: on the encoder's ticks, with pictures
    // dropped and the last one held, so never at a rate fixed in advance.
    av_opt_set_int(context->priv_data, "fixed_frame_rate_flag", 0, 0);
    error = av_bsf_init(context);
    if (error < 0) return step_failed(failure, "opening the h264_metadata filter", error);
    return true;
}

}  // namespace lumarin
