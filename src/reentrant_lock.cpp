#include "reentrant_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kiv::ipc {
namespace {

constexpr int kSpins = 4000;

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
