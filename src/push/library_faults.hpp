#pragma once
// A seam for fault-injection tests of the code that calls the cryptography library: every
// library call of that code asks library_fault() first (or right after) and treats a true
// answer as the call's failure. Nothing is injected unless a test asks, so the production
// cost is one thread-local counter a call.
//
// Injections are per thread: a test fails the calls of its own thread only.

#include <cstddef>

namespace push {

// Whether the caller is to treat this library call as failed; counts the call.
bool library_fault();

// From now on on this thread: the calls numbered `first` (1 is the next call) up to
// `first + count - 1` fail; the count of calls starts again from zero.
void inject_library_faults(std::size_t first, std::size_t count);

// Ends any injection on this thread and starts the count again from zero.
void clear_library_faults();

// The library calls counted on this thread since the last inject or clear.
std::size_t library_calls();

}  // namespace push
