// What the line writer's output reports, and an output given as function
// pointers, the tests' seam. Results carry their error, so no errno has to
// survive from the call to the code that reads it.
#pragma once

#include <cstddef>

namespace kiv::ipc {

// What one write(2) call did: `accepted` bytes, or an errno in `error`.
struct Written {
  std::size_t accepted;
  int error;  // 0 when the call succeeded, possibly with accepted == 0
};

// An output whose calls go through pointers: a scripted descriptor in tests.
struct PointerOutput {
  Written (*write_call)(void* context, const void* bytes, std::size_t count);
  int (*wait_call)(void* context);  // after EAGAIN: 0 once a write may succeed, or an errno
  void* context;

  Written write(const void* bytes, std::size_t count) const { return write_call(context, bytes, count); }
  int wait_writable() const { return wait_call(context); }
};

// How a print failed; `none` when it did not.
struct WriteError {
  enum class Kind { none, os, zero_while_flushing, zero_while_writing } kind = Kind::none;
  int os_error = 0;  // for Kind::os

  explicit operator bool() const noexcept { return kind != Kind::none; }
};

}  // namespace kiv::ipc
