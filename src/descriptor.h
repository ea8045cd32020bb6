// The seam between the writer and its output: write(2) on fd 1 in the
// library, a script in tests. Results carry their error, so no errno has to
// survive from the call to the code that reads it.
#pragma once

#include <cstddef>

namespace kiv::ipc {

// What one write(2) call did: `accepted` bytes, or an errno in `error`.
struct Written {
  std::size_t accepted;
  int error;  // 0 when the call succeeded, possibly with accepted == 0
};

struct Descriptor {
  Written (*write)(void* context, const void* bytes, std::size_t count);
  // Called after EAGAIN: returns 0 once a write may succeed, or an errno.
  int (*wait_writable)(void* context);
  void* context;
};

// How a print failed; `none` when it did not.
struct WriteError {
  enum class Kind { none, os, zero_while_flushing, zero_while_writing } kind = Kind::none;
  int os_error = 0;  // for Kind::os

  explicit operator bool() const noexcept { return kind != Kind::none; }
};

}  // namespace kiv::ipc
