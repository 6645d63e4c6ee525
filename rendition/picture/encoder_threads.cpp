#include "rendition/picture/encoder_threads.h"

#include <algorithm>

namespace lumarin {

namespace {

// x264's own rule for its frame threads (X264_THREADS_AUTO): one and a half a CPU it
// counts, at most one for every two rows of macroblocks, and never more than its
// X264_THREAD_MAX.
constexpr int x264_most_threads = 128;

int x264_automatic_threads(int cores, int height) {
    const int rows = (height + 15) / 16;
    const int threads = std::min(std::max(cores, 1) * 3 / 2, std::max(1, rows / 2));
    return std::clamp(threads, 1, x264_most_threads);
}

}  // namespace

int video_encoder_threads(const machine_share& share, int height) {
    // Left to x264 its frame threads stay what they always were, and so do the bytes.
    if (share.cores >= share.affinity_cores) return 0;
    return x264_automatic_threads(share.cores, height);
}

}  // namespace lumarin
