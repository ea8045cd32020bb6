// The calling thread's identity, as the lock and the last words record it.
#pragma once

#include <pthread.h>
#include <cstdint>

// 1 when this target's compiler emits __builtin_thread_pointer, as the build's
// compile test (cmake/thread_pointer.cmake) finds; GCC's __has_builtin says yes
// even where the back end rejects it (powerpc64le), so it cannot decide this.
#ifndef KIV_IPC_THREAD_POINTER
#define KIV_IPC_THREAD_POINTER 0  // a build without the test gets the call, right everywhere
#endif

namespace kiv::ipc {

// Unique among the process's live threads, never 0, and even (bit 0 is free
// for the lock's W): the thread pointer and glibc's pthread_t both point into
// the thread's aligned control block, at a fixed even offset.
// The thread pointer against pthread_self(), a call into the C library: 4 fewer
// instructions a call, 1.4% (callgrind, send at -O3 and at -O2), too little to
// show in paired wall time (0.999, bench/compare_objects).
inline std::uintptr_t current_thread() noexcept {
#if KIV_IPC_THREAD_POINTER
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());  // a register read; a call on armel
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

}  // namespace kiv::ipc
