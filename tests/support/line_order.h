// The one checker for concurrent output: every line whole, once, and in its
// writer's order, with writers interleaved only between whole lines.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kiv::test {

// One writer (a thread, a handler, a child): its i-th line, line feed
// included, and how many lines it prints.
struct LineSource {
  static constexpr int kUntilStopped = -1;  // any number, as a thread printing until told to stop

  std::string label;
  std::function<std::string(int)> line;
  int expected = kUntilStopped;
};

// Walks `out` from the front: each step must be the next line of one of the
// writers (the first that matches; writers' lines must differ). Fails at the
// first torn, repeated, reordered or foreign byte, or when a writer with a
// known count printed another number of lines.
inline testing::AssertionResult lines_whole_once_in_order(const std::string& out,
                                                          const std::vector<LineSource>& writers) {
  std::vector<int> printed(writers.size(), 0);
  std::vector<std::string> next(writers.size());
  const auto due = [&](std::size_t w) {
    const int limit = writers[w].expected;
    return limit == LineSource::kUntilStopped || printed[w] < limit;
  };
  for (std::size_t w = 0; w < writers.size(); ++w) {
    if (due(w)) next[w] = writers[w].line(0);
  }
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t w = 0;
    while (w < writers.size() && !(due(w) && out.compare(at, next[w].size(), next[w]) == 0)) ++w;
    if (w == writers.size()) {
      std::string due_lines;
      for (std::size_t k = 0; k < writers.size() && k < 8; ++k) {
        if (due(k)) due_lines += "\n  " + writers[k].label + " line " + std::to_string(printed[k]) + ": " + next[k];
      }
      return testing::AssertionFailure() << "torn, lost, repeated or foreign line at byte " << at << ": \""
                                         << out.substr(at, 120) << "\"; lines due:" << due_lines;
    }
    at += next[w].size();
    ++printed[w];
    if (due(w)) next[w] = writers[w].line(printed[w]);
  }
  for (std::size_t w = 0; w < writers.size(); ++w) {
    if (writers[w].expected != LineSource::kUntilStopped && printed[w] != writers[w].expected) {
      return testing::AssertionFailure() << writers[w].label << " printed " << printed[w] << " of "
                                         << writers[w].expected << " lines";
    }
  }
  return testing::AssertionSuccess();
}

}  // namespace kiv::test
