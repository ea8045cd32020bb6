/*
 * Turns chunks of output from several destinations, plus a side channel of text records, into one
 * Verdict. feed joins lines cut by chunks, and line() marks their sequence numbers in a bitmap per
 * writer, reporting torn, repeated and out-of-order lines as they come. record and ended store
 * what is known of the processes and their counts. verdict then compares the two sides to find
 * failed processes and lost or excess lines, so it belongs after all input. The public methods
 * lock mutex_; the private helpers rely on their caller holding it, as one thread must not lock a
 * std::mutex twice.
 */
#include "soak_checker.h"

#include <sys/wait.h>
#include <charconv>
#include <cstdio>

#include "soak_lines.h"

namespace kiv::soak {

std::string shown(std::string_view bytes, std::size_t limit) {
  std::string s = "\"";
  for (const char c : bytes.substr(0, limit)) {
    // Without the cast, a byte from 0x80 up would be negative where char is signed, and would
    // count as a control byte.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == '"' || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
      s += hex;
    } else {
      s += c;
    }
  }
  return s + (bytes.size() > limit ? "\"..." : "\"");
}

namespace {

const char* const kDestinationNames[kDestinations] = {"blocking pipe", "non-blocking pipe", "regular file",
                                                      "socketpair"};

// Takes the raw status from wait, not an exit code: 256 gives "exit 1" and 6 gives "signal 6".
std::string how_it_ended(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "wait status " + std::to_string(status);
}

// The record's fields, split on single spaces; the last takes the rest of the line.
std::vector<std::string_view> fields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> out;
  // With count 5, "r r.0 fork 0 fork child" gives r, r.0, fork, 0 and "fork child". Too few spaces
  // give fewer fields, so callers check the size. The views point into the caller's line.
  while (out.size() + 1 < count) {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(line.substr(0, space));
    line.remove_prefix(space + 1);
  }
  out.push_back(line);
  return out;
}

bool number(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "12x" stops early, and an empty, signed or overflowing number
  // fails.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

void Checker::problem(const char* kind, std::string text) {
  // Only the texts are capped; the counts go on, and passed() depends on problem_count alone.
  if (verdict_.problems.size() < kMaxShown) verdict_.problems.push_back(std::move(text));
  ++verdict_.problem_count;
  ++verdict_.problem_kinds[kind];
}

Checker::Writer& Checker::writer(std::string_view key) {
  auto found = writers_.find(key);
  // The string is built only for a new key. References to a map's elements survive later
  // insertions, so callers may keep the result.
  if (found == writers_.end()) found = writers_.emplace(std::string(key), Writer{}).first;
  return found->second;
}

Checker::Process& Checker::process(std::string_view id) {
  auto found = processes_.find(id);
  if (found == processes_.end()) found = processes_.emplace(std::string(id), Process{}).first;
  return found->second;
}

void Checker::feed(int destination, std::string_view bytes) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::string& pending = pending_[destination];
  // Whole lines straight from `bytes`; only a line cut by the chunk waits in `pending`.
  for (std::size_t end; (end = bytes.find('\n')) != std::string_view::npos; bytes.remove_prefix(end + 1)) {
    if (pending.empty()) {
      line(destination, bytes.substr(0, end));
    } else {
      pending.append(bytes.substr(0, end));
      // `pending` now holds one whole line, and line() gets a view of it, so it is cleared only
      // afterwards.
      line(destination, pending);
      pending.clear();
    }
  }
  pending.append(bytes);
}

void Checker::end_of(int destination) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!pending_[destination].empty()) {
    problem("torn", std::string(kDestinationNames[destination]) +
                        ": output ends inside a line: " + shown(pending_[destination]));
    pending_[destination].clear();
  }
}

void Checker::line(int destination, std::string_view text) {
  ++verdict_.lines;
  ++verdict_.lines_in[destination];
  const std::optional<LineId> id = parse(text);
  const std::string where =
      std::string(kDestinationNames[destination]) + ", line " + std::to_string(verdict_.lines_in[destination]);
  if (!id) {
    problem("torn", where + ": torn or foreign (does not parse, or its check fails): " + shown(text));
    return;
  }
  std::string key(id->process);
  // The same "process:writer" form as in a W record, so that lines and reported count meet in one
  // Writer whichever comes first.
  key.append(":").append(id->writer);
  Writer& w = writer(key);
  const std::size_t word = id->seq / 64;
  const std::uint64_t bit = std::uint64_t{1} << (id->seq % 64);
  if (word >= w.seen.size()) w.seen.resize(word + 1 + word / 2);
  if ((w.seen[word] & bit) != 0) {
    // Returning here keeps `count` a number of distinct lines, which the loss check needs. The
    // bitmap spans destinations, so a copy in another one is found too.
    problem("repeated", where + ": " + key + "'s line " + std::to_string(id->seq) + " again");
    return;
  }
  w.seen[word] |= bit;
  ++w.count;
  if (id->seq > w.highest) w.highest = id->seq;
  if (static_cast<std::int64_t>(id->seq) < w.last[destination]) {
    problem("out of order", where + ": " + key + "'s line " + std::to_string(id->seq) + " after its line " +
                                std::to_string(w.last[destination]) + ": out of order");
  }
  w.last[destination] = static_cast<std::int64_t>(id->seq);
}

