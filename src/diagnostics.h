// Last words before abort(): the messages written to standard error when
// output or memory fails and the process cannot go on.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::ipc {

// Writes "memory allocation of <bytes> bytes failed" to fd 2, then aborts.
[[noreturn]] void die_allocation_failed(std::size_t bytes) noexcept;

// Writes "failed printing to stdout: <description>" to fd 2, then aborts.
// A non-zero os_error is described by the system's text and its number;
// otherwise `message` is the description.
[[noreturn]] void die_printing_failed(int os_error, std::string_view message) noexcept;

}  // namespace kiv::ipc
