// A small model of the line writer's piece rules, kept apart from the
// library: a std::string buffer and the rules as plain steps, following the
// same write script as the real writer. Used to check the writer's shortcuts
// under chosen and random pieces and write(2) results.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "output.h"
#include "write_script.h"

namespace kiv::reference {

using ipc::WriteError;

class LineWriterModel {
 public:
  explicit LineWriterModel(test::WriteScript script) : script_(std::move(script)) {}

  WriteError print(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      if (const WriteError error = write_piece(piece)) return error;
    }
    return {};
  }

  std::size_t buffered() const { return buffer_.size(); }

  // What the descriptor saw, in the scripted descriptor's terms.
  std::vector<std::string> calls;
  std::string delivered;
  std::vector<std::size_t> waits;

 private:
  static constexpr std::size_t kCapacity = 1024;

  WriteError write_piece(const std::string& piece) {
    const std::size_t last = piece.rfind('\n');
    if (last == std::string::npos) {
      if (!buffer_.empty() && buffer_.back() == '\n') {
        if (const WriteError error = flush()) return error;
      }
      return add(piece);
    }
    const std::string head = piece.substr(0, last + 1);
    const std::string tail = piece.substr(last + 1);
    WriteError error;
    if (buffer_.empty()) {
      error = straight(head);
    } else {
      error = add(head);
      if (!error) error = flush();
    }
    if (error || tail.empty()) return error;
    return add(tail);
  }

  WriteError add(const std::string& bytes) {
    const std::size_t room = kCapacity - buffer_.size();
    if (bytes.size() < room) {
      buffer_ += bytes;
      return {};
    }
    if (bytes.size() > room) {
      if (const WriteError error = flush()) return error;
    }
    if (bytes.size() >= kCapacity) return straight(bytes);
    buffer_ += bytes;
    return {};
  }

  WriteError flush() { return send(buffer_, WriteError::Kind::zero_while_flushing); }

  WriteError straight(const std::string& bytes) {
    std::string rest = bytes;
    return send(rest, WriteError::Kind::zero_while_writing);
  }

  // Offers `rest` until it is all gone; on failure `rest` is what was not accepted.
  WriteError send(std::string& rest, WriteError::Kind on_zero) {
    while (!rest.empty()) {
      calls.push_back(rest);
      const test::WriteStep step = script_.next(rest.size());
      if (step.kind == test::WriteStep::Kind::zero) return {on_zero, 0};
      if (step.kind == test::WriteStep::Kind::accept_up_to) {
        const std::size_t n = step.count < rest.size() ? step.count : rest.size();
        delivered += rest.substr(0, n);
        rest.erase(0, n);
      } else if (step.error == EBADF) {
        rest.clear();
      } else if (step.error == EAGAIN) {
        waits.push_back(calls.size());
      } else if (step.error != EINTR) {
        return {WriteError::Kind::os, step.error};
      }
    }
    return {};
  }

  test::ScriptCursor script_;
  std::string buffer_;
};

}  // namespace kiv::reference
