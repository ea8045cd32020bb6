// A lock the holding thread may take again; waiters sleep on a futex.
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

class ReentrantLock {
 public:
  void lock() noexcept {
    const std::uintptr_t self = current_thread();
    // Only this thread can have stored its own identity, so relaxed suffices.
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return;
    }
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_contended(expected);
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
  }

  // Takes the lock only if no other thread holds it.
  bool try_lock() noexcept {
    const std::uintptr_t self = current_thread();
    if (owner_.load(std::memory_order_relaxed) == self) {
      ++depth_;
      return true;
    }
    int expected = kFree;
    if (!state_.compare_exchange_strong(expected, kLocked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return false;
    }
    owner_.store(self, std::memory_order_relaxed);
    depth_ = 1;
    return true;
  }

  void unlock() noexcept {
    if (--depth_ != 0) return;
    owner_.store(0, std::memory_order_relaxed);
    if (state_.exchange(kFree, std::memory_order_release) == kContended) wake_one();
  }

  // Frees the lock whoever holds it: for a forked child, where the holder
  // does not exist, and the child's one thread is the only user.
  void forget_holder() noexcept {
    depth_ = 0;
    owner_.store(0, std::memory_order_relaxed);
    state_.store(kFree, std::memory_order_relaxed);
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kLocked = 1;
  static constexpr int kContended = 2;  // locked, and someone may be asleep

  // The thread pointer is unique among live threads and costs no call.
  static std::uintptr_t current_thread() noexcept {
#if KIV_IPC_HAS_THREAD_POINTER
    return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer());
#else
    return static_cast<std::uintptr_t>(pthread_self());
#endif
  }

  void lock_contended(int seen) noexcept;
  void wake_one() noexcept;

  std::atomic<int> state_{kFree};
  std::atomic<std::uintptr_t> owner_{0};
  std::uint32_t depth_ = 0;
};

}  // namespace kiv::ipc
