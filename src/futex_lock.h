// The writer's lock: the three-state futex mutex (free, held, held with
// waiters) with the holder's identity in place of "held", so one word says
// who holds it, whether anyone sleeps and whether the hold is a fork's, and
// all zero bits is free:
//
//   bits  N-1 .. 2     1                 0
//        [ holder  |  held for a fork  |  waiters ]
//
// A thread identity is a multiple of 4, so the two low bits are free.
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

  // Marks this thread's hold as a fork's, which its fork handlers then release.
  void mark_held_for_fork() noexcept { word_.fetch_or(kHeldForFork, std::memory_order_relaxed); }

  void unlock() noexcept {
    if ((word_.exchange(kFree, std::memory_order_release) & kWaiters) != 0) wake_one();
  }

  [[nodiscard]] bool held_by_this_thread() const noexcept {
    return (word_.load(std::memory_order_relaxed) & kHolder) == current_thread();
  }

  [[nodiscard]] bool held_for_fork_by_this_thread() const noexcept {
    const std::uintptr_t word = word_.load(std::memory_order_relaxed);
    return (word & kHeldForFork) != 0 && (word & kHolder) == current_thread();
  }

 private:
  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kWaiters = 1;
  static constexpr std::uintptr_t kHeldForFork = 2;
  static constexpr std::uintptr_t kHolder = ~(kWaiters | kHeldForFork);

  void wake_one() noexcept;

  std::atomic<std::uintptr_t> word_{kFree};
};

}  // namespace kiv::ipc
