// The writer's lock: a futex mutex in one word that says who holds it and
// whether anyone sleeps on it.
//
// The word, a std::uintptr_t; all zero bits is free:
//
//    bit  width-1                                       1   0
//        +--------------------------------------------+---+
//        | holder: current_thread() of the holding     | W |
//        | thread, or 0 when free (identities are even)|   |
//        +--------------------------------------------+---+
//
//   0              free
//   holder         held, nobody asleep: unlock() makes no system call
//   holder | W     held, and a waiter may be asleep: unlock() wakes one
//
// The futex is the word's 32 low bits, which hold W (futex_lock.cpp finds
// them in either byte order). A waiter sleeps only while those bits still
// read as it left them, W set; whoever holds the lock while W is set wakes
// one waiter when it unlocks, so no sleeper is missed, whatever the high bits.
//
// Memory orders, each for one reason:
// - Taking the lock (either CAS that stores a holder) is acquire, releasing it
//   is release: the line buffer's bytes and count pass from holder to holder.
// - A failed CAS, the loads that decide whether to try one, and the CAS that
//   sets W are relaxed: they read or publish no data. Setting W needs only
//   its atomicity: unlock()'s exchange reads the latest value of the word, so
//   it either finds W set (and wakes) or comes first (and the waiter's CAS or
//   its futex compare sees the word changed, so it does not sleep).
// - held_by_this_thread() is relaxed: only this thread makes the word its
//   own or stops it being so, and a thread always sees its own stores.
// - forget_holder() is relaxed: it runs only in a forked child's reset, whose
//   one thread is then the lock's only user (a host child handler that starts
//   printing threads before it is a documented limit).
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
  // One CAS: true when the lock was free and is now this thread's; false
  // when anyone holds it, this thread included.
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
  static constexpr std::uintptr_t kWaiters = 1;  // W

  void wake_one() noexcept;

  std::atomic<std::uintptr_t> word_{kFree};
};

}  // namespace kiv::ipc
