// A descriptor for the line writer that follows a write script and records
// each call's bytes, what was accepted, and each wait for room.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "output.h"
#include "write_script.h"

namespace kiv::ipc {

inline bool operator==(const WriteError& a, const WriteError& b) {
  return a.kind == b.kind && a.os_error == b.os_error;
}
inline void PrintTo(const WriteError& e, std::ostream* os) {
  static const char* const kKinds[] = {"none", "os", "zero_while_flushing", "zero_while_writing"};
  *os << kKinds[static_cast<int>(e.kind)] << "/" << e.os_error;
}

}  // namespace kiv::ipc

namespace kiv::test {

// The size of each call's bytes.
inline std::vector<std::size_t> sizes_of(const std::vector<std::string>& calls) {
  std::vector<std::size_t> sizes;
  for (const std::string& call : calls) sizes.push_back(call.size());
  return sizes;
}

class ScriptedDescriptor {
 public:
  explicit ScriptedDescriptor(WriteScript script, int wait_error = 0)
      : script_(std::move(script)), wait_error_(wait_error) {}

  ipc::PointerOutput descriptor() { return {&ScriptedDescriptor::write, &ScriptedDescriptor::wait, this}; }

  std::vector<std::size_t> call_sizes() const { return sizes_of(calls); }

  std::vector<std::string> calls;  // the bytes offered to each call
  std::string delivered;           // the bytes accepted, in order
  std::vector<std::size_t> waits;  // how many calls came before each wait for room
  bool ran_away = false;           // a retry loop that did not end

 private:
  static constexpr std::size_t kCallLimit = 100000;

  static ipc::Written write(void* context, const void* bytes, std::size_t count) {
    auto& self = *static_cast<ScriptedDescriptor*>(context);
    if (self.calls.size() >= kCallLimit) {
      self.ran_away = true;
      return {0, EIO};
    }
    self.calls.emplace_back(static_cast<const char*>(bytes), count);
    const WriteStep step = self.script_.next(count);
    switch (step.kind) {
      case WriteStep::Kind::zero:
        return {0, 0};
      case WriteStep::Kind::fail:
        return {0, step.error};
      case WriteStep::Kind::accept_up_to:
        break;
    }
    const std::size_t n = std::min(count, step.count);
    self.delivered.append(static_cast<const char*>(bytes), n);
    return {n, 0};
  }

  static int wait(void* context) {
    auto& self = *static_cast<ScriptedDescriptor*>(context);
    self.waits.push_back(self.calls.size());
    return self.wait_error_;
  }

  ScriptCursor script_;
  int wait_error_;
};

}  // namespace kiv::test
