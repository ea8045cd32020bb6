// Runs a piece of a test in a forked child and collects what it left behind.
#pragma once

#include <functional>
#include <string>

namespace kiv::test {

struct ChildResult {
  int exit_code = -1;  // when the child exited
  int signal = 0;      // when a signal ended it
  std::string out;     // what it wrote to fd 1, when fd 1 was captured
  std::string err;     // what it wrote to fd 2

  bool exited_ok() const { return signal == 0 && exit_code == 0; }
  bool aborted() const;
};

// What fd 1 of the child is.
enum class Stdout { captured_pipe, inherited };

// Forks, runs `body` in the child with fd 2 (and fd 1 unless `inherited`)
// on pipes, and ends the child with _exit(body's result). The parent reads
// both pipes to the end and reaps the child.
ChildResult run_in_child(const std::function<int()>& body, Stdout out = Stdout::captured_pipe);

}  // namespace kiv::test
