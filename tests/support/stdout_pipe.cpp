/*
 * Makes fd 1 a pipe's writing end and closes the spare copy, so read_to_end can meet end of file
 * once fd 1 is closed or replaced.
 */
#include "stdout_pipe.h"

#include <fcntl.h>
#include <unistd.h>

namespace kiv::test {

int pipe_on_stdout() {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  return fds[0];
}

std::size_t fill_stdout_pipe() {
  const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
  ::fcntl(STDOUT_FILENO, F_SETFL, flags | O_NONBLOCK);
  const std::string block(4096, '.');
  std::size_t filled = 0;
  // O_NONBLOCK makes the write to a full pipe return -1, ending the loop.
  for (ssize_t n; (n = ::write(STDOUT_FILENO, block.data(), block.size())) > 0;) filled += static_cast<std::size_t>(n);
  ::fcntl(STDOUT_FILENO, F_SETFL, flags);
  return filled;
}

std::string read_to_end(int fd) {
  std::string all;
  char chunk[65536];
  // A read error also ends the loop, keeping the bytes so far.
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  return all;
}

}  // namespace kiv::test
