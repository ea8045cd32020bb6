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

#include "diagnostics.h"
#include "direct_calls.h"
#include "errno_kept.h"
#include "futex_lock.h"
#include "line_writer.h"
#include "output.h"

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
//
// Where each field is: the holder of a line reads and writes the lock word
// and the buffer's count, and the bytes when the buffer must hold the line,
// so those start the page, on the one cache line that each new holder takes
// from the last (behind the fork fields, the buffer started at byte 40 and a
// usual line crossed into a second cache line). A waiter writes only the
// lock word. What forks, creation and the last words use comes after the
// buffer, where no holder's store reaches it.
struct WriterState {
  FutexLock lock;   // who may touch `line`; the page's first word
  LineBuffer line;  // the unfinished line; only the lock's holder reads or writes it
  // Set at creation, read by every print, written again only in a child that got the page cleared.
  std::atomic<bool> direct_calls;  // fd 1's write(2) is made as a system call, not through the C library's wrapper
  bool copied_into_children;  // set once at creation: the kernel copies this page into children rather than clear it
  std::atomic<std::uintptr_t> dying_thread;  // the thread writing this process's diagnostic, else 0
  // Where the page is copied: the thread now inside fork(), else 0, and the
  // pid of its process then, so that thread knows when it prints in its child.
  std::atomic<std::uintptr_t> forking_thread;
  std::atomic<pid_t> forking_pid;
};

namespace detail {

int wait_stdout_writable() noexcept;

// Waits for room as the C library's poll does, with cancellation disabled
// for as long as it waits: the one cancellation point of a direct line.
int wait_stdout_writable_uncancelled() noexcept;

// fd 1 as the line writer's output through the C library's write(2): what
// an interposer (a sanitizer, an LD_PRELOAD tool) sees, and a cancellation
// point, so the caller disables cancellation for the line. A direct call into
// the C library, not one through a pointer: 5 (send) and 7 (recv)
// instructions fewer, 0.95-0.97 of the wall time per line (-O3,
// bench/compare_objects, paired).
struct StdoutOutput {
  Written write(const void* bytes, std::size_t count) const noexcept {
    const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    return {0, errno};
  }
  int wait_writable() const noexcept { return wait_stdout_writable(); }
};
using StdoutWriter = LineWriter<StdoutOutput>;

// fd 1 through system calls of its own (direct_calls.h), where write and poll
// are the C library's: the line has no cancellation point, so the caller
// leaves the cancellation state alone.
struct DirectOutput {
  Written write(const void* bytes, std::size_t count) const noexcept { return write_stdout_directly(bytes, count); }
  int wait_writable() const noexcept { return wait_stdout_writable_uncancelled(); }
};

extern std::atomic<WriterState*> published_state;

// The state, created if there is none yet; null only when it cannot be mapped.
WriterState* find_or_create_state() noexcept;
WriterState& find_or_create_state_or_die() noexcept;

// Pauses before sleeping on a held lock; found at the first contention: 0 where they cannot help.
int contended_spins() noexcept;

// A failed print ends the process with cancellation disabled, also on the
// direct path, so that no pending cancel ends the thread on the way to the
// diagnostic (which disables it only once the message is made).
[[noreturn]] inline void die_uncancelled(WriteError error) noexcept {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  die_printing_failed(error);
}

// The diagnostics are written after the lock is released.
[[noreturn]] inline void unlock_and_die(WriterState& state, WriteError error) noexcept {
  state.lock.unlock();
  die_uncancelled(error);
}

// In a child that got a copy of the page, before the library's child handler
// ran (a host's own child handler that prints, registered before it): the
// hold is a parent thread's, and the forking thread resets the copy itself.
void reset_if_printing_in_own_child(WriterState& state) noexcept;

// Whether this print makes its system calls itself. A child that got the
// page cleared finds the field 0, and notes again what was found at load.
inline bool makes_direct_calls(WriterState& state) noexcept {
  if (state.direct_calls.load(std::memory_order_relaxed)) return true;
  if (!c_library_calls_found()) return false;
  state.direct_calls.store(true, std::memory_order_relaxed);
  return true;
}

// The pieces below are taken by value: by reference, every call site would
// store its pieces in memory, even for the usual line: 62-90 instructions more (-O3, -O2, callgrind).

// A signal handler interrupted this thread's own print: its line is written
// from the buffer it was built in before the lock, or built there by the
// same rules, leaving the interrupted print's buffer and count untouched; it
// ends before that print resumes. Out of line: inlined, its writer on
// `built` was made ahead of every print, 2 instructions (-O3, callgrind).
template <typename Output, typename... Pieces>
[[gnu::noinline]] void print_apart(LineBuffer& built, Pieces... pieces) noexcept {
  if (const WriteError error = LineWriter<Output>(built, {}).print_built_here(pieces...)) die_uncancelled(error);
}

// Another thread holds the lock: wait for it, then print as usual.
template <typename Output, typename... Pieces>
void print_after_holder(WriterState& state, LineBuffer& built, Pieces... pieces) noexcept {
  const ErrnoKept kept;  // the futex, getpid and sched_getaffinity may fail on the way
  if (state.copied_into_children) reset_if_printing_in_own_child(state);
  state.lock.lock_contended(contended_spins());
  if (const WriteError error = LineWriter<Output>::print_built(state.line, built, {}, pieces...))
    unlock_and_die(state, error);
  state.lock.unlock();
}

// The line, built before the lock, under it; only its write(2) calls are
// made with the lock held.
template <typename Output, typename... Pieces>
[[gnu::always_inline]] inline void print_built_line(WriterState& state, LineBuffer& built,
                                                    const Pieces&... pieces) noexcept {
  if (state.lock.try_lock()) {
    if (const WriteError error = LineWriter<Output>::print_built(state.line, built, {}, pieces...))
      unlock_and_die(state, error);
    state.lock.unlock();
  } else if (state.lock.held_by_this_thread()) {
    print_apart<Output>(built, pieces...);
  } else {
    print_after_holder<Output>(state, built, pieces...);
  }
}

}  // namespace detail

