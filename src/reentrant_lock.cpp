#include "reentrant_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <bit>
#include <cstdint>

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

// A futex is 32 bits: waiters sleep on the word's low half, which holds the
// waiter bit. A sleeper whose low half still matches finds the bit set, so
// whoever holds the lock then will wake it.
constexpr bool kLowHalfFirst = sizeof(std::uintptr_t) == 4 || std::endian::native == std::endian::little;

int* futex_half(std::atomic<std::uintptr_t>& word) noexcept {
  return reinterpret_cast<int*>(&word) + (kLowHalfFirst ? 0 : 1);
}

int low_half(std::uintptr_t value) noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

}  // namespace

void ReentrantLock::wait_and_take(std::uintptr_t self) noexcept {
  // A line is held for about one write(2): a short spin often sees it freed
  // and saves the sleep and the wake-up.
  std::uintptr_t seen = word_.load(std::memory_order_relaxed);
  for (int spin = 0; spin < kSpins && (seen & kWaiters) == 0; ++spin) {
    if (seen == kFree) {
      if (word_.compare_exchange_weak(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    spin_pause();
    seen = word_.load(std::memory_order_relaxed);
  }
  // The three-state futex mutex (free, held, held with waiters), with the
  // holder in the same word: mark the waiters, sleep until the word changes,
  // and take a free lock still marked, as other sleepers may remain.
  for (;;) {
    if (seen == kFree) {
      if (word_.compare_exchange_weak(seen, self | kWaiters, std::memory_order_acquire, std::memory_order_relaxed))
        return;
      continue;
    }
    if ((seen & kWaiters) == 0 &&
        !word_.compare_exchange_weak(seen, seen | kWaiters, std::memory_order_relaxed, std::memory_order_relaxed)) {
      continue;
    }
    ::syscall(SYS_futex, futex_half(word_), FUTEX_WAIT_PRIVATE, low_half(seen | kWaiters), nullptr, nullptr, 0);
    seen = word_.load(std::memory_order_relaxed);
  }
}

void ReentrantLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_half(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kiv::ipc
