// The one vocabulary for what write(2) does in a test: a script of steps,
// each accepting up to some bytes, accepting none, or failing with an errno.
// Calls past the end of the script accept everything.
#pragma once

#include <cstddef>
#include <ostream>
#include <vector>

namespace kiv::test {

struct WriteStep {
  enum class Kind { accept_up_to, zero, fail } kind;
  std::size_t count = 0;  // for accept_up_to
  int error = 0;          // for fail
};

inline WriteStep accept(std::size_t n) {
  return {WriteStep::Kind::accept_up_to, n, 0};
}
inline WriteStep zero() {
  return {WriteStep::Kind::zero, 0, 0};
}
inline WriteStep fail(int error) {
  return {WriteStep::Kind::fail, 0, error};
}

inline void PrintTo(const WriteStep& step, std::ostream* os) {
  static const char* const kKinds[] = {"accept", "zero", "fail"};
  *os << kKinds[static_cast<int>(step.kind)] << "(" << (step.kind == WriteStep::Kind::fail ? step.error : step.count)
      << ")";
}

using WriteScript = std::vector<WriteStep>;

// Hands out a script's steps in order.
class ScriptCursor {
 public:
  explicit ScriptCursor(WriteScript script) : script_(std::move(script)) {}
  WriteStep next(std::size_t offered) { return next_ < script_.size() ? script_[next_++] : accept(offered); }

 private:
  WriteScript script_;
  std::size_t next_ = 0;
};

}  // namespace kiv::test
