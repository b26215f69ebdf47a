/*
 * Checks that a chosen run of calls faults on the thread that asked for it while another thread
 * stays unaffected, and that injecting restarts the count.
 */
#include "push/library_faults.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace push {
namespace {

std::vector<bool> next_calls(int n) {
    std::vector<bool> faults;
    for (int i = 0; i < n; ++i) {
        faults.push_back(library_fault());
    }
    return faults;
}

TEST(LibraryFaults, FailsTheChosenRunOfCallsOnThisThreadOnly) {
    clear_library_faults();
    EXPECT_EQ(next_calls(3), (std::vector<bool>{false, false, false}));
    EXPECT_EQ(library_calls(), 3u);
    inject_library_faults(2, 2);
    EXPECT_EQ(library_calls(), 0u);
    bool other_thread_faulted = true;
    // The temporary thread is joined at once, so its result is written before the next line reads
    // it. Its two calls advance its own counter, leaving calls 2 and 3 here still to fault.
    std::thread([&] { other_thread_faulted = library_fault() || library_fault(); }).join();
    EXPECT_FALSE(other_thread_faulted);
    EXPECT_EQ(next_calls(5), (std::vector<bool>{false, true, true, false, false}));
    clear_library_faults();
    EXPECT_EQ(next_calls(2), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace push
