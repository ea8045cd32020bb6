// A small model of the line writer's buffering rules, kept apart from the
// library: a std::string buffer and the rules as plain steps. Used to check
// the writer under random pieces and write(2) results.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace kiv::reference {

// What one write(2) call does: accept up to `count` bytes, or fail.
struct ScriptStep {
  enum class Kind { accept, zero, interrupted, closed, error, would_block } kind;
  std::size_t count = 0;
};

// Outcome of one print: ok, zero while flushing, zero while writing straight, or an error.
enum class ModelOutcome { ok, zero_flushing, zero_straight, error };

class ScriptedCalls {
 public:
  explicit ScriptedCalls(std::deque<ScriptStep> script) : script_(std::move(script)) {}

  ScriptStep next(std::size_t offered) {
    sizes.push_back(offered);
    if (script_.empty()) return {ScriptStep::Kind::accept, offered};
    ScriptStep step = script_.front();
    script_.pop_front();
    return step;
  }

  std::vector<std::size_t> sizes;
  std::string delivered;
  std::size_t waits = 0;  // for room, after each "would block"

 private:
  std::deque<ScriptStep> script_;
};

class LineWriterModel {
 public:
  explicit LineWriterModel(ScriptedCalls& calls) : calls_(calls) {}

  ModelOutcome print(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      const ModelOutcome outcome = write_piece(piece);
      if (outcome != ModelOutcome::ok) return outcome;
    }
    return ModelOutcome::ok;
  }

  std::size_t buffered() const { return buffer_.size(); }

 private:
  static constexpr std::size_t kCapacity = 1024;

  ModelOutcome write_piece(const std::string& piece) {
    const std::size_t last = piece.rfind('\n');
    if (last == std::string::npos) {
      if (!buffer_.empty() && buffer_.back() == '\n') {
        const ModelOutcome outcome = flush();
        if (outcome != ModelOutcome::ok) return outcome;
      }
      return add(piece);
    }
    const std::string head = piece.substr(0, last + 1);
    const std::string tail = piece.substr(last + 1);
    ModelOutcome outcome;
    if (buffer_.empty()) {
      outcome = straight(head);
    } else {
      outcome = add(head);
      if (outcome == ModelOutcome::ok) outcome = flush();
    }
    if (outcome != ModelOutcome::ok || tail.empty()) return outcome;
    return add(tail);
  }

  ModelOutcome add(const std::string& bytes) {
    const std::size_t room = kCapacity - buffer_.size();
    if (bytes.size() < room) {
      buffer_ += bytes;
      return ModelOutcome::ok;
    }
    if (bytes.size() > room) {
      const ModelOutcome outcome = flush();
      if (outcome != ModelOutcome::ok) return outcome;
    }
    if (bytes.size() >= kCapacity) return straight(bytes);
    buffer_ += bytes;
    return ModelOutcome::ok;
  }

  ModelOutcome flush() {
    std::string rest = buffer_;
    const ModelOutcome outcome = send(rest, ModelOutcome::zero_flushing);
    buffer_ = rest;
    return outcome;
  }

  ModelOutcome straight(const std::string& bytes) {
    std::string rest = bytes;
    return send(rest, ModelOutcome::zero_straight);
  }

  // Offers `rest` until it is all gone; on failure `rest` is what was not accepted.
  ModelOutcome send(std::string& rest, ModelOutcome on_zero) {
    while (!rest.empty()) {
      const ScriptStep step = calls_.next(rest.size());
      switch (step.kind) {
        case ScriptStep::Kind::accept: {
          const std::size_t n = step.count < rest.size() ? step.count : rest.size();
          calls_.delivered += rest.substr(0, n);
          rest.erase(0, n);
          break;
        }
        case ScriptStep::Kind::zero:
          return on_zero;
        case ScriptStep::Kind::interrupted:
          break;
        case ScriptStep::Kind::would_block:
          ++calls_.waits;
          break;
        case ScriptStep::Kind::closed:
          rest.clear();
          break;
        case ScriptStep::Kind::error:
          return ModelOutcome::error;
      }
    }
    return ModelOutcome::ok;
  }

  ScriptedCalls& calls_;
  std::string buffer_;
};

}  // namespace kiv::reference
