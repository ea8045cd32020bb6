#include "futex_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <bit>
#include <cstdint>

namespace kiv::ipc {
namespace {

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

// No spin first: a hold lasts one write(2), which may block on a full pipe,
// and spinning measured no gain over sleeping at once.
void FutexLock::lock_contended() noexcept {
  const std::uintptr_t self = current_thread();
  std::uintptr_t seen = word_.load(std::memory_order_relaxed);
  // Mark the waiters, sleep until the word changes, and take a free lock
  // still marked, as other sleepers may remain.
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

void FutexLock::wake_one() noexcept {
  ::syscall(SYS_futex, futex_half(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace kiv::ipc
