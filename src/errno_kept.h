// errno belongs to the caller: a call that succeeds, or a print from a signal
// handler, leaves it as it found it, even where a system call failed on the way.
#pragma once

#include <cerrno>

namespace kiv::ipc {

// Restores the caller's errno when the scope ends: kept once per print, the
// ordinary path pays a call to find errno, a load and a store.
class ErrnoKept {
 public:
  ErrnoKept() noexcept : slot_(&errno), saved_(*slot_) {}
  ~ErrnoKept() { *slot_ = saved_; }
  ErrnoKept(const ErrnoKept&) = delete;
  ErrnoKept& operator=(const ErrnoKept&) = delete;

 private:
  int* const slot_;
  const int saved_;
};

}  // namespace kiv::ipc
