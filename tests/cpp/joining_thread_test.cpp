/*
 * Checks that a joining_thread waits for the thread it holds, both when an exception unwinds its
 * scope and when another thread is moved over it. The threads set an atomic flag after 50 ms, so a
 * flag found true straight afterwards shows that the wait took place.
 */
#include "ladder/joining_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace lumarin {
namespace {

using namespace std::chrono_literals;

// A thread that is still at work when its holder goes, and marks when it ends.
std::thread late_marker(std::atomic<bool>& ended) {
    return std::thread([&ended] {
        std::this_thread::sleep_for(50ms);
        ended = true;
    });
}

TEST(joining_thread, an_exception_leaving_the_scope_waits_for_the_threads) {
    // Declared outside the try block, so the flags outlive both holders and the handler can still
    // read them.
    std::atomic<bool> first{false}, second{false};
    try {
        joining_thread a(late_marker(first));
        joining_thread b(late_marker(second));
        throw std::runtime_error("the next thread cannot start");
    } catch (const std::runtime_error&) {
        EXPECT_TRUE(first);
        EXPECT_TRUE(second);
    }
}

TEST(joining_thread, a_thread_moved_over_is_waited_for_and_the_moved_one_kept) {
    std::atomic<bool> replaced{false}, moved{false};
    joining_thread held(late_marker(replaced));
    joining_thread other(late_marker(moved));
    // The target still holds a running thread here. A plain std::thread would call std::terminate
    // on this assignment, so the holder has to join first.
    held = std::move(other);
    EXPECT_TRUE(replaced);
    EXPECT_FALSE(other.thread.joinable());
    ASSERT_TRUE(held.thread.joinable());
    held.join();
    EXPECT_TRUE(moved);
    EXPECT_FALSE(held.thread.joinable());
}

}  // namespace
}  // namespace lumarin
