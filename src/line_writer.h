// The process-wide, line-buffered, locked writer on standard output.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>
#include <sys/types.h>

#include "reentrant_lock.h"

namespace kiv::ipc {

inline constexpr std::size_t kLineBufferCapacity = 1024;

// Where the writer's bytes go: write(2) on fd 1 in production, a script in tests.
struct Descriptor {
  ssize_t (*write)(void* context, const void* bytes, std::size_t count);
  void* context;
};

// How a print failed; `none` when it did not.
struct WriteError {
  enum class Kind { none, os, zero_while_flushing, zero_while_writing } kind = Kind::none;
  int os_error = 0;

  explicit operator bool() const noexcept { return kind != Kind::none; }
  std::string_view message() const noexcept;  // for the two zero-byte kinds
};

// One piece of a line. Pieces known to hold no line feed skip the search for one.
struct Piece {
  std::string_view bytes;
  bool may_hold_line_feed;
};

class LineWriter {
 public:
  // `buffer` holds kLineBufferCapacity bytes and outlives the writer.
  LineWriter(char* buffer, Descriptor target) noexcept : buffer_(buffer), target_(target) {}

  // Writes the pieces of one line under the lock; stops at the first failure.
  WriteError print(std::span<const Piece> pieces) noexcept;

  std::size_t buffered() const noexcept { return size_; }

 private:
  WriteError write_piece(Piece piece) noexcept;
  WriteError buffer_bytes(std::string_view bytes) noexcept;
  WriteError flush() noexcept;
  WriteError write_through(std::string_view bytes) noexcept;
  WriteError write_all(const char* bytes, std::size_t count, std::size_t& accepted,
                       WriteError::Kind on_zero) noexcept;

  char* const buffer_;
  std::size_t size_ = 0;
  const Descriptor target_;
  ReentrantLock lock_;
};

// Prints one line on the process-wide writer, creating it on first use.
// Output failure writes a diagnostic and aborts; closed output is discarded.
void print_to_stdout(std::initializer_list<Piece> pieces) noexcept;

}  // namespace kiv::ipc
