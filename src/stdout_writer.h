// The process's writer on fd 1, and its policy: one instance created on first
// use, reset in a forked child, locked per line (with plain stores while the
// process has one thread), never cancelled inside a line, a print inside a
// print (a signal handler's) written apart, and fatal when output fails.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <atomic>

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KIV_IPC_KNOWS_SINGLE_THREADED 1
#endif

#include "diagnostics.h"
#include "line_writer.h"
#include "reentrant_lock.h"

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

class StdoutWriter {
 public:
  explicit StdoutWriter(char* buffer) noexcept;

  // Prints one line. Output failure writes a diagnostic and aborts, still
  // uncancellable; closed output is discarded.
  template <typename... Pieces>
  [[gnu::always_inline]] void print(const Pieces&... pieces) noexcept {
    const CancellationDeferred deferred;
    if (try_take()) [[likely]] {
      const WriteError error = writer_.print_each(pieces...);
      if (error) [[unlikely]]
        unlock_and_die(error);
      release();
    } else {
      print_while_held(pieces...);
    }
  }

  // In a forked child: the lock's holder and the line in the buffer belong
  // to a parent thread that the child does not have.
  void reset_for_forked_child() noexcept;

 private:
  // Until the process starts a second thread no other thread can print, so
  // no atomic read-modify-write is needed, as the C library's own streams do.
  // The flag only ever turns false, and not while this thread is inside a
  // print, so reading it again at the release gives the same answer (and the
  // exchange would release a plain hold correctly anyway).
  [[gnu::always_inline]] static bool has_one_thread() noexcept {
#if KIV_IPC_KNOWS_SINGLE_THREADED
    return __libc_single_threaded != 0;
#else
    return false;
#endif
  }
  // Take and release the lock by that policy.
  [[gnu::always_inline]] bool try_take() noexcept {
    return has_one_thread() ? lock_.try_lock_alone() : lock_.try_lock();
  }
  [[gnu::always_inline]] void release() noexcept {
    lock_.unlock(has_one_thread());
  }

  // The lock is held. By this thread: a signal handler interrupted its print,
  // so this line is built in a buffer of its own and handed to fd 1 by the
  // same rules, leaving the interrupted print's buffer and count untouched; it
  // ends before that print resumes. By another thread: wait for it, once sure
  // that it is not a parent's thread this forked child does not have.
  // By value, so that the call site's pieces do not escape and stay constants.
  template <typename... Pieces>
  [[gnu::noinline, gnu::cold]] void print_while_held(Pieces... pieces) noexcept {
    WriteError error;
    if (lock_.held_by_this_thread()) {
      char buffer[kLineBufferCapacity];
      LineWriter apart(buffer, writer_.target());
      error = apart.print_each(pieces...);
    } else {
      adopt_if_forked();
      if (!try_take()) lock_.lock_contended();
      error = writer_.print_each(pieces...);
      release();
    }
    if (error) die_printing_failed(error);
  }

  // The diagnostics are written after the lock is released.
  [[noreturn, gnu::noinline, gnu::cold]] void unlock_and_die(WriteError error) noexcept {
    release();
    die_printing_failed(error);
  }

  // In a child forked while a parent thread printed, when a host's fork
  // handler prints before this library's own handler has run, the holder
  // never releases the lock: the lock and its partial line are dropped.
  [[gnu::noinline, gnu::cold]] void adopt_if_forked() noexcept;

  ReentrantLock lock_;  // first: the hot path then addresses it through the writer's own pointer
  LineWriter writer_;
  std::atomic<pid_t> process_;  // the process the lock is used in; a child's handler renews it
};

namespace detail {
extern std::atomic<StdoutWriter*> stdout_writer;
StdoutWriter& create_stdout_writer() noexcept;
}  // namespace detail

// The writer of this loaded copy of the library, created on first use; afterwards one atomic load.
inline StdoutWriter& stdout_writer() noexcept {
  StdoutWriter* writer = detail::stdout_writer.load(std::memory_order_acquire);
  if (writer != nullptr) [[likely]]
    return *writer;
  return detail::create_stdout_writer();
}

template <typename... Pieces>
[[gnu::always_inline]] inline void print_to_stdout(const Pieces&... pieces) noexcept {
  stdout_writer().print(pieces...);
}

}  // namespace kiv::ipc
