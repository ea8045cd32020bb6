// The writer's lock: the three-state futex mutex (free, held, held with
// waiters) with the holder's identity in place of "held", so one word says
// who holds it and whether anyone sleeps, and all zero bits is free.
#pragma once

#include <atomic>
#include <cstdint>

#include "thread_identity.h"

namespace kiv::ipc {

// Not recursive: the holder's own take fails, by design. A signal handler
// that prints on the holder's thread asks held_by_this_thread() and writes
// its line apart instead, leaving the interrupted hold alone.
class FutexLock {
 public:
  // One compare-and-swap: true when the lock was free and is now this
  // thread's; false when anyone holds it, this thread included.
  [[nodiscard]] bool try_lock() noexcept {
    std::uintptr_t seen = kFree;
    return word_.compare_exchange_strong(seen, current_thread(), std::memory_order_acquire, std::memory_order_relaxed);
  }

  // Waits for another thread's hold to end, then takes the lock: first up to
  // `spins` pauses (only worth it while the holder runs on another CPU), then asleep.
  void lock_contended(int spins) noexcept;

  void unlock() noexcept {
    if ((word_.exchange(kFree, std::memory_order_release) & kWaiters) != 0) wake_one();
  }

  [[nodiscard]] bool held_by_this_thread() const noexcept {
    return (word_.load(std::memory_order_relaxed) & ~kWaiters) == current_thread();
  }

  // Frees the lock whoever holds it: only for a forked child that got a copy
  // of it, while its one thread is the only user and the holder, if any, a
  // parent thread it does not have.
  void forget_holder() noexcept { word_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kWaiters = 1;  // bit 0 of a thread identity is zero

  void wake_one() noexcept;

  std::atomic<std::uintptr_t> word_{kFree};  // kFree, or the holder's identity | kWaiters
};

}  // namespace kiv::ipc
