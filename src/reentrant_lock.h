// The writer's lock: one word holding the owner's identity and a waiter bit,
// so there is no moment where the lock is held and its owner unknown.
// Waiters spin a little, then sleep on a futex.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>

#if defined(__has_builtin)
#if __has_builtin(__builtin_thread_pointer)
#define KIV_IPC_HAS_THREAD_POINTER 1
#endif
#endif

namespace kiv::ipc {

// Reentrant because a signal handler may print while its own thread is inside
// a print: the handler sees held_by_this_thread() and neither takes nor
// releases the lock, which stays the interrupted holder's; no count is shared.
class ReentrantLock {
 public:
  // The usual case, one compare-and-swap: true when the lock was free and is
  // now this thread's; false when anyone holds it, this thread included.
  [[nodiscard, gnu::always_inline]] bool try_lock() noexcept {
    std::uintptr_t seen = kFree;
    return word_.compare_exchange_strong(seen, current_thread(), std::memory_order_acquire, std::memory_order_relaxed);
  }

  // The same while the process has one thread: no other thread can take the
  // word, so plain stores mark it, for a signal handler on this thread to see.
  [[nodiscard, gnu::always_inline]] bool try_lock_alone() noexcept {
    if (word_.load(std::memory_order_relaxed) != kFree) [[unlikely]]
      return false;
    word_.store(current_thread(), std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);  // held before the protected work begins
    return true;
  }

  bool held_by_this_thread() const noexcept {
    return (word_.load(std::memory_order_relaxed) & ~kWaiters) == current_thread();
  }

  // Waits for another thread's hold to end, then takes the lock.
  void lock_contended() noexcept { wait_and_take(current_thread()); }

  // Releases a hold taken by try_lock(), try_lock_alone() or lock_contended().
  [[gnu::always_inline]] void unlock(bool alone) noexcept {
    if (alone) {
      std::atomic_signal_fence(std::memory_order_seq_cst);  // the protected work ends first
      word_.store(kFree, std::memory_order_relaxed);
    } else if ((word_.exchange(kFree, std::memory_order_release) & kWaiters) != 0) {
      wake_one();
    }
  }

  // Frees the lock whoever holds it: for a forked child, where the holder
  // does not exist, and the child's one thread is the only user.
  void forget_holder() noexcept { word_.store(kFree, std::memory_order_relaxed); }

 private:
  static constexpr std::uintptr_t kFree = 0;
  static constexpr std::uintptr_t kWaiters = 1;  // thread identities are aligned: bit 0 is free

  // The thread pointer is unique among live threads and costs no call.
  static std::uintptr_t current_thread() noexcept {
#if KIV_IPC_HAS_THREAD_POINTER
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
  }

  void wait_and_take(std::uintptr_t self) noexcept;
  void wake_one() noexcept;

  std::atomic<std::uintptr_t> word_{kFree};  // kFree, or the holder's identity | kWaiters
};

}  // namespace kiv::ipc
