#include "stdout_writer.h"

#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <new>

namespace kiv::ipc {
namespace {

// Blocks every signal for a scope, so no handler runs on this thread inside it.
class SignalsBlocked {
 public:
  SignalsBlocked() noexcept {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous_);
  }
  ~SignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// The creation's claim, a futex word: unclaimed, the pid of the process one
// of whose threads is creating the state, or created. A child forked during
// a creation finds its parent's pid there, and creates the state itself.
constexpr std::uint32_t kUnclaimed = 0;
constexpr std::uint32_t kCreated = 0xFFFFFFFF;  // never a pid
std::atomic<std::uint32_t> creation{kUnclaimed};

// Where the kernel does not clear the state in a child (before Linux 4.14,
// or an emulator that ignores madvise), the fork handlers reset it instead.
std::atomic<int> forks_in_progress{0};
std::atomic<pid_t> state_pid{0};  // the process the state was last made or reset in

// About 125 us of pauses on current x86. Paired against sleeping at once, 2
// and 8 printing threads finish in 0.62-0.75 and 0.80-0.83 of the time (two
// runs); pinned to one CPU the spin makes no difference, as the holder cannot
// run while a waiter spins.
constexpr int kSpins = 4000;
int contended_spins = 0;

int spins_for_this_process() noexcept {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? kSpins : 0;
}

void reset(WriterState& state) noexcept {
  state.lock.forget_holder();
  state.line.size = 0;
}

void before_fork() noexcept {
  forks_in_progress.fetch_add(1, std::memory_order_relaxed);
}

void after_fork_in_parent() noexcept {
  forks_in_progress.fetch_sub(1, std::memory_order_relaxed);
}

void after_fork_in_child() noexcept {
  if (WriterState* state = detail::writer_state.load(std::memory_order_relaxed)) reset(*state);
  state_pid.store(::getpid(), std::memory_order_relaxed);
  forks_in_progress.store(0, std::memory_order_relaxed);
}

// Registered at load, not with the first line: pthread_atfork takes a lock
// of the C library's, which a signal handler's first print, or a child made
// without fork handlers, may find held for ever. The C library drops the
// handlers when this object is unloaded; should registration fail, only a
// child forked in the middle of a line where the kernel keeps the page can block.
[[gnu::constructor]] void register_fork_handlers() noexcept {
  static_cast<void>(::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child));
}

WriterState* new_state() noexcept {
  void* page = ::mmap(nullptr, sizeof(WriterState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) die_allocation_failed(kLineBufferCapacity);
#ifdef MADV_WIPEONFORK
  ::madvise(page, sizeof(WriterState), MADV_WIPEONFORK);  // a kernel without it leaves the fork handlers to act
#endif
  contended_spins = spins_for_this_process();
  return new (page) WriterState{};
}

void wait_while_claimed(std::uint32_t claim) noexcept {
  ::syscall(SYS_futex, &creation, FUTEX_WAIT_PRIVATE, claim, nullptr, nullptr, 0);
}

void wake_all_waiting() noexcept {
  ::syscall(SYS_futex, &creation, FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

}  // namespace

namespace detail {

std::atomic<WriterState*> writer_state{nullptr};

Written write_stdout(void*, const void* bytes, std::size_t count) noexcept {
  const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
  if (n >= 0) return {static_cast<std::size_t>(n), 0};
  return {0, errno};
}

int wait_stdout_writable(void*) noexcept {
  pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;  // also on POLLERR or POLLHUP: the next write(2) reports those
}

// Only system calls, no allocator and no lock another thread may hold, so
// that a signal handler's first print cannot deadlock or corrupt the heap.
// One thread creates; the process's other first prints sleep until it is done.
WriterState& create_writer_state() noexcept {
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (;;) {
    if (WriterState* state = writer_state.load(std::memory_order_acquire)) return *state;
    std::uint32_t claim = creation.load(std::memory_order_acquire);
    if (claim == self) {
      wait_while_claimed(claim);
      continue;
    }
    if (claim == kCreated) continue;  // the state is published: the next load sees it
    // Unclaimed, or claimed in a parent process: the creating thread is not here.
    const SignalsBlocked blocked;  // a handler on this thread would wait for its own creation
    if (!creation.compare_exchange_strong(claim, self, std::memory_order_acq_rel)) continue;
    WriterState* state = new_state();
    state_pid.store(static_cast<pid_t>(self), std::memory_order_relaxed);
    writer_state.store(state, std::memory_order_release);
    creation.store(kCreated, std::memory_order_release);
    wake_all_waiting();
    return *state;
  }
}

void take_contended(WriterState& state) noexcept {
  if (forks_in_progress.load(std::memory_order_relaxed) != 0) {
    const pid_t now = ::getpid();
    if (now != state_pid.load(std::memory_order_relaxed)) {  // not the parent, nor a child already reset
      reset(state);  // until its fork handlers have run, the child has this one thread
      state_pid.store(now, std::memory_order_relaxed);
    }
  }
  if (!state.lock.try_lock()) state.lock.lock_contended(contended_spins);
}

}  // namespace detail

}  // namespace kiv::ipc
