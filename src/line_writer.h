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

#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define KIV_IPC_KNOWS_SINGLE_THREADED 1
#endif

#include "byte_words.h"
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

inline constexpr std::size_t kPieceScratch = 24;  // room for a piece formatted for the piece rules

// One piece of a line. Pieces known to hold no line feed skip the search for one.
// Other piece types (a number formatted in place) hold no line feed and give
// their size(), copy_to(char*) and, for the piece rules, a Piece.
struct Piece {
  std::string_view bytes;
  bool may_hold_line_feed;

  std::size_t size() const noexcept { return bytes.size(); }
  [[gnu::always_inline]] char* copy_to(char* to) const noexcept {
    bytes::copy_short(to, bytes.data(), bytes.size());
    return to + bytes.size();
  }
  Piece piece(char (&)[kPieceScratch]) const noexcept { return *this; }
};

class LineWriter {
 public:
  // `buffer` holds kLineBufferCapacity bytes and outlives the writer.
  LineWriter(char* buffer, Descriptor target) noexcept : buffer_(buffer), target_(target) {}

  // Writes the pieces of one line under the lock, by the piece rules; stops
  // at the first failure.
  WriteError print(std::span<const Piece> pieces) noexcept;

  // The same for pieces known at the call site, with the usual line in one go.
  template <typename... Pieces>
  [[gnu::always_inline]] WriteError print_each(const Pieces&... pieces) noexcept {
    const bool locked = lock();
    WriteError error;
    if (is_whole_line(pieces...)) [[likely]] {
      char* to = buffer_;
      ((to = pieces.copy_to(to)), ...);
      size_ = static_cast<std::size_t>(to - buffer_);
      error = flush();
    } else {
      error = print_by_the_rules(pieces...);
    }
    unlock(locked);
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
  // Until the process starts a second thread no other thread can print, so
  // the lock is left alone, as the C library's own streams do.
  [[gnu::always_inline]] bool lock() noexcept {
#if KIV_IPC_KNOWS_SINGLE_THREADED
    if (__libc_single_threaded != 0) return false;
#endif
    lock_.lock();
    return true;
  }
  [[gnu::always_inline]] void unlock(bool locked) noexcept {
    if (locked) lock_.unlock();
  }

  // Shortcut of the piece rules for the usual line: an empty buffer, room for
  // all of it, and no line feed before its final "\n". The rules would append
  // each piece and flush once at that "\n"; copying all and flushing is the same.
  template <typename... Pieces>
  [[gnu::always_inline]] bool is_whole_line(const Pieces&... pieces) const noexcept {
    constexpr std::size_t kLast = sizeof...(Pieces) - 1;
    std::size_t index = 0;
    bool ends_in_line_feed = false;
    ((ends_in_line_feed = index++ == kLast && is_line_feed(pieces)), ...);
    if (size_ != 0 || !ends_in_line_feed) return false;
    const std::size_t total = (pieces.size() + ...);
    if (total > kLineBufferCapacity || total == 1) return false;  // "\n" alone is written straight
    index = 0;
    return !((index++ != kLast && holds_line_feed(pieces)) || ...);
  }

  [[gnu::always_inline]] static bool is_line_feed(const Piece& piece) noexcept {
    return piece.bytes.size() == 1 && piece.bytes[0] == '\n';
  }
  static bool is_line_feed(const auto&) noexcept {
    return false;
  }

  [[gnu::always_inline]] static bool holds_line_feed(const Piece& piece) noexcept {
    if (!piece.may_hold_line_feed) return false;
    const std::string_view bytes = piece.bytes;
    if (bytes.size() < bytes::kShort) return bytes::short_holds_line_feed(bytes.data(), bytes.size());
    return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr;
  }
  static bool holds_line_feed(const auto&) noexcept {
    return false;
  }

  // By value, so that the call site's pieces do not escape and stay constants.
  template <typename... Pieces>
  [[gnu::noinline]] WriteError print_by_the_rules(Pieces... pieces) noexcept {
    char scratch[sizeof...(Pieces)][kPieceScratch];
    std::size_t index = 0;
    const Piece as_pieces[] = {pieces.piece(scratch[index++])...};
    return print_locked(as_pieces);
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

  struct Cursor;
  WriteError print_locked(std::span<const Piece> pieces) noexcept;
  WriteError write_piece(const Piece& piece, Cursor& at) noexcept;
  WriteError write_text(std::string_view bytes) noexcept;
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
[[noreturn]] void die_printing_failed(WriteError error) noexcept;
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
  ~CancellationDeferred() { ::pthread_setcancelstate(previous_, nullptr); }  // glibc and musl take a null old state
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
