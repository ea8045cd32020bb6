#include "reentrant_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv::ipc {
namespace {

// About 125 us of pauses on current x86: on 2 to 8 threads as many lines
// pass as with a sleeping mutex or more, and a waiter still sleeps in the end.
constexpr int kSpins = 4000;

// Tells the core that this is a wait loop: it yields to a sibling hardware
// thread and spares the pipeline flush when the lock word changes.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

int* futex_word(std::atomic<int>& state) noexcept {
  return reinterpret_cast<int*>(&state);
}

}  // namespace

void ReentrantLock::lock_contended(int seen) noexcept {
  // A line is held for about one write(2): a short spin often sees it freed
  // and saves the sleep and the wake-up.
  for (int spin = 0; spin < kSpins && seen != kContended; ++spin) {
    if (seen == kFree) {
      if (state_.compare_exchange_weak(seen, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    spin_pause();
    seen = state_.load(std::memory_order_relaxed);
  }
  // Mark the lock contended so the holder wakes us, then sleep until it is free.
  if (seen != kContended) seen = state_.exchange(kContended, std::memory_order_acquire);
  while (seen != kFree) {
    ::syscall(SYS_futex, futex_word(state_), FUTEX_WAIT_PRIVATE, kContended, nullptr, nullptr, 0);
    seen = state_.exchange(kContended, std::memory_order_acquire);
  }
}

void ReentrantLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_word(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kiv::ipc
