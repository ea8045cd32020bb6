// A pipe on fd 1 that a test fills and drains itself, for full-pipe faults.
#pragma once

#include <cstddef>
#include <string>

namespace kiv::test {

// Puts a new pipe on fd 1 and returns its reading end, or -1.
int pipe_on_stdout();

// Writes to fd 1, a pipe, until a write would block; returns the bytes it
// took. fd 1's own blocking mode is kept.
std::size_t fill_stdout_pipe();

// Reads `fd` until end of file.
std::string read_to_end(int fd);

}  // namespace kiv::test
