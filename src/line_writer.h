// The process-wide, line-buffered, locked writer on standard output.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "reentrant_lock.h"

namespace kiv::ipc {

inline constexpr std::size_t kLineBufferCapacity = 1024;

// Where the writer's bytes go: write(2) on fd 1 in production, a script in tests.
struct Descriptor {
  ssize_t (*write)(void* context, const void* bytes, std::size_t count);
  // Called after EAGAIN: returns once a write may succeed (0), or an errno.
  int (*wait_writable)(void* context);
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
  WriteError print(std::span<const Piece> pieces) noexcept {
    lock_.lock();
    Cursor at = cursor();
    WriteError error;
    for (const Piece& piece : pieces) {
      error = write_piece(piece, at);
      if (error) break;
    }
    size_ = at.size;
    lock_.unlock();
    return error;
  }

  // The same for pieces known at the call site, so each one's checks fold away.
  template <typename... Pieces>
  [[gnu::always_inline]] WriteError print_each(const Pieces&... pieces) noexcept {
    lock_.lock();
    WriteError error;
    if (gather_whole_line(pieces...)) {
      error = flush();
    } else {
      Cursor at = cursor();
      (void)((error = write_piece(pieces, at), !error) && ...);
      size_ = at.size;
    }
    lock_.unlock();
    return error;
  }

  std::size_t buffered() const noexcept { return size_; }

  // In a forked child: the lock's holder and the line in the buffer belong
  // to a parent thread that the child does not have.
  void reset_in_forked_child() noexcept {
    lock_.reset_in_forked_child();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kShortPiece = 16;  // searched inline; longer ones use memrchr
  static constexpr ssize_t kNoResult = -2;        // no write(2) call made yet

  // The buffer's fill, kept in registers across the pieces of a line: stores
  // through the char buffer would otherwise force reloads of the members.
  struct Cursor {
    std::size_t size;
    bool ends_with_line_feed;
  };
  Cursor cursor() const noexcept { return {size_, size_ != 0 && buffer_[size_ - 1] == '\n'}; }

  // The usual line in one go: into an empty buffer, no line feed before the
  // final "\n", and room for all of it. The piece rules would append every
  // piece and then flush once, so this does just that, without their checks.
  template <typename... Pieces>
  [[gnu::always_inline]] bool gather_whole_line(const Pieces&... pieces) noexcept {
    constexpr std::size_t kLast = sizeof...(Pieces) - 1;
    std::size_t index = 0;
    bool ends_in_line_feed = false;
    ((ends_in_line_feed = index++ == kLast && pieces.bytes.size() == 1 && pieces.bytes[0] == '\n'), ...);
    if (size_ != 0 || !ends_in_line_feed) return false;
    const std::size_t total = (pieces.bytes.size() + ...);
    if (total > kLineBufferCapacity || total == 1) return false;  // "\n" alone is written straight
    index = 0;
    if (((index++ != kLast && pieces.may_hold_line_feed && contains_line_feed(pieces.bytes)) || ...)) return false;
    char* to = buffer_;
    ((copy_short(to, pieces.bytes.data(), pieces.bytes.size()), to += pieces.bytes.size()), ...);
    size_ = total;
    return true;
  }

  [[gnu::always_inline]] static bool contains_line_feed(std::string_view bytes) noexcept {
    if (bytes.size() < kShortPiece) return holds_line_feed(bytes);
    return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr;
  }

  // The rules for one piece, with the common case inline: a piece without a
  // line feed that fits.
  [[gnu::always_inline]] WriteError write_piece(const Piece& piece, Cursor& at) noexcept {
    const std::string_view bytes = piece.bytes;
    if (piece.may_hold_line_feed) {
      if (bytes.size() >= kShortPiece) return out_of_line(&LineWriter::write_long_text, bytes, at);
      if (holds_line_feed(bytes)) {
        size_ = at.size;
        const WriteError error = write_through_line_feed(bytes, bytes.find_last_of('\n'));
        at = cursor();
        return error;
      }
    }
    if (bytes.size() < kLineBufferCapacity - at.size && !at.ends_with_line_feed) {
      copy_short(buffer_ + at.size, bytes.data(), bytes.size());
      at.size += bytes.size();
      return {};
    }
    return out_of_line(&LineWriter::write_without_line_feed, bytes, at);
  }

  WriteError out_of_line(WriteError (LineWriter::*rule)(std::string_view), std::string_view bytes,
                         Cursor& at) noexcept {
    size_ = at.size;
    const WriteError error = (this->*rule)(bytes);
    at = cursor();
    return error;
  }

  // Word-at-a-time test for a line feed in fewer than 16 bytes.
  [[gnu::always_inline]] static bool holds_line_feed(std::string_view bytes) noexcept {
    const char* p = bytes.data();
    const std::size_t n = bytes.size();
    if (n >= 8)
      return word_holds_line_feed(load<std::uint64_t>(p)) || word_holds_line_feed(load<std::uint64_t>(p + n - 8));
    if (n >= 4) {
      // Both halves in one word: the overlap does not matter for a yes-or-no answer.
      const std::uint64_t word = load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + n - 4)} << 32;
      return word_holds_line_feed(word);
    }
    bool found = false;
    for (std::size_t i = 0; i < n; ++i) found |= p[i] == '\n';
    return found;
  }
  static bool word_holds_line_feed(std::uint64_t word) noexcept {
    const std::uint64_t x = word ^ 0x0A0A0A0A0A0A0A0AULL;  // zero bytes where the line feeds were
    return ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) != 0;
  }

  template <typename Word>
  static Word load(const char* p) noexcept {
    Word word;
    std::memcpy(&word, p, sizeof word);
    return word;
  }
  template <typename Word>
  static void store(char* p, Word word) noexcept {
    std::memcpy(p, &word, sizeof word);
  }

  // Short copies inline, with overlapping word moves instead of a call to memcpy.
  [[gnu::always_inline]] static void copy_short(char* to, const char* from, std::size_t n) noexcept {
    if (n > kShortPiece) {
      std::memcpy(to, from, n);
    } else if (n >= 8) {
      const auto head = load<std::uint64_t>(from);
      const auto tail = load<std::uint64_t>(from + n - 8);
      store(to, head);
      store(to + n - 8, tail);
    } else if (n >= 4) {
      const auto head = load<std::uint32_t>(from);
      const auto tail = load<std::uint32_t>(from + n - 4);
      store(to, head);
      store(to + n - 4, tail);
    } else if (n != 0) {
      const char first = from[0];
      const char middle = from[n / 2];
      const char last = from[n - 1];
      to[0] = first;
      to[n / 2] = middle;
      to[n - 1] = last;
    }
  }

  // Hands the whole buffer to the descriptor; one call in the usual case.
  [[gnu::always_inline]] WriteError flush() noexcept {
    if (size_ == 0) return {};  // an empty buffer makes no call at all
    const ssize_t n = target_.write(target_.context, buffer_, size_);
    if (n >= 0 && static_cast<std::size_t>(n) == size_) [[likely]] {
      size_ = 0;
      return {};
    }
    return finish_flush(n);
  }

  WriteError write_long_text(std::string_view bytes) noexcept;
  WriteError write_without_line_feed(std::string_view bytes) noexcept;
  WriteError write_through_line_feed(std::string_view bytes, std::size_t line_feed) noexcept;
  WriteError buffer_bytes(std::string_view bytes) noexcept;
  WriteError finish_flush(ssize_t first_result) noexcept;
  WriteError write_through(std::string_view bytes) noexcept;
  WriteError write_all(const char* bytes, std::size_t count, std::size_t& accepted, WriteError::Kind on_zero,
                       ssize_t first_result) noexcept;

  char* const buffer_;
  std::size_t size_ = 0;
  const Descriptor target_;
  ReentrantLock lock_;
};

