// The process's writer on fd 1, and its policy: created once on first use,
// locked per line, never cancelled inside a line, a print inside a print (a
// signal handler's) written apart, a forked child given a free lock and an
// empty buffer, and fatal when output fails.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "descriptor.h"
#include "diagnostics.h"
#include "errno_kept.h"
#include "futex_lock.h"
#include "line_writer.h"

namespace kiv::ipc {

// Keeps the caller's thread from being cancelled inside a line, with the lock
// held: a cancel then waits for the thread's next cancellation point after the call.
class CancellationDeferred {
 public:
  CancellationDeferred() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationDeferred() { ::pthread_setcancelstate(previous_, nullptr); }  // glibc and musl take a null old state
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int previous_;
};

// Everything a forked child must not inherit: the lock, whose holder may be
// a parent thread the child does not have, that thread's partial line, and
// the claim on the last words. All zero bits is a free lock, an empty buffer
// and no claim, so the kernel clears it in every child of every kind (it lives
// in a page marked MADV_WIPEONFORK); where the kernel copies the page
// instead, the fork handlers reset a child of fork().
struct WriterState {
  FutexLock lock;
  std::atomic<std::uintptr_t> dying_thread;  // the thread writing this process's diagnostic, else 0
  // Where the page is copied: the thread now inside fork(), and the pid of
  // its process then, so that thread knows when it prints in its child.
  std::atomic<std::uintptr_t> forking_thread;
  std::atomic<pid_t> forking_pid;
  bool kept_in_children;  // the kernel copies this page into children rather than clear it
  LineBuffer line;
};

namespace detail {

Written write_stdout(void*, const void* bytes, std::size_t count) noexcept;
int wait_stdout_writable(void*) noexcept;
inline constexpr Descriptor kStdout = {write_stdout, wait_stdout_writable, nullptr};

extern std::atomic<WriterState*> published_state;
extern std::atomic<int> contended_spins;  // pauses before sleeping; 0 where they cannot help

// The state, created if there is none yet; null only when it cannot be mapped.
WriterState* find_or_create_state() noexcept;
WriterState& create_writer_state() noexcept;

// The diagnostics are written after the lock is released.
[[noreturn]] inline void unlock_and_die(WriterState& state, WriteError error) noexcept {
  state.lock.unlock();
  die_printing_failed(error);
}

// In a child that got a copy of the page, before the library's child handler
// ran (a host's own child handler that prints, registered before it): the
// hold is a parent thread's, and the forking thread resets the copy itself.
void reset_if_printing_in_own_child(WriterState& state) noexcept;

// The lock is held. By this thread: a signal handler interrupted its print,
// so this line is built in a buffer of its own and handed to fd 1 by the same
// rules, leaving the interrupted print's buffer and count untouched; it ends
// before that print resumes. By another thread: sleep until it is free.
// By value: by reference, every call site would store its pieces in memory,
// about 60 instructions more per line.
template <typename... Pieces>
void print_while_held(WriterState& state, Pieces... pieces) noexcept {
  if (state.lock.held_by_this_thread()) {
    LineBuffer apart;
    apart.size = 0;
    if (const WriteError error = LineWriter(apart, kStdout).print_each(pieces...)) die_printing_failed(error);
    return;
  }
  if (state.kept_in_children) reset_if_printing_in_own_child(state);
  state.lock.lock_contended(contended_spins.load(std::memory_order_relaxed));
  if (const WriteError error = LineWriter(state.line, kStdout).print_each(pieces...)) unlock_and_die(state, error);
  state.lock.unlock();
}

}  // namespace detail

// The writer's state in this loaded copy of the library, created on first
// use; afterwards one atomic load.
inline WriterState& writer_state() noexcept {
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  return detail::create_writer_state();
}

// Prints one line. Output failure writes a diagnostic and aborts, still
// uncancellable; closed output is discarded. Inlined into each entry point,
// where its pieces are constants: as a call, about 120 instructions more.
template <typename... Pieces>
[[gnu::always_inline]] inline void print_to_stdout(const Pieces&... pieces) noexcept {
  const ErrnoKept kept;  // write(2), poll, the futex and the creation may each fail on the way
  WriterState& state = writer_state();
  const CancellationDeferred deferred;
  if (state.lock.try_lock()) {
    if (const WriteError error = LineWriter(state.line, detail::kStdout).print_each(pieces...))
      detail::unlock_and_die(state, error);
    state.lock.unlock();
  } else {
    detail::print_while_held(state, pieces...);
  }
}

}  // namespace kiv::ipc
