// The calling thread's identity, as the lock and the last words record it.
#pragma once

#include <pthread.h>
#include <cstdint>

#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define KIV_IPC_HAS_THREAD_POINTER 1
#endif
#endif

namespace kiv::ipc {

// Unique among the process's live threads, and aligned, so bit 0 is zero.
inline std::uintptr_t current_thread() noexcept {
#if KIV_IPC_HAS_THREAD_POINTER
  return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());  // costs no call
#else
  return static_cast<std::uintptr_t>(pthread_self());
#endif
}

}  // namespace kiv::ipc
