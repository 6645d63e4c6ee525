#include "ladder/rendition_workers.h"

#include <pthread.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace lumarin {
namespace {

// "lumarin:1080p", as `top -H` or /proc/PID/task/*/comm show it: the threads x264
// starts take their creator's name, so every rendition's own CPU time can be told
// apart from the others'. The kernel keeps 15 bytes of a name.
void name_this_thread(const std::string& playlist) {
    const std::string name =
        ("lumarin:" + std::filesystem::path(playlist).stem().string()).substr(0, 15);
#if defined(__APPLE__)
    pthread_setname_np(name.c_str());
#elif defined(__linux__)
    pthread_setname_np(pthread_self(), name.c_str());
#endif
}

// Nothing may leave a worker thread: an escaping exception would end the
// process. What goes wrong becomes the rendition's failure instead.
void run_worker(rendition_outcome& outcome, std::string input, std::string playlist, int width,
                int height, int video_bit_rate, std::string key_info, machine_share share) {
    try {
        name_this_thread(playlist);
        outcome = transcode_rendition(std::move(input), std::move(playlist), width, height,
                                      video_bit_rate, std::move(key_info), share);
    } catch (const std::bad_alloc&) {
        outcome = {false, "out of memory"};
    } catch (const std::exception& error) {
        outcome = {false, error.what()};
    } catch (...) {
        outcome = {false, "unknown error"};
    }
}

}  // namespace

void start_rendition_worker(rendition_workers& workers, const std::string& input,
                            const std::string& playlist, int width, int height,
                            int video_bit_rate, const std::string& key_info,
                            const machine_share& share) {
    auto outcome = std::make_unique<rendition_outcome>();
    workers.reserve(workers.size() + 1);  // so that appending after the thread starts cannot fail
    joining_thread thread;
    try {
        thread = joining_thread(std::thread(run_worker, std::ref(*outcome), input, playlist,
                                            width, height, video_bit_rate, key_info, share));
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "thread constructor failed");
    }
    workers.push_back({std::move(outcome), std::move(thread)});
}

void join_rendition_workers(rendition_workers& workers) {
    for (rendition_worker& worker : workers) {
        worker.thread.join();
    }
}

}  // namespace lumarin
