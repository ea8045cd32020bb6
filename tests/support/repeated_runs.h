// Repeats a run that fails only sometimes, each in a fresh process, and tells
// how often it failed: a fault that strikes one run in ten still fails the test.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "line_order.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {

// A run takes milliseconds natively and under a second emulated; a hang fails in this.
inline constexpr std::chrono::seconds kRunWatchdog{10};

struct RunVerdict {
  std::string failure;  // empty when the run passed
  bool hung = false;    // its watchdog ended it
};

// How a child ended, and how many lines it wrote on stderr, with the first of them.
inline std::string how_it_ended(const ChildResult& child) {
  std::string how = child.timed_out     ? "hung"
                    : child.signal != 0 ? "signal " + std::to_string(child.signal)
                                        : "exit " + std::to_string(child.exit_code);
  const auto lines = std::count(child.err.begin(), child.err.end(), '\n');
  return how + ", " + std::to_string(lines) + " lines on stderr: \"" + child.err.substr(0, 300) + "\"";
}

// `count` send or receive lines on `name`, numbered from 0.
inline LineSource sends(const std::string& name, int count) {
  return {name, [name](int i) { return send_line(i, name); }, count};
}
inline LineSource receives(const std::string& name, int count) {
  return {name, [name](int i) { return recv_line(name, i); }, count};
}

// A run passes when its child exited with 0 having printed each writer's lines whole, once and in order.
inline RunVerdict judged(const ChildResult& child, const std::vector<LineSource>& writers) {
  if (!child.exited_ok()) return {how_it_ended(child), child.timed_out};
  const testing::AssertionResult lines = lines_whole_once_in_order(child.out, writers);
  if (!lines) return {lines.message()};
  return {};
}

// A child the run forked itself, writing to the file `out`: reaped within
// kRunWatchdog, then judged by how it ended and by the lines in the file,
// which is closed.
inline RunVerdict judged_forked_child(int pid, int out, const std::vector<LineSource>& writers) {
  const int status = pid < 0 ? -1 : reap_within(pid, kRunWatchdog);
  ::lseek(out, 0, SEEK_SET);
  const std::string lines = read_to_end(out);
  ::close(out);
  if (pid < 0) return {"the child was not made"};
  if (status == -1) return {"hung", true};
  if (WIFSIGNALED(status)) return {"signal " + std::to_string(WTERMSIG(status))};
  if (WEXITSTATUS(status) != 0) return {"exit " + std::to_string(WEXITSTATUS(status))};
  const testing::AssertionResult whole = lines_whole_once_in_order(lines, writers);
  if (!whole) return {whole.message()};
  return {};
}

// Runs `run(0)` to `run(runs - 1)`, stopping at the first hang, which would
// cost every later run its whole watchdog too.
inline testing::AssertionResult every_run_passes(int runs, const std::function<RunVerdict(int)>& run) {
  int done = 0;
  int failed = 0;
  bool hung = false;
  std::string first;
  while (done < runs && !hung) {
    const RunVerdict verdict = run(done++);
    if (verdict.failure.empty()) continue;
    if (failed++ == 0) first = "run " + std::to_string(done - 1) + ": " + verdict.failure;
    hung = verdict.hung;
  }
  if (failed == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << failed << " of " << done << " runs failed"
                                     << (hung ? " (stopped at a hang)" : "") << "; the first, " << first;
}

}  // namespace kiv::test
