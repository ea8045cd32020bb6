// errno belongs to the caller: a call that succeeds, or a print from a signal
// handler, leaves it as it found it, even where a system call failed on the way.
#pragma once

#include <cerrno>

namespace kiv::ipc {

// Restores the caller's errno when the scope ends. Only around system calls
// that may fail: the ordinary path pays one load and one store per write(2).
class ErrnoKept {
 public:
  ErrnoKept() noexcept : slot_(&errno), saved_(*slot_) {}
  ~ErrnoKept() { *slot_ = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

  // The error of the system call that just failed.
  int last_error() const noexcept { return *slot_; }

 private:
  int* const slot_;
  const int saved_;
};

}  // namespace kiv::ipc
