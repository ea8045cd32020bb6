// Last words before abort(): the messages written to standard error when
// output or memory fails and the process cannot go on.
#pragma once

#include <cstddef>

#include "descriptor.h"

namespace kiv::ipc {

// Writes "memory allocation of <bytes> bytes failed" to fd 2, then aborts.
[[noreturn]] void die_allocation_failed(std::size_t bytes) noexcept;

// Writes "failed printing to stdout: <description>" to fd 2, then aborts:
// the system's text and number for an OS error, else the zero-byte case's text.
[[noreturn]] void die_printing_failed(WriteError error) noexcept;

}  // namespace kiv::ipc
