// fd 1's system calls made by the library itself where the C library's write
// and poll are the ones its calls reach: a line then has no cancellation
// point, and needs no change of cancellation state around it.
#pragma once

#include <atomic>
#include <cstddef>

#include "output.h"

namespace kiv::ipc::detail {

// Set when the library is loaded (direct_calls.cpp), never changed after.
extern std::atomic<bool> c_library_calls_at_load;

// Whether this object's write and poll are the C library's own, as found at
// load: false where either is interposed (a sanitizer, an LD_PRELOAD tool, a
// host's own definition), where that cannot be told, and in the static archive.
inline bool c_library_calls_found() noexcept {
  return c_library_calls_at_load.load(std::memory_order_relaxed);
}

// write(2) on fd 1 as a system call: no cancellation point. Out of line: the
// same inlined into the entry point lost the gain of the holder's cache line
// at 8-16 threads (bench/compare_objects --threads).
Written write_stdout_directly(const void* bytes, std::size_t count) noexcept;

}  // namespace kiv::ipc::detail
