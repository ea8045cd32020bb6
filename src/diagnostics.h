// Last words before abort(): the messages written to standard error when
// output or memory fails and the process cannot go on. Only the process's
// first fatal error writes one; a later one, on any thread, never returns.
#pragma once

#include <cstddef>

#include "output.h"

namespace kiv::ipc {

// Writes "memory allocation of <bytes> bytes failed" to fd 2, then aborts.
[[noreturn]] void die_allocation_failed(std::size_t bytes) noexcept;

// Writes "failed printing to stdout: <description>" to fd 2, then aborts:
// the system's text and number for an OS error, else the zero-byte case's text.
[[noreturn]] void die_printing_failed(WriteError error) noexcept;

// Writes "kiv_ipc: line buffer count out of range: <count>" to fd 2, then
// aborts, for a count no sound writer sees: a buffered count beyond the buffer
// (its state was broken) or a write(2) that took more bytes than it was offered.
// Going on would hand write(2) or memcpy memory outside the bytes.
[[noreturn]] void die_on_impossible_count(std::size_t count) noexcept;

// Writes "<file>:<line>: <function>: Assertion '<condition>' failed." to fd 2,
// the C++ library's own text, then aborts: its checks (_GLIBCXX_ASSERTIONS,
// which distributions turn on) report here, since the object has no C++ runtime.
[[noreturn]] void die_assertion_failed(const char* file, int line, const char* function,
                                       const char* condition) noexcept;

}  // namespace kiv::ipc
