#include "futex_lock.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <bit>
#include <cerrno>
#include <cstdint>

namespace kiv::ipc {
namespace {

// The futex is the word's low 32 bits: the first half of a 64-bit word only
// where the low byte comes first.
constexpr bool kLowHalfFirst = sizeof(std::uintptr_t) == 4 || std::endian::native == std::endian::little;

int* futex_half(std::atomic<std::uintptr_t>& word) noexcept {
  return reinterpret_cast<int*>(&word) + (kLowHalfFirst ? 0 : 1);
}

int low_half(std::uintptr_t value) noexcept {
  return static_cast<int>(static_cast<std::uint32_t>(value));
}

// Tells the core that this is a wait loop: it yields to a sibling hardware
// thread and spares the pipeline flush when the lock word changes. Without it,
// 2 printing threads took 1.48 / 1.37 times as long, 4 took 1.06 / 1.07 (x86-64,
// -O3 / -O2, bench/compare_objects --threads, paired; yield is unmeasured).
// The other release architectures (32-bit Arm, ppc64el, s390x, riscv64,
// mips64el) spin without a hint: unmeasured there, and armel's ARMv5 and
// s390x have none to give.
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

void FutexLock::lock_contended(int spins) noexcept {
  const std::uintptr_t self = current_thread();
  std::uintptr_t seen = word_.load(std::memory_order_relaxed);
  // A hold lasts about one write(2): spinning a little often sees it end and
  // saves the sleep and the wake-up, unless someone already sleeps.
  for (int spin = 0; spin < spins && (seen & kWaiters) == 0; ++spin) {
    if (seen == kFree) {
      if (word_.compare_exchange_weak(seen, self, std::memory_order_acquire, std::memory_order_relaxed)) return;
      continue;
    }
    spin_pause();
    seen = word_.load(std::memory_order_relaxed);
  }
  // Set W, sleep until the word changes, and take a free lock with W set,
  // as other sleepers may remain.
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

// errno is the caller's: an unlock sets it nowhere.
void FutexLock::wake_one() noexcept {
  const int callers = errno;
  ::syscall(SYS_futex, futex_half(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  errno = callers;
}

}  // namespace kiv::ipc
