// The process's writer on fd 1, and its policy: created once on first use,
// locked per line, never cancelled inside a line, a print inside a print (a
// signal handler's) written apart, a forked child given a free lock and an
// empty buffer, and fatal when output fails.
#pragma once

#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "descriptor.h"
#include "diagnostics.h"
#include "errno_kept.h"
#include "futex_lock.h"
#include "line_writer.h"

namespace kiv::ipc {

// Disables cancellation of the caller's thread for a line, with the lock held:
// a cancel then acts at the thread's next cancellation point after the call.
class CancellationDisabled {
 public:
  CancellationDisabled() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationDisabled() { ::pthread_setcancelstate(previous_, nullptr); }  // glibc and musl take a null old state
  CancellationDisabled(const CancellationDisabled&) = delete;
  CancellationDisabled& operator=(const CancellationDisabled&) = delete;

 private:
  int previous_;
};

// Everything a forked child must not inherit, in one page of its own, so that
// all zero bits is a sound start: a free lock, an empty buffer, no claim and
// no note. How each child gets it so is the fork rules' concern (stdout_writer.cpp).
struct WriterState {
  FutexLock lock;                            // who may touch `line`
  std::atomic<std::uintptr_t> dying_thread;  // the thread writing this process's diagnostic, else 0
  // Where the page is copied: the thread now inside fork(), else 0, and the
  // pid of its process then, so that thread knows when it prints in its child.
  std::atomic<std::uintptr_t> forking_thread;
  std::atomic<pid_t> forking_pid;
  bool kept_in_children;  // set once at creation: the kernel copies this page into children rather than clear it
  LineBuffer line;        // the unfinished line; only the lock's holder reads or writes it
};

namespace detail {

int wait_stdout_writable() noexcept;

// fd 1 as the line writer's output: write(2) is a direct call into the C
// library, not one through a pointer: 5 (send) and 7 (recv) instructions
// fewer, 0.95-0.97 of the wall time per line (-O3, bench/compare_objects, paired).
struct StdoutOutput {
  Written write(const void* bytes, std::size_t count) const noexcept {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    return {0, errno};
  }
  int wait_writable() const noexcept { return wait_stdout_writable(); }
};
using StdoutWriter = LineWriter<StdoutOutput>;

extern std::atomic<WriterState*> published_state;

// The state, created if there is none yet; null only when it cannot be mapped.
WriterState* find_or_create_state() noexcept;
WriterState& create_writer_state() noexcept;

// Pauses before sleeping on a held lock; found at the first contention: 0 where they cannot help.
int contended_spins() noexcept;

// The diagnostics are written after the lock is released.
[[noreturn]] inline void unlock_and_die(WriterState& state, WriteError error) noexcept {
  state.lock.unlock();
  die_printing_failed(error);
}

// In a child that got a copy of the page, before the library's child handler
// ran (a host's own child handler that prints, registered before it): the
// hold is a parent thread's, and the forking thread resets the copy itself.
void reset_if_printing_in_own_child(WriterState& state) noexcept;

// The pieces below are taken by value: by reference, every call site would
// store its pieces in memory, even for the usual line: 62-90 instructions more (-O3, -O2, callgrind).

// A signal handler interrupted this thread's own print: its line is built in
// a buffer of its own and handed to fd 1 by the same rules, leaving the
// interrupted print's buffer and count untouched; it ends before that print resumes.
template <typename... Pieces>
void print_apart(Pieces... pieces) noexcept {
  LineBuffer apart;
  apart.size = 0;
  if (const WriteError error = StdoutWriter(apart, {}).print_each(pieces...)) die_printing_failed(error);
}

// Another thread holds the lock: wait for it, then print as usual.
template <typename... Pieces>
void print_after_holder(WriterState& state, Pieces... pieces) noexcept {
  if (state.kept_in_children) reset_if_printing_in_own_child(state);
  state.lock.lock_contended(contended_spins());
  if (const WriteError error = StdoutWriter(state.line, {}).print_each(pieces...)) unlock_and_die(state, error);
  state.lock.unlock();
}

}  // namespace detail

extern template class LineWriter<detail::StdoutOutput>;

// The writer's state in this loaded copy of the library, created on first
// use; afterwards one atomic load.
inline WriterState& writer_state() noexcept {
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  return detail::create_writer_state();
}

// Prints one line. Output failure writes a diagnostic and aborts, still
// uncancellable; closed output is discarded. Inlined into each entry point,
// where its pieces are constants: as a call, 123-151 instructions more at -O2, recv's 140 at -O3 (callgrind).
template <typename... Pieces>
[[gnu::always_inline]] inline void print_to_stdout(const Pieces&... pieces) noexcept {
  const ErrnoKept kept;  // write(2), poll, the futex and the creation may each fail on the way
  WriterState& state = writer_state();
  const CancellationDisabled disabled;
  if (state.lock.try_lock()) {
    if (const WriteError error = detail::StdoutWriter(state.line, {}).print_each(pieces...))
      detail::unlock_and_die(state, error);
    state.lock.unlock();
  } else if (state.lock.held_by_this_thread()) {
    detail::print_apart(pieces...);
  } else {
    detail::print_after_holder(state, pieces...);
  }
}

}  // namespace kiv::ipc
