#pragma once

#include <thread>
#include <utility>

namespace lumarin {

// A thread that is joined when its holder goes, so that no path out of the
// code that started it leaves it running: destroying a joinable std::thread
// ends the process.
struct joining_thread {
    std::thread thread;

    joining_thread() = default;
    explicit joining_thread(std::thread started) noexcept : thread(std::move(started)) {}
    joining_thread(joining_thread&&) noexcept = default;
    // The thread held before is waited for, not dropped.
    joining_thread& operator=(joining_thread&& other) noexcept {
        if (this != &other) {
            join();
            thread = std::move(other.thread);
        }
        return *this;
    }
    ~joining_thread() { join(); }

    void join() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace lumarin
