/*
 * Holds decoded pictures back until nothing still inside the decoder shows before them.
 * given_to_decoder notes each start, and came_out_in_order strikes it off and says whether the
 * picture may pass. One that may not goes to wait_for_earlier, and next_in_order hands the waiting
 * ones out, one a call.
 */
#include "rendition/picture/picture_order.h"

#include <algorithm>
#include <climits>

#include "rendition/step_failure.h"

extern "C" {
#include <libavutil/avutil.h>
}

namespace lumarin {

namespace {

int64_t start_of(const AVFrame* picture) {
    return picture->pts != AV_NOPTS_VALUE ? picture->pts : picture->best_effort_timestamp;
}

// Starts are kept in the order given, not sorted, hence the scan; INT64_MAX lets any start pass
// when the decoder holds none.
int64_t earliest_in_decoder(const picture_order& order) {
    if (order.in_decoder.empty()) return INT64_MAX;
    return *std::ranges::min_element(order.in_decoder);
}

bool shows_before_everything_in_decoder(const picture_order& order, int64_t start) {
    return start == AV_NOPTS_VALUE || start <= earliest_in_decoder(order);
}

}  // namespace

void given_to_decoder(picture_order& order, int64_t start) {
    if (start == AV_NOPTS_VALUE) return;
    order.in_decoder.push_back(start);
    if (order.in_decoder.size() > most_in_decoder) order.in_decoder.pop_front();
}

bool came_out_in_order(picture_order& order, int64_t start) {
    auto& given = order.in_decoder;
    // Strikes off one entry only, so pictures sharing a start are counted singly.
    if (const auto it = std::ranges::find(given, start); it != given.end()) given.erase(it);
    return order.waiting.empty() && shows_before_everything_in_decoder(order, start);
}

bool wait_for_earlier(picture_order& order, AVFrame* decoded, std::string& failure) {
    frame_holder kept(av_frame_alloc());
    if (!kept) return out_of_memory(failure, "allocating a picture kept for its turn");
    av_frame_move_ref(kept.get(), decoded);
    const int64_t start = start_of(kept.get());
    // Equal starts keep the order they came out in.
    const auto place = std::ranges::upper_bound(order.waiting, start, {}, [](const frame_holder& f) {
        return start_of(f.get());
    });
    order.waiting.insert(place, std::move(kept));
    return true;
}

bool next_in_order(picture_order& order, AVFrame* decoded, bool everything) {
    if (order.waiting.empty()) return false;
    const int64_t start = start_of(order.waiting.front().get());
    const bool overdue = order.waiting.size() > most_waiting;
    if (!everything && !overdue && !shows_before_everything_in_decoder(order, start))
        return false;
    // What the decoder was given before this picture and still holds will not come.
    if (overdue) std::erase_if(order.in_decoder, [&](int64_t given) { return given < start; });
    av_frame_move_ref(decoded, order.waiting.front().get());
    order.waiting.erase(order.waiting.begin());
    return true;
}

int64_t earliest_in_order(const picture_order& order) {
    int64_t earliest = earliest_in_decoder(order);
    // `waiting` is sorted by start, so its front is enough.
    if (!order.waiting.empty()) earliest = std::min(earliest, start_of(order.waiting.front().get()));
    return earliest;
}

// Both lists go together: a start left over from before a flush would hold back later pictures.
void clear_order(picture_order& order) {
    order.in_decoder.clear();
    order.waiting.clear();
}

}  // namespace lumarin
