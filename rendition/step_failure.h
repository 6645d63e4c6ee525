#pragma once

#include <string>
#include <string_view>

namespace lumarin {

// Steps answer true (go on) or false (end the rendition). These helpers keep that
// shape while leaving the reason behind for the caller: each records
// "step: reason" into `failure` and gives false, so a step ends with
// `return step_failed(...)`.

// The reason is FFmpeg's own text for `error_code`.
bool step_failed(std::string& failure, std::string_view step, int error_code);

// For failures that have no FFmpeg error code (an allocation that gave nothing,
// a filter that is not built in).
bool step_failed(std::string& failure, std::string_view step, std::string_view reason);

// An allocation call gave nothing back.
bool out_of_memory(std::string& failure, std::string_view step);

// FFmpeg's text for an error code, as av_strerror gives it.
std::string error_text(int error_code);

}  // namespace lumarin
