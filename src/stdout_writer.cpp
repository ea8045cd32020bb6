// What a process shares with the children it forks, and the rules that keep
// every child's writer sound, whatever moment of its parent it was made at:
// - The writer's state lives in a page marked MADV_WIPEONFORK: a child of any
//   kind (fork(), _Fork(), a raw fork or clone system call without CLONE_VM)
//   gets it all zero, a free lock, an empty buffer and no claim on the last
//   words, without any code of ours running in it.
// - Where the kernel keeps the page instead (before Linux 4.14; qemu-user
//   ignores the advice and reports success), fork() is made sound by the fork
//   handlers: the prepare handler takes the lock and records itself in
//   `fork_holder`, so the child starts with the lock held by its one thread
//   and no partial line of another, and its child handler frees it. Children
//   made without handlers are then sound unless a parent thread was inside a
//   print at that moment: its hold is copied, and nothing can tell it from a
//   hold of one of the child's own threads.
// - No rule looks at anything else a child inherits from an arbitrary moment
//   of its parent: no pid, no count of forks in progress. Creation has no
//   claim a child could inherit (concurrent first prints each map a page and
//   the first to publish wins), and the last words' claim lives in the page.
// The protocol is modelled in writer_protocol.pml and checked for every
// interleaving; a change to these rules changes the model in the same commit.
#include "stdout_writer.h"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <new>

#include "errno_kept.h"

namespace kiv::ipc {
namespace {

// About 125 us of pauses on current x86. Paired against sleeping at once, 2
// and 8 printing threads finish in 0.62-0.75 and 0.80-0.83 of the time (two
// runs); pinned to one CPU the spin makes no difference, as the holder cannot
// run while a waiter spins.
constexpr int kSpins = 4000;

int spins_for_this_process() noexcept {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 0;
  return CPU_COUNT(&cpus) > 1 ? kSpins : 0;
}

// A fresh, all-zero state in a page of its own, or null.
WriterState* map_state() noexcept {
  void* page = ::mmap(nullptr, sizeof(WriterState), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
#ifdef MADV_WIPEONFORK
  ::madvise(page, sizeof(WriterState), MADV_WIPEONFORK);  // where it fails, the fork handlers act alone
#endif
  return new (page) WriterState{};
}

void before_fork() noexcept {
  const ErrnoKept kept;
  WriterState* state = detail::find_or_create_state();
  if (state == nullptr || state->lock.held_by_this_thread()) return;  // a handler's fork inside this thread's print
  if (!state->lock.try_lock()) state->lock.lock_contended(detail::contended_spins.load(std::memory_order_relaxed));
  state->fork_holder.store(current_thread(), std::memory_order_relaxed);
}

void after_fork_in_parent() noexcept {
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state == nullptr || state->fork_holder.load(std::memory_order_relaxed) != current_thread()) return;
  state->fork_holder.store(0, std::memory_order_relaxed);
  state->lock.unlock();
}

// Finds its own hold only where the kernel kept the page; in a wiped page
// there is nothing to undo, and a thread a host child handler started may
// already hold the free lock.
void after_fork_in_child() noexcept {
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state == nullptr || state->fork_holder.load(std::memory_order_relaxed) != current_thread()) return;
  state->line.size = 0;
  state->dying_thread.store(0, std::memory_order_relaxed);  // its parent's, if it was dying
  state->fork_holder.store(0, std::memory_order_relaxed);
  state->lock.unlock();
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
std::atomic<int> contended_spins{0};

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

// Only system calls, no allocator and no lock, so that a signal handler's
// first print cannot deadlock or corrupt the heap, and nobody waits: each
// first print maps a page, the first to be published is the state, and the
// others are unmapped.
WriterState* find_or_create_state() noexcept {
  if (WriterState* state = published_state.load(std::memory_order_acquire)) return state;
  WriterState* mine = map_state();
  if (mine == nullptr) return published_state.load(std::memory_order_acquire);
  WriterState* published = nullptr;
  if (published_state.compare_exchange_strong(published, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
    contended_spins.store(spins_for_this_process(), std::memory_order_relaxed);
    return mine;
  }
  ::munmap(mine, sizeof(WriterState));  // no other thread has seen it
  return published;
}

WriterState& create_writer_state() noexcept {
  WriterState* state = find_or_create_state();
  if (state == nullptr) die_allocation_failed(kLineBufferCapacity);
  return *state;
}

}  // namespace detail

}  // namespace kiv::ipc
