// The model's write(2) script replayed to the real writer through its
// descriptor seam, recording what the model records.
#pragma once

#include <sys/types.h>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "line_writer.h"
#include "line_writer_model.h"

namespace kiv::reference {

// Replays the same script to the real writer through its descriptor seam.
struct ScriptedTarget {
  std::deque<ScriptStep> script;
  std::vector<std::size_t> sizes;
  std::string delivered;

  kiv::ipc::Descriptor descriptor() { return {&ScriptedTarget::write, &ScriptedTarget::wait, this}; }

  static ssize_t write(void* context, const void* bytes, std::size_t count) {
    auto& self = *static_cast<ScriptedTarget*>(context);
    self.sizes.push_back(count);
    ScriptStep step{ScriptStep::Kind::accept, count};
    if (!self.script.empty()) {
      step = self.script.front();
      self.script.pop_front();
    }
    switch (step.kind) {
      case ScriptStep::Kind::accept: {
        const std::size_t n = step.count < count ? step.count : count;
        self.delivered.append(static_cast<const char*>(bytes), n);
        return static_cast<ssize_t>(n);
      }
      case ScriptStep::Kind::zero:
        return 0;
      case ScriptStep::Kind::interrupted:
        errno = EINTR;
        return -1;
      case ScriptStep::Kind::closed:
        errno = EBADF;
        return -1;
      case ScriptStep::Kind::would_block:
        errno = EAGAIN;
        return -1;
      case ScriptStep::Kind::error:
        errno = EPIPE;
        return -1;
    }
    return -1;
  }

  static int wait(void* context) {
    ++static_cast<ScriptedTarget*>(context)->waits;
    return 0;
  }
  std::size_t waits = 0;
};

// The writer's result in the model's terms; the script's one error is EPIPE.
inline ModelOutcome outcome_of(const kiv::ipc::WriteError& error) {
  switch (error.kind) {
    case kiv::ipc::WriteError::Kind::none:
      return ModelOutcome::ok;
    case kiv::ipc::WriteError::Kind::zero_while_flushing:
      return ModelOutcome::zero_flushing;
    case kiv::ipc::WriteError::Kind::zero_while_writing:
      return ModelOutcome::zero_straight;
    case kiv::ipc::WriteError::Kind::os:
      break;
  }
  return ModelOutcome::error;
}

}  // namespace kiv::reference