void Checker::record(std::string_view line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  if (line.starts_with("W ")) {
    const auto f = fields(line.substr(2), 2);
    if (f.size() == 2 && number(f[1], n)) {
      writer(f[0]).reported = static_cast<std::int64_t>(n);
      return;
    }
  } else if (line.starts_with("C ")) {
    const auto f = fields(line.substr(2), 5);
    if (f.size() == 5 && number(f[3], n)) {
      // The child may be new here or known from its own E record, as either can come first.
      // Ancestry is read from the dots in its id, not from the parent field f[0].
      Process& child = process(f[1]);
      child.role = std::string(f[4]) + " (" + std::string(f[2]) + ")";
      child.status = static_cast<int>(n);
      return;
    }
  } else if (line.starts_with("E ")) {
    // The id, then ten numbers: v[0] to v[4] are the forks by kind and v[5] to v[9] the other
    // totals, in the order of the record.
    constexpr std::size_t kFields = 1 + Tally::kForkKinds + 5;
    const auto f = fields(line.substr(2), kFields);
    std::uint64_t v[kFields - 1];
    bool ok = f.size() == kFields;
    // Every number is parsed before anything is stored, so a bad record leaves the tally and the
    // process untouched.
    for (std::size_t i = 1; ok && i < f.size(); ++i) ok = number(f[i], v[i - 1]);
    if (ok) {
      process(f[0]).reported = true;
      Tally& t = verdict_.tally;
      ++t.processes;
      for (int k = 0; k < Tally::kForkKinds; ++k) t.forks[k] += v[k];
      t.signals += v[5];
      t.cancels += v[6];
      t.threads += v[7];
      t.loads += v[8];
      t.switches += v[9];
      return;
    }
  }
  // Reached by an unknown prefix, a wrong number of fields or a bad number.
  problem("bad record", "a report record that does not parse: " + shown(line));
}

void Checker::ended(std::string_view id, std::string_view role, int wait_status) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Process& p = process(id);
  p.role = role;
  p.status = wait_status;
}

// Whether `id` or one of its ancestors ("r.1" of "r.1.2") failed: then its
// records may be missing, and that failure has been told already.
bool Checker::failed_line(std::string_view id) const {
  for (;;) {
    const auto p = processes_.find(id);
    // Uses find, not process(), so that asking never creates an entry. An id without an entry is
    // passed over and its ancestors decide.
    if (p != processes_.end() && (p->second.status > 0 || !p->second.reported)) return true;
    const std::size_t dot = id.rfind('.');
    if (dot == std::string_view::npos) return false;
    id = id.substr(0, dot);
  }
}

Verdict Checker::verdict() {
  const std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [id, p] : processes_) {
    const std::string who = "process " + id + (p.role.empty() ? "" : " (" + p.role + ")");
    const std::size_t dot = id.rfind('.');
    // The root's id has no dot, hence no parent to blame.
    const bool parent_failed = dot != std::string::npos && failed_line(std::string_view(id).substr(0, dot));
    if (p.status > 0) {
      problem("process failed",
              who + " ended with " + how_it_ended(p.status) + (p.reported ? "" : "; its writers are not counted"));
    } else if (p.status == 0 && !p.reported) {
      problem("process unreported", who + " exited 0 without its end record");
    } else if (p.status < 0 && !parent_failed) {
      // Told only when no ancestor failed, since a failed one may have died before it could reap
      // this child or record its end.
      problem("process unreported",
              who + (p.reported ? " reported but its parent did not reap it" : ": no record of its end"));
    }
  }
  for (auto& [key, w] : writers_) {
    const std::string_view owner = std::string_view(key).substr(0, key.find(':'));
    if (w.reported < 0) {
      if (failed_line(owner)) continue;
      const bool known = processes_.contains(owner);
      problem("writer unreported",
              key + (known ? " printed " + std::to_string(w.count) + " lines but its process did not report it"
                           : ": lines from an unknown process"));
      continue;
    }
    // From here the writer has its W record, and is checked even if its process failed later.
    const auto expected = static_cast<std::uint64_t>(w.reported);
    if (w.count > 0 && w.highest >= expected) {
      problem("beyond its count", key + " has line " + std::to_string(w.highest) + " but reported " +
                                      std::to_string(expected) +
                                      " lines: a line whose call never returned to its writer");
    } else if (w.count != expected) {
      std::uint64_t missing = 0;
      while (missing / 64 < w.seen.size() && (w.seen[missing / 64] >> (missing % 64) & 1) != 0) ++missing;
      problem("lost", key + " reported " + std::to_string(expected) + " lines, " + std::to_string(w.count) +
                          " arrived; the first lost is line " + std::to_string(missing));
    }
  }
  Verdict done = verdict_;
  return done;
}

}  // namespace kiv::soak
