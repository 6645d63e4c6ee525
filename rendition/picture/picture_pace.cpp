#include "rendition/picture/picture_pace.h"

#include <algorithm>

namespace lumarin {

namespace {

// The first tick of the grid of `spacing` from `origin` that is not before `tick`.
int64_t grid_at_or_after(int64_t origin, int64_t spacing, int64_t tick) {
    const int64_t steps = (tick - origin + spacing - 1) / spacing;
    return origin + std::max<int64_t>(steps, 0) * spacing;
}

}  // namespace

bool on_key_grid(const picture_pace& pace, int64_t tick) {
    return pace.first && tick > *pace.first && (tick - *pace.first) % pace.key_interval == 0;
}

int64_t next_shown_again(const picture_pace& pace, int64_t after) {
    const int64_t tick = after + 1;
    if (tick - pace.still_from < still_after_ticks) return tick;
    const int64_t from = std::max(tick, pace.still_from + still_after_ticks);
    const int64_t first = *pace.first;
    const int64_t cut = grid_at_or_after(first, pace.cut_interval, from);
    int64_t next = grid_at_or_after(first, still_spacing_ticks, from);
    // The pictures that lead up to the next cut, and the one after the last.
    next = std::min(next, std::max(from, cut - pace.lead_in));
    if (cut - pace.cut_interval + 1 >= from) next = std::min(next, cut - pace.cut_interval + 1);
    return next;
}

int64_t input_spacing(const picture_pace& pace) {
    if (pace.recent.size() < 2) return 0;
    return (pace.recent.back() - pace.recent.front()) /
           static_cast<int64_t>(pace.recent.size() - 1);
}

namespace {

bool encoders_own_key(const picture_pace& pace) {
    return !pace.first || pace.since_key + 1 >= pace.key_interval;
}

bool key_on_grid(const picture_pace& pace, int64_t tick, bool from_input) {
    if (!on_key_grid(pace, tick)) return false;
    const bool still = !from_input && tick - pace.still_from >= still_after_ticks;
    if (!still) return true;
    const int64_t cut = grid_at_or_after(*pace.first, pace.cut_interval, tick);
    if (cut == tick) return true;
    // Left out only where the encoder's own count would not make a key before the
    // cut anyway, as it does early in a still, after the pictures of every tick.
    int64_t given = pace.since_key + 1;
    for (int64_t t = next_shown_again(pace, tick); t < cut; t = next_shown_again(pace, t))
        ++given;
    return given >= pace.key_interval;
}

}  // namespace

bool key_picture(const picture_pace& pace, int64_t tick, bool from_input) {
    return encoders_own_key(pace) || key_on_grid(pace, tick, from_input);
}

bool forced_key(const picture_pace& pace, int64_t tick, bool from_input) {
    return !encoders_own_key(pace) && key_on_grid(pace, tick, from_input);
}

void picture_given(picture_pace& pace, int64_t tick, bool from_input) {
    if (key_picture(pace, tick, from_input)) {
        if (!pace.first) pace.first = tick;
        pace.since_key = 0;
    } else {
        ++pace.since_key;
    }
    if (!from_input) return;
    // The mean of the last four spacings: one odd step does not make the stream's pace.
    constexpr size_t remembered = 5;
    pace.still_from = tick;
    pace.recent.push_back(tick);
    if (pace.recent.size() > remembered) pace.recent.pop_front();
}

}  // namespace lumarin
