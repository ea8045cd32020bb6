// The soak's verdict on what its collectors gathered: every line whole (it
// parses and its check holds), once, in its writer's order within each
// destination, and none lost (each writer's lines 0 to its reported count - 1,
// and none beyond); every process ended well and reported.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kiv::soak {

inline constexpr int kDestinations = 4;

// Totals over the processes' end records.
struct Tally {
  static constexpr int kForkKinds = 5;
  std::uint64_t processes = 0;
  std::uint64_t forks[kForkKinds] = {};
  std::uint64_t signals = 0;
  std::uint64_t cancels = 0;
  std::uint64_t threads = 0;
  std::uint64_t loads = 0;
  std::uint64_t switches = 0;
};

struct Verdict {
  std::vector<std::string> problems;  // the first kMaxShown
  std::uint64_t problem_count = 0;
  std::map<std::string, std::uint64_t> problem_kinds;  // how many of each kind
  std::uint64_t lines = 0;
  std::uint64_t lines_in[kDestinations] = {};
  Tally tally;
  bool passed() const { return problem_count == 0; }
};

class Checker {
 public:
  static constexpr std::size_t kMaxShown = 30;

  // Bytes of a destination in arrival order, cut anywhere. Thread-safe.
  void feed(int destination, std::string_view bytes);
  // The destination's last bytes came: what is left is a line cut short.
  void end_of(int destination);
  // One side-channel record (no line feed):
  //   W <process>:<writer> <count>                   a writer's lines were 0 to count - 1
  //   C <parent> <child> <kind> <wait status> <role>  a child was reaped
  //   E <process> <forks of each kind> <signals> <cancels> <threads> <loads> <switches>
  void record(std::string_view line);
  // A process reaped outside the records: the root, by the supervisor.
  void ended(std::string_view process, std::string_view role, int wait_status);

  Verdict verdict();

 private:
  struct Writer {
    std::vector<std::uint64_t> seen;  // a bit per sequence number
    std::uint64_t count = 0;
    std::uint64_t highest = 0;
    std::int64_t last[kDestinations] = {-1, -1, -1, -1};
    std::int64_t reported = -1;  // -1 until its W record
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Process {
    bool reported = false;  // its E record came
    std::string role;
    int status = -1;  // -1 until reaped
  };

  void line(int destination, std::string_view text);
  void problem(const char* kind, std::string text);
  Writer& writer(std::string_view key);
  Process& process(std::string_view id);
  bool failed_line(std::string_view id) const;

  std::mutex mutex_;
  std::string pending_[kDestinations];
  std::unordered_map<std::string, Writer, Hash, std::equal_to<>> writers_;
  std::map<std::string, Process, std::less<>> processes_;
  Verdict verdict_;
};

// Bytes as a message shows them: control bytes escaped, cut after `limit`.
std::string shown(std::string_view bytes, std::size_t limit = 100);

}  // namespace kiv::soak
