// The writer's state over its life: its creation, and what each child a
// process forks gets of it. The invariants, each kept by the function named:
// - Creation: the state is published once and never changes. Each first
//   print maps a page of its own; the first CAS publishes it and the others
//   unmap theirs (find_or_create_state). It takes no allocator and no lock,
//   and runs with every signal blocked, so no handler of the creating thread
//   can wait on it. Only a thread whose own mapping fails waits: for the page
//   another creator of the same process is still making (counted under this
//   process's pid, so a child forked mid-creation waits for nobody); with
//   none in flight and none published, it dies.
// - Last words: the first fatal error claims them (claim_last_words), in
//   the page, which a child gets cleared or reset, and then by a CAS on this
//   process's pid in ordinary memory, which also orders the claims made
//   without a page; a child's inherited claim is under its parent's pid.
// - Children where the kernel clears the page (MADV_WIPEONFORK, probed at
//   creation by advise_clearing_in_children): a child of any kind, fork(),
//   _Fork(), a raw fork or clone system call without CLONE_VM, gets it all
//   zero, a free lock, an empty buffer and no claim on the last words,
//   without any code of ours running in it. The fork handlers only create
//   the state in a process that forks before its first line, and start a
//   child of fork() with no creator and no claim made without a page.
// - Children where the kernel copies it (before Linux 4.14; qemu-user, which
//   ignores the advice and reports success): the thread inside fork() notes
//   itself and its pid (before_fork); in the child, the child handler frees
//   a hold that is not its own thread's and empties the buffer
//   (reset_inherited), or the forking thread does so at its first print in
//   the child, should a host's child handler print first
//   (reset_if_printing_in_own_child). Children made without handlers are
//   then sound unless a parent thread was inside a print or a fork() at that
//   moment: its hold is copied, and nothing can tell it from a hold of one of
//   the child's own threads.
// - fork() waits for nobody: the fork handlers take no lock.
// - No rule looks at anything else a child inherits from an arbitrary moment
//   of its parent: no count of forks in progress, and no pid but the one the
//   forking thread itself noted on entering fork(); the creators word and
//   the claim made without a page count only under the reader's own pid, so
//   a child takes its parent's for its own only where their pids are equal.
// The protocol is modelled in writer_protocol.pml and checked for every
// interleaving; a change to these rules changes the model in the same commit.
#include "stdout_writer.h"

#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "errno_kept.h"
#include "last_words.h"