namespace detail {
extern std::atomic<LineWriter*> stdout_writer;
LineWriter& create_stdout_writer() noexcept;
[[noreturn]] void die_printing_failed(const WriteError& error) noexcept;
}  // namespace detail

// The process-wide writer on fd 1, created on first use; afterwards one atomic load.
inline LineWriter& stdout_writer() noexcept {
  LineWriter* writer = detail::stdout_writer.load(std::memory_order_acquire);
  if (writer != nullptr) [[likely]]
    return *writer;
  return detail::create_stdout_writer();
}

// Keeps the caller's thread from being cancelled while it holds the lock: a
// cancel then waits for the thread's next cancellation point after the call.
class CancellationDeferred {
 public:
  CancellationDeferred() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
  ~CancellationDeferred() {
    int disabled;
    ::pthread_setcancelstate(previous_, &disabled);
  }
  CancellationDeferred(const CancellationDeferred&) = delete;
  CancellationDeferred& operator=(const CancellationDeferred&) = delete;

 private:
  int previous_;
};

// Prints one line on the process-wide writer. Output failure writes a
// diagnostic and aborts, still uncancellable; closed output is discarded.
template <typename... Pieces>
[[gnu::always_inline]] inline void print_to_stdout(const Pieces&... pieces) noexcept {
  const CancellationDeferred deferred;
  const WriteError error = stdout_writer().print_each(pieces...);
  if (error) [[unlikely]]
    detail::die_printing_failed(error);
}

}  // namespace kiv::ipc
