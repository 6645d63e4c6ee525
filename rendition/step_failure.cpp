/*
 * Each kind of failure ends in the overload that takes text, which replaces whatever the failure
 * string held and gives false.
 */
#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/error.h>
}

namespace lumarin {

std::string error_text(int error_code) {
    // av_strerror writes a generic text for codes it does not know, so its result needs no check.
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error_code, text, sizeof text);
    return text;
}

bool step_failed(std::string& failure, std::string_view step, std::string_view reason) {
    failure.assign(step);
    failure += ": ";
    failure += reason;
    return false;
}

bool step_failed(std::string& failure, std::string_view step, int error_code) {
    return step_failed(failure, step, error_text(error_code));
}

bool out_of_memory(std::string& failure, std::string_view step) {
    return step_failed(failure, step, "out of memory");
}

}  // namespace lumarin