namespace kiv::ipc {
namespace {

// About 125 us of pauses on current x86. Paired against sleeping at once, 2
// and 8 printing threads finish in 0.62-0.75 and 0.80-0.83 of the time (two
// runs); pinned to one CPU the spin makes no difference, as the holder cannot
// run while a waiter spins.
constexpr int kSpins = 4000;

// The main thread's CPUs stand for the process's: a host that pins each worker
// to a CPU of its own still has holders running beside a spinning waiter.
int spins_for_this_process() noexcept {
  cpu_set_t cpus;
  if (::sched_getaffinity(::getpid(), sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? kSpins : 0;
}

constexpr int kSpinsUnknown = -1;
std::atomic<int> spins_found{kSpinsUnknown};  // a forked child keeps its parent's count

// Asks the kernel to clear the page in every child, and says whether it will.
// The advice must be taken for the page and refused for a shared mapping,
// which it never applies to: qemu-user accepts every advice and acts on none,
// so its success alone proves nothing.
bool advise_clearing_in_children(void* page) noexcept {
#ifdef MADV_WIPEONFORK
  if (::madvise(page, sizeof(WriterState), MADV_WIPEONFORK) != 0) return false;
  void* shared = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return false;  // unknown: the fork handlers act
  const bool refused = ::madvise(shared, 1, MADV_WIPEONFORK) != 0;
  ::munmap(shared, 1);
  return refused;
#else
  static_cast<void>(page);
  return false;
#endif
}

// A fresh state in a page of its own, or null. The advice comes before the
// page's first write: a page written first gets an anon_vma of its own and
// never merges with its neighbours, so a host that loads and unloads the
// library keeps one mapping per cycle until mmap fails for good.
WriterState* map_state() noexcept {
  void* page = ::mmap(nullptr, sizeof(WriterState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  const bool cleared = advise_clearing_in_children(page);
  auto* state = new (page) WriterState{};
  state->copied_into_children = !cleared;
  state->direct_calls.store(detail::c_library_calls_found(), std::memory_order_relaxed);
  return state;
}

// Blocks every signal for a scope: no handler runs on this thread inside it.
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

// The threads of this process now making a page, so that one whose own
// mapping fails knows whether a page may still come. One 32-bit word, also
// the futex its waiters sleep on:
//
//    bit  31                              10 9              0
//        +----------------------------------+----------------+
//        | pid of the process they belong to| creators       |
//        +----------------------------------+----------------+
//
// A child inherits the word as its parent left it, with the parent's pid (or
// none): a word under another pid counts no creator. Pids fit in 22 bits
// (the kernel's limit, PID_MAX_LIMIT, is 2^22); a full count makes further
// first prints wait instead of mapping.
std::atomic<std::uint32_t> creators{0};

constexpr unsigned kCreatorBits = 10;
constexpr std::uint32_t kCreatorMask = (std::uint32_t{1} << kCreatorBits) - 1;

std::uint32_t creators_tag(pid_t pid) noexcept {
  return static_cast<std::uint32_t>(pid) << kCreatorBits;
}

std::uint32_t creators_in(std::uint32_t word, pid_t pid) noexcept {
  return (word & ~kCreatorMask) == creators_tag(pid) ? word & kCreatorMask : 0;
}

int* creators_futex() noexcept {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(int), "the word is the futex");
  return reinterpret_cast<int*>(&creators);
}

// Counts this thread in; false when the count is full, and it maps nothing.
bool enter_creation(pid_t pid) noexcept {
  std::uint32_t seen = creators.load(std::memory_order_relaxed);
  for (;;) {
    const std::uint32_t count = creators_in(seen, pid);
    if (count == kCreatorMask) return false;
    if (creators.compare_exchange_weak(seen, creators_tag(pid) | (count + 1), std::memory_order_relaxed)) return true;
  }
}

// Release: whoever reads the count this leaves also sees the page this thread
// published. Wakes every waiter, once per creator.
void leave_creation(pid_t pid) noexcept {
  std::uint32_t seen = creators.load(std::memory_order_relaxed);
  while (creators_in(seen, pid) != 0) {
    if (creators.compare_exchange_weak(seen, seen - 1, std::memory_order_release, std::memory_order_relaxed)) {
      ::syscall(SYS_futex, creators_futex(), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
      return;
    }
  }
}

// No page of this thread's own: uses the one another creator of this process
// publishes, or null once none is in flight. A creator that took the last
// room counted itself in before mapping, and the kernel orders the two
// mappings, so a failed mapping sees every creator whose page made it fail.
// The futex is no cancellation point: a cancel cannot leave a count behind.
WriterState* wait_for_other_creators(pid_t pid) noexcept {
  for (;;) {
    if (WriterState* state = detail::published_state.load(std::memory_order_acquire)) return state;
    const std::uint32_t seen = creators.load(std::memory_order_acquire);  // pairs with leave_creation's release
    if (creators_in(seen, pid) == 0) return detail::published_state.load(std::memory_order_acquire);
    ::syscall(SYS_futex, creators_futex(), FUTEX_WAIT_PRIVATE, static_cast<int>(seen), nullptr, nullptr, 0);
  }
}

// Without a page the claim is ordinary memory, which a child inherits: it
// counts only under this process's pid. The claimer's identity is trusted
// only beside its own pid, written after it, so an identity a child inherits
// never passes for one of its own threads'.
std::atomic<pid_t> claimed_by_pid{0};
std::atomic<std::uintptr_t> claimer{0};
std::atomic<pid_t> claimer_pid{0};

LastWords claim_without_page(std::uintptr_t self) noexcept {
  const pid_t pid = ::getpid();  // a sandbox's failure is the same in every call
  pid_t seen = claimed_by_pid.load(std::memory_order_acquire);
  while (seen != pid) {
    if (claimed_by_pid.compare_exchange_weak(seen, pid, std::memory_order_acq_rel, std::memory_order_acquire)) {
      claimer.store(self, std::memory_order_relaxed);
      claimer_pid.store(pid, std::memory_order_release);  // pairs with the acquire below, on another thread
      return LastWords::speak;
    }
  }
  // Acquire pairs with the claimer's release of its pid above: its identity is then the one it stored.
  if (claimer_pid.load(std::memory_order_acquire) == pid && claimer.load(std::memory_order_relaxed) == self)
    return LastWords::again_here;
  return LastWords::another_speaks;
}

// Where children get a copy of the page, the thread inside fork() notes
// itself, for its child's reset; where the kernel clears it, the handlers
// have nothing to do.
void before_fork() noexcept {
  const ErrnoKept kept;
  WriterState* state = detail::find_or_create_state();  // so no creation races the fork unnoted
  if (state == nullptr || !state->copied_into_children) return;
  state->forking_pid.store(::getpid(), std::memory_order_relaxed);
  state->forking_thread.store(current_thread(), std::memory_order_relaxed);
}

void after_fork_in_parent() noexcept {
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state == nullptr || state->forking_thread.load(std::memory_order_relaxed) != current_thread()) return;
  state->forking_thread.store(0, std::memory_order_relaxed);
}

// The child has one thread, this one, unless a host child handler that ran
// first started more: any other hold is a parent thread's. A hold of this
// thread's own is a print that a signal handler's fork interrupted, and it
// finishes that print. The buffer and the claim go before the hold, and the
// note of the forking thread last: a signal handler that prints on this
// thread meanwhile then finds the copy still noted, and resets it itself.
void reset_inherited(WriterState& state) noexcept {
  // A parent's, if it was dying: the child's own, whoever holds the lock (a
  // dying thread blocks every signal, so no handler of its forks).
  state.dying_thread.store(0, std::memory_order_relaxed);
  if (!state.lock.held_by_this_thread()) {
    state.line.size = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);  // in this order, as a handler here sees it
    state.lock.forget_holder();
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  state.forking_thread.store(0, std::memory_order_relaxed);
}

// A child of fork() also starts with no creator and no claim made without a
// page: its pid tells those apart, except where it equals its parent's.
void after_fork_in_child() noexcept {
  creators.store(0, std::memory_order_relaxed);
  claimed_by_pid.store(0, std::memory_order_relaxed);
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state != nullptr && state->copied_into_children) reset_inherited(*state);
}

// Registered at load, not with the first line: pthread_atfork takes a lock
// of the C library's, which a signal handler's first print, or a child made
// without fork handlers, may find held for ever. The C library drops the
// handlers when this object is unloaded; should registration fail, only a
// child forked in the middle of a line where the kernel keeps the page can block.
[[gnu::constructor]] void register_fork_handlers() noexcept {
  static_cast<void>(::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child));
}

}  // namespace

namespace detail {

std::atomic<WriterState*> published_state{nullptr};

// Racing first contentions each store what they found, the same but where the
// main thread's CPUs change meanwhile.
int contended_spins() noexcept {
  int spins = spins_found.load(std::memory_order_relaxed);
  if (spins == kSpinsUnknown) {
    spins = spins_for_this_process();
    spins_found.store(spins, std::memory_order_relaxed);
  }
  return spins;
}

// The pid tells the two processes apart: it is this thread's own, noted a
// moment ago, not one inherited from an arbitrary moment. A sandbox that
// fails getpid fails it in both, and nothing is reset.
void reset_if_printing_in_own_child(WriterState& state) noexcept {
  if (state.forking_thread.load(std::memory_order_relaxed) != current_thread()) return;
  if (::getpid() == state.forking_pid.load(std::memory_order_relaxed)) return;  // the parent: the holder lives
  reset_inherited(state);
}

// Looks again now and then: a host that moves fd 1 elsewhere with dup2 while
// a print waits leaves poll(2) waiting on the file fd 1 was, which may never
// have room again, while the file fd 1 is now has room at once.
constexpr int kRecheckMilliseconds = 1000;

int wait_stdout_writable() noexcept {
  pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, kRecheckMilliseconds) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;  // also on POLLERR or POLLHUP, and after the recheck: the next write(2) tells
}

// Only after EAGAIN, so its two calls to change the cancellation state cost nothing that shows.
int wait_stdout_writable_uncancelled() noexcept {
  const ErrnoKept kept;
  const CancellationDisabled disabled;
  return wait_stdout_writable();
}

// Only system calls: no allocator and no lock; a wait only where this
// thread's own mapping failed and another's is in flight.
WriterState* find_or_create_state() noexcept {
  if (WriterState* state = published_state.load(std::memory_order_acquire)) return state;
  const SignalsBlocked blocked;
  const pid_t pid = ::getpid();
  if (enter_creation(pid)) {
    if (WriterState* mine = map_state()) {
      WriterState* published = nullptr;
      // Release pairs with the acquire in writer_state() (stdout_writer.h): a
      // reader of the pointer sees the page's fields as this thread set them.
      if (!published_state.compare_exchange_strong(published, mine, std::memory_order_acq_rel,
                                                   std::memory_order_acquire))
        ::munmap(mine, sizeof(WriterState));  // no other thread has seen it
    }
    leave_creation(pid);
  }
  return wait_for_other_creators(pid);
}

WriterState& find_or_create_state_or_die() noexcept {
  WriterState* state = find_or_create_state();
  if (state == nullptr) die_allocation_failed(kLineBufferCapacity);
  return *state;
}

}  // namespace detail

// A claim held by another thread is one of this process's: the page is
// cleared or reset in every child, and without a page the claim counts only
// under this process's pid. Its abort() ends the wait.
// A page may be mapped after a claim made without one (memory came back), so
// the page's winner also takes the claim without a page, and gives way to
// one made there meanwhile: one word orders every claim of the process.
LastWords claim_last_words() noexcept {
  const std::uintptr_t self = current_thread();
  WriterState* state = detail::find_or_create_state();
  if (state == nullptr || claimed_by_pid.load(std::memory_order_acquire) == ::getpid()) return claim_without_page(self);
  std::uintptr_t first = 0;
  if (!state->dying_thread.compare_exchange_strong(first, self, std::memory_order_acq_rel))
    return first == self ? LastWords::again_here : LastWords::another_speaks;
  return claim_without_page(self);
}

template class LineWriter<detail::StdoutOutput>;
template class LineWriter<detail::DirectOutput>;

}  // namespace kiv::ipc