extern template class LineWriter<detail::StdoutOutput>;
extern template class LineWriter<detail::DirectOutput>;

// The writer's state in this loaded copy of the library, created on first
// use; afterwards one atomic load.
inline WriterState& writer_state() noexcept {
  // Acquire pairs with the publishing CAS's release in find_or_create_state()
  // (stdout_writer.cpp): the page's fields are seen as its creator set them.
  WriterState* state = detail::published_state.load(std::memory_order_acquire);
  if (state != nullptr) return *state;
  const ErrnoKept kept;  // mmap and madvise may fail on the way
  return detail::find_or_create_state_or_die();
}

// Prints one line. Output failure writes a diagnostic and aborts, still
// uncancellable; closed output is discarded. Inlined into each entry point,
// where its pieces are constants: as a call, 123-151 instructions more at -O2, recv's 140 at -O3 (callgrind).
// The usual line is built on the caller's stack before the lock, so a hold
// lasts little more than its write(2).
//
// errno is the caller's: through the C library, write(2) and poll may set it,
// so it is kept for the whole line; the direct path sets it nowhere but where
// it is kept (creation, waiting for the lock or for room, a wake-up, syscall(2)),
// so the usual line pays nothing for it: 13 instructions (-O3, callgrind).
template <typename... Pieces>
[[gnu::always_inline]] inline void print_to_stdout(const Pieces&... pieces) noexcept {
  WriterState& state = writer_state();
  LineBuffer built;  // only its first `size` bytes are ever read
  built.size = detail::StdoutWriter::build_usual_line(built.bytes, pieces...);
  if (detail::makes_direct_calls(state)) {
    detail::print_built_line<detail::DirectOutput>(state, built, pieces...);
  } else {
    const ErrnoKept kept;
    const CancellationDisabled disabled;
    detail::print_built_line<detail::StdoutOutput>(state, built, pieces...);
  }
}

}  // namespace kiv::ipc
