/*
 * Works on positions alone and touches neither the FIFO nor the line.
 */
#include "rendition/sound/sound_join.h"

#include <algorithm>

namespace lumarin {

sound_join join_sound(int64_t line, int64_t head, int64_t held) {
    if (head >= line) return {0, head - line, true};
    const int64_t drop = std::min(line - head, held);
    return {drop, 0, head + drop == line};
}

}  // namespace lumarin
