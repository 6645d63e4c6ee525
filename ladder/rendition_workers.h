#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ladder/joining_thread.h"
#include "rendition/transcode_rendition.h"

namespace lumarin {

// One rendition's thread and the outcome that only that thread writes. The
// outcome lives on the heap so that it never moves while the thread writes it;
// the driver reads it only after the join. The thread comes after the outcome,
// so that it is joined before the outcome it writes is freed.
struct rendition_worker {
    std::unique_ptr<rendition_outcome> outcome;
    joining_thread thread;
};

using rendition_workers = std::vector<rendition_worker>;

// Starts one thread that transcodes a rendition from its own copies of the
// arguments, `share` being what the whole call may keep busy. Raises
// std::system_error ("thread constructor failed") when the thread cannot be created;
// `workers` is then as it was.
void start_rendition_worker(rendition_workers& workers, const std::string& input,
                            const std::string& playlist, int width, int height,
                            int video_bit_rate, const std::string& key_info,
                            const machine_share& share);

// Waits for every worker, in start order.
void join_rendition_workers(rendition_workers& workers);

}  // namespace lumarin
