#include "ladder/hls_encoder.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "ladder/input_file.h"
#include "ladder/master_playlist.h"
#include "ladder/output_path.h"
#include "ladder/probe_input.h"
#include "ladder/quiet_library_log.h"
#include "ladder/rendition_workers.h"
#include "ladder/rung_tables.h"
#include "ladder/staging_folder.h"
#include "ladder/usable_cores.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace lumarin {
namespace {

bool already_planned(const std::vector<variant_info>& variants, const std::string& name) {
    return std::ranges::any_of(variants, [&](const variant_info& v) { return v.name == name; });
}

// The renditions that completed, in planning order, and one line per failure.
struct ladder_result {
    std::vector<variant_info> completed;
    std::vector<std::string> failures;
};

// The rungs to make, in order: known names, each once.
std::vector<variant_info> plan_ladder(const std::vector<std::string>& resolution,
                                      const std::vector<int32_t>& bitrate, video_size probed) {
    std::vector<variant_info> variants;
    for (size_t i = 0; i < resolution.size(); ++i) {
        // A repeated name would make a second rendition write the same files.
        if (already_planned(variants, resolution[i])) continue;
        std::optional<variant_info> variant = plan_rung(resolution[i], bitrate[i], probed);
        if (variant) variants.push_back(*variant);
    }
    return variants;
}

// Each completed rendition replaces its old files; a failed one, or one that cannot
// be moved, leaves them as they were.
ladder_result place_renditions(const std::vector<variant_info>& variants,
                               const rendition_workers& workers, const staging_folder& staging,
                               const std::string& directory) {
    ladder_result result;
    for (size_t i = 0; i < variants.size(); ++i) {
        const rendition_outcome& outcome = *workers[i].outcome;
        const std::string& name = variants[i].name;
        std::string failure = outcome.completed ? move_into_place(staging, directory, name)
                                                : outcome.failure;
        if (failure.empty()) {
            result.completed.push_back(variants[i]);
        } else {
            discard_staged(staging, name);
            result.failures.push_back(name + ": " + failure);
        }
    }
    return result;
}

std::string failure_message(const ladder_result& result, size_t planned) {
    std::string message = std::to_string(result.failures.size()) + " of " +
                          std::to_string(planned) + " renditions failed";
    for (const std::string& failure : result.failures) message += "\n  " + failure;
    return message;
}

}  // namespace

void hls_encoder(std::string input, std::string output, std::vector<std::string> resolution,
                 std::vector<int32_t> bitrate, std::string key) {
    quiet_library_log quiet;
    check_input_file(input);
    const video_size probed = probe_input(input);
    check_output_path(output);
    fill_bitrates(resolution, bitrate);
    const std::vector<variant_info> variants = plan_ladder(resolution, bitrate, probed);
    check_output_names(output, variants);

    const std::string directory = output_directory(output);
    const staging_folder staging = open_staging(directory);
    // A container's CPU limit is a quota, not fewer cores in the affinity mask; read
    // once, so that every rung sizes itself for the same machine.
    const int affinity_cores = av_cpu_count();
    const machine_share share{usable_cores(affinity_cores, cgroup_cpu_quota()), affinity_cores,
                              static_cast<int>(variants.size())};
    rendition_workers workers;
    for (const variant_info& variant : variants) {
        start_rendition_worker(workers, input, staging.path + variant.name + ".m3u8",
                               variant.width, variant.height, variant.bandwidth, key, share);
    }
    join_rendition_workers(workers);

    const ladder_result result = place_renditions(variants, workers, staging, directory);
    // With nothing completed an old master stays as it was rather than lose its entries.
    if (variants.empty() || !result.completed.empty()) {
        write_master_playlist(output, result.completed, staging.path);
    }
    if (!result.failures.empty()) throw std::runtime_error(failure_message(result, variants.size()));
}

}  // namespace lumarin
