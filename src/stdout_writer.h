// The process's writer on fd 1, and its policy: one instance created on first
// use, reset in a forked child, locked per line once the process has a second
// thread, never cancelled inside a line, and fatal when output fails.
#pragma once

#include <pthread.h>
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
    const bool locked = lock();
    const WriteError error = writer_.print_each(pieces...);
    unlock(locked);
    if (error) [[unlikely]]
      die_printing_failed(error);
  }

  // In a forked child: the lock's holder and the line in the buffer belong
  // to a parent thread that the child does not have.
  void reset_for_forked_child() noexcept {
    lock_.forget_holder();
    writer_.drop_buffered();
  }

 private:
  // Until the process starts a second thread no other thread can print, so
  // the lock is left alone, as the C library's own streams do.
  [[gnu::always_inline]] bool lock() noexcept {
#if KIV_IPC_KNOWS_SINGLE_THREADED
    if (__libc_single_threaded != 0) return false;
#endif
    lock_.lock();
    return true;
  }
  [[gnu::always_inline]] void unlock(bool locked) noexcept {
    if (locked) lock_.unlock();
  }

  LineWriter writer_;
  ReentrantLock lock_;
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
