// The one checker for concurrent output: every line whole, once, and in its
// writer's order, with writers interleaved only between whole lines.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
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

namespace line_order {

// Output as a message shows it: control bytes escaped, cut after `limit` bytes.
inline std::string shown(std::string_view text, std::size_t limit = 80) {
  std::string s = "\"";
  for (const char c : text.substr(0, limit)) {
    if (c == '\n') {
      s += "\\n";
    } else if (c == '"' || c == '\\') {
      s += '\\';
      s += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      s += hex;
    } else {
      s += c;
    }
  }
  return s + (text.size() > limit ? "\"..." : "\"");
}

// Why the bytes at `here` are no due line: another line of some writer, or
// else the due line they agree with longest.
inline std::string diagnosis(std::string_view here, const std::vector<LineSource>& writers,
                             const std::vector<int>& printed, const std::vector<std::size_t>& due,
                             const std::vector<std::string>& next) {
  constexpr int kWindow = 16;  // how far around each writer's due line a stray line is looked for
  for (std::size_t w = 0; w < writers.size(); ++w) {
    const int last = writers[w].expected == LineSource::kUntilStopped
                         ? printed[w] + kWindow
                         : std::min(printed[w] + kWindow, writers[w].expected);
    for (int i = std::max(0, printed[w] - kWindow); i < last; ++i) {
      if (i == printed[w] || !here.starts_with(writers[w].line(i))) continue;
      if (i < printed[w]) return writers[w].label + "'s line " + std::to_string(i) + " again: a repeated line";
      return writers[w].label + "'s line " + std::to_string(i) + " where its line " + std::to_string(printed[w]) +
             " is due: a lost or reordered line";
    }
  }
  if (due.empty()) return "no writer has a line left: foreign bytes";
  const auto agreement = [&](std::size_t w) {
    const std::size_t n = std::min(next[w].size(), here.size());
    return static_cast<std::size_t>(std::mismatch(here.begin(), here.begin() + n, next[w].begin()).first -
                                    here.begin());
  };
  std::size_t best = due.front();
  for (const std::size_t w : due) {
    if (agreement(w) > agreement(best)) best = w;
  }
  return "nearest due line, " + writers[best].label + "'s line " + std::to_string(printed[best]) + " " +
         shown(next[best]) + ", agrees for " + std::to_string(agreement(best)) + " of its " +
         std::to_string(next[best].size()) + " bytes: a torn line or foreign bytes";
}

}  // namespace line_order

// Walks `out` from the front: each step must be the next line of one of the
// writers. A pass is a proof: `out` is exactly these whole lines, each
// writer's in its order. Writers are tried most recent first and the first
// that fits is taken, so no writer's line may be the start of another's.
// Fails at the first torn, repeated, reordered or foreign byte, or when a
// writer with a known count printed fewer lines.
inline testing::AssertionResult lines_whole_once_in_order(const std::string& out,
                                                          const std::vector<LineSource>& writers) {
  std::vector<int> printed(writers.size(), 0);
  std::vector<std::string> next(writers.size());
  std::vector<std::size_t> due;  // writers with a line to come, the one that printed last first
  const auto done = [&](std::size_t w) {
    return writers[w].expected != LineSource::kUntilStopped && printed[w] >= writers[w].expected;
  };
  // An empty line would match everywhere; one without its line feed is a slip in the test.
  const auto load = [&](std::size_t w) {
    next[w] = writers[w].line(printed[w]);
    return !next[w].empty() && next[w].back() == '\n';
  };
  const auto malformed = [&](std::size_t w) {
    return testing::AssertionFailure() << writers[w].label << "'s line " << printed[w]
                                       << " does not end in a line feed";
  };
  for (std::size_t w = 0; w < writers.size(); ++w) {
    if (done(w)) continue;
    if (!load(w)) return malformed(w);
    due.push_back(w);
  }
  const std::string_view text(out);
  std::size_t at = 0;
  std::size_t lines = 0;
  while (at < text.size()) {
    const std::string_view here = text.substr(at);
    const auto hit = std::find_if(due.begin(), due.end(), [&](std::size_t w) { return here.starts_with(next[w]); });
    if (hit == due.end()) {
      std::string due_lines;
      for (std::size_t k = 0; k < due.size() && k < 4; ++k) {
        due_lines += "\n  " + writers[due[k]].label + "'s line " + std::to_string(printed[due[k]]) + ": " +
                     line_order::shown(next[due[k]], 60);
      }
      if (due.size() > 4) due_lines += "\n  and " + std::to_string(due.size() - 4) + " more";
      return testing::AssertionFailure() << "at byte " << at << ", after " << lines
                                         << " whole lines: " << line_order::shown(here) << "\n  "
                                         << line_order::diagnosis(here, writers, printed, due, next)
                                         << "\n  lines due, most recent writer first:" << due_lines;
    }
    const std::size_t w = *hit;
    at += next[w].size();
    ++lines;
    ++printed[w];
    if (done(w)) {
      due.erase(hit);
    } else {
      if (!load(w)) return malformed(w);
      std::rotate(due.begin(), hit, hit + 1);  // a thread often prints several lines in a row
    }
  }
  std::string short_writers;
  int how_many = 0;
  for (std::size_t w = 0; w < writers.size(); ++w) {
    if (writers[w].expected == LineSource::kUntilStopped || printed[w] == writers[w].expected) continue;
    if (++how_many <= 8) {
      short_writers += "\n  " + writers[w].label + " printed " + std::to_string(printed[w]) + " of its " +
                       std::to_string(writers[w].expected) + " lines";
    }
  }
  if (how_many > 0) {
    return testing::AssertionFailure() << "too few lines from " << how_many << " of " << writers.size() << " writers ("
                                       << lines << " whole lines in all):" << short_writers;
  }
  return testing::AssertionSuccess();
}

}  // namespace kiv::test
