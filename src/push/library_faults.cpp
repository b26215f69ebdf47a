/*
 * Numbers the calls made on the current thread and reports a fault for those inside one chosen
 * run, keeping the count and the run in one thread-local record.
 */
#include "push/library_faults.hpp"

namespace push {

namespace {

struct Injection {
    std::size_t calls = 0;
    std::size_t first = 0;  // 0: none
    std::size_t count = 0;
};

thread_local Injection injection;

}  // namespace

bool library_fault() {
    const std::size_t number = ++injection.calls;
    // Subtracting avoids the overflow that first + count could cause: with first 2 and count 2,
    // call 3 gives 1 < 2 and faults, call 4 gives 2 and passes.
    return injection.first != 0 && number >= injection.first && number - injection.first < injection.count;
}

void inject_library_faults(std::size_t first, std::size_t count) { injection = Injection{0, first, count}; }

void clear_library_faults() { injection = Injection{}; }

std::size_t library_calls() { return injection.calls; }

}  // namespace push
