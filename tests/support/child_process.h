// Runs a piece of a test in a forked child and collects what it left behind.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace kiv::test {

struct ChildResult {
  int exit_code = -1;  // when the child exited
  int signal = 0;      // when a signal ended it
  std::string out;     // what it wrote to fd 1, when fd 1 was captured
  std::string err;     // what it wrote to fd 2

  bool timed_out = false;  // the watchdog killed it; `err` says so

  bool exited_ok() const { return !timed_out && signal == 0 && exit_code == 0; }
  bool aborted() const;
};

// What fd 1 of the child is.
enum class Stdout { captured_pipe, inherited };

// Long enough for the slowest test under emulation, short enough that a hang fails fast.
inline constexpr std::chrono::seconds kChildWatchdog{20};

// Forks, runs `body` in the child with fd 2 (and fd 1 unless `inherited`)
// on pipes, and ends the child with _exit(body's result). The parent reads
// both pipes to the end and reaps the child. A child still running after
// `watchdog` is killed with its own children, and the result says so.
ChildResult run_in_child(const std::function<int()>& body, Stdout out = Stdout::captured_pipe,
                         std::chrono::milliseconds watchdog = kChildWatchdog);

// Reaps a child the test forked itself: its wait status, or -1 when it was
// still running after `limit` and has been killed.
int reap_within(int pid, std::chrono::milliseconds limit);

// Whether this program runs under valgrind, which slows every fork and exit.
bool under_valgrind();

// Whether this kernel clears a page marked MADV_WIPEONFORK in a child: qemu-user
// ignores the advice, and there a child made without fork handlers inherits
// whatever a parent thread held at that moment.
bool children_get_wiped_pages();
inline constexpr const char* kPagesKept =
    "this kernel or emulator ignores MADV_WIPEONFORK (qemu-user does), and without it a child made without fork "
    "handlers inherits a hold of a parent thread";

}  // namespace kiv::test
