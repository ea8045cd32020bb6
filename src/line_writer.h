// The line writer: the pieces of each line become write(2) calls on a
// descriptor, and only an unfinished line is ever held back.
//
// The rules, applied to each piece in turn (the piece rules):
// - A piece without a line feed is buffered; a buffer that ends in a line
//   feed (a line a failed write left behind) is flushed first.
// - A piece with line feeds is split after its last one. The head goes out
//   now: straight when the buffer is empty, else appended and the buffer
//   flushed. The tail is buffered.
// - Buffering bytes that do not fit flushes first. Bytes that would fill the
//   whole buffer on their own go straight out instead of being copied.
// - Each write(2) is repeated from where it stopped until every byte is taken:
//   EINTR repeats the call, EAGAIN waits for room, EBADF (closed output)
//   counts the rest as written. Zero bytes taken or any other error stops the
//   print, and its remaining pieces are not written.
// After a failure the bytes not taken stay at the front of the buffer and go
// out first with the next print, so a caller may carry on. The library's own
// caller never does: it aborts. The writer takes no lock; its caller
// serialises prints.
//
// The output is a type, not a pointer: the library's is fd 1 (stdout_writer.h),
// whose write(2) is then a direct call into the C library; the tests' is a
// scripted Descriptor.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "byte_words.h"
#include "descriptor.h"
#include "diagnostics.h"
#include "piece.h"

namespace kiv::ipc {

inline constexpr std::size_t kLineBufferCapacity = 1024;

// The unfinished line and its length; all zero bits is empty.
struct LineBuffer {
  std::size_t size;
  char bytes[kLineBufferCapacity];
};

// Output: `Written write(const void*, std::size_t)`, one write(2), and
// `int wait_writable()`, called after EAGAIN: 0 once a write may succeed, or an errno.
template <typename Output>
class LineWriter {
 public:
  // `line` outlives the writer; the writer keeps no state of its own.
  LineWriter(LineBuffer& line, Output output) noexcept : buffer_(line.bytes), size_(line.size), output_(output) {}

  // Writes the pieces of one line by the piece rules; stops at the first failure.
  WriteError print(std::span<const Piece> pieces) noexcept;

  // The same for pieces known at the call site, with the usual line in one go.
  // Inlined so the pieces stay constants: as a call, 121-145 instructions more (-O3, -O2, callgrind).
  template <typename... Pieces>
  [[gnu::always_inline]] WriteError print_each(const Pieces&... pieces) noexcept {
    if (size_ == 0) {
      size_ = build_usual_line(buffer_, pieces...);
      if (size_ != 0) return flush();
    }
    return print_by_the_rules(pieces...);
  }

  // Shortcut of the piece rules for the usual line: no line feed before its
  // final "\n", and room for all of it in an empty buffer. From an empty
  // buffer the rules would append each piece and flush once at that "\n";
  // copying all and writing it in one go is the same. Copies the line to `to`
  // (kLineBufferCapacity bytes) and gives its size, or gives 0, copying
  // nothing, when the line is not a usual one. It reads no writer state, so
  // the line can be built before the lock, on the caller's stack.
  template <typename... Pieces>
  [[gnu::always_inline]] static std::size_t build_usual_line(char* to, const Pieces&... pieces) noexcept {
    if (!is_usual_line(pieces...)) return 0;
    char* end = to;
    ((end = pieces.copy_to(end)), ...);
    return static_cast<std::size_t>(end - to);
  }

  // Writes a line build_usual_line built in `built` (whose size is 0 when it
  // was not a usual line) as print_each would have with the same pieces on
  // `line`: straight from `built` when `line` is empty, and what a failure
  // leaves then moved into `line`, to go out first with the next print; else
  // by the rules, behind the bytes a failed write left. Static, so the usual
  // line makes no writer object to hand to an out-of-line call.
  template <typename... Pieces>
  [[gnu::always_inline]] static WriteError print_built(LineBuffer& line, LineBuffer& built, Output output,
                                                       const Pieces&... pieces) noexcept {
    if (built.size == 0 || line.size != 0) return LineWriter(line, output).print_by_the_rules(pieces...);
    const Written first = output.write(built.bytes, built.size);
    if (first.accepted == built.size) return {};
    return finish_built(line, built, output, first);
  }

  // The same where this writer's own buffer is `built`: it holds the usual
  // line, or is empty and the line goes by the rules.
  template <typename... Pieces>
  [[gnu::always_inline]] WriteError print_built_here(const Pieces&... pieces) noexcept {
    if (size_ != 0) return flush();
    return print_by_the_rules(pieces...);
  }

  std::size_t buffered() const noexcept { return size_; }

 private:
  template <typename... Pieces>
  static bool is_usual_line(const Pieces&... pieces) noexcept {
    constexpr std::size_t kLast = sizeof...(Pieces) - 1;
    std::size_t index = 0;
    bool ends_in_line_feed = false;
    ((ends_in_line_feed = index++ == kLast && is_line_feed(pieces)), ...);
    if (!ends_in_line_feed) return false;
    const std::size_t total = (pieces.size() + ...);
    if (total > kLineBufferCapacity || total == 1) return false;  // "\n" alone is written straight
    index = 0;
    return !((index++ != kLast && holds_line_feed(pieces)) || ...);
  }

  static bool is_line_feed(const Piece& piece) noexcept { return piece.bytes.size() == 1 && piece.bytes[0] == '\n'; }
  static bool is_line_feed(const auto&) noexcept { return false; }

  static bool holds_line_feed(const Piece& piece) noexcept {
    if (!piece.needs_search) return false;
    const std::string_view bytes = piece.bytes;
    if (bytes.size() < bytes::kShort) return bytes::short_holds_line_feed(bytes.data(), bytes.size());
    return std::memchr(bytes.data(), '\n', bytes.size()) != nullptr;
  }
  static bool holds_line_feed(const auto&) noexcept { return false; }

  template <typename... Pieces>
  WriteError print_by_the_rules(const Pieces&... pieces) noexcept {
    char scratch[sizeof...(Pieces)][kPieceScratch];
    std::size_t index = 0;
    const Piece as_pieces[] = {pieces.piece(scratch[index++])...};
    return print(as_pieces);
  }

  // Hands the whole buffer to the output; one call in the usual case.
  // Inlined: 5-11 instructions fewer per line (-O3, -O2, callgrind).
  [[gnu::always_inline]] WriteError flush() noexcept {
    if (size_ == 0) return {};  // an empty buffer makes no call at all
    if (size_ > kLineBufferCapacity) die_on_impossible_count(size_);
    const Written first = output_.write(buffer_, size_);
    if (first.accepted == size_) {
      size_ = 0;
      return {};
    }
    return finish_flush(first);
  }

  bool ends_with_line_feed() const noexcept;
  WriteError write_searched(std::string_view bytes) noexcept;
  WriteError write_without_line_feed(std::string_view bytes) noexcept;
  WriteError write_split_after(std::string_view bytes, std::size_t last_line_feed) noexcept;
  WriteError buffer_bytes(std::string_view bytes) noexcept;
  WriteError finish_flush(Written first) noexcept;
  static WriteError finish_built(LineBuffer& line, LineBuffer& built, Output output, Written first) noexcept;
  WriteError write_straight(std::string_view bytes) noexcept;
  WriteError write_rest(const char* bytes, std::size_t count, Written first, std::size_t& accepted,
                        WriteError::Kind on_zero) noexcept;
  WriteError take_result(Written result, std::size_t count, std::size_t& accepted, WriteError::Kind on_zero) noexcept;

  // The free space, checked where the count is used: a count beyond the
  // buffer (a broken lock) would hand write(2) or memcpy memory outside it.
  std::size_t room() const noexcept {
    if (size_ > kLineBufferCapacity) die_on_impossible_count(size_);
    return kLineBufferCapacity - size_;
  }

  char* const buffer_;
  std::size_t& size_;
  [[no_unique_address]] const Output output_;  // fd 1's takes no room
};

// The piece rules' steps beyond the usual line. Where the output is fd 1 they
// are instantiated once, in stdout_writer.cpp.

static_assert(EAGAIN == EWOULDBLOCK, "one case covers both");

template <typename Output>
bool LineWriter<Output>::ends_with_line_feed() const noexcept {
  const std::size_t size = kLineBufferCapacity - room();  // checks the count before reading the last byte
  return size != 0 && buffer_[size - 1] == '\n';
}

template <typename Output>
WriteError LineWriter<Output>::print(std::span<const Piece> pieces) noexcept {
  for (const Piece& piece : pieces) {
    const WriteError error = piece.needs_search ? write_searched(piece.bytes) : write_without_line_feed(piece.bytes);
    if (error) return error;
  }
  return {};
}

template <typename Output>
WriteError LineWriter<Output>::write_searched(std::string_view bytes) noexcept {
  const void* found = ::memrchr(bytes.data(), '\n', bytes.size());
  if (found == nullptr) return write_without_line_feed(bytes);
  return write_split_after(bytes, static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()));
}

template <typename Output>
WriteError LineWriter<Output>::write_without_line_feed(std::string_view bytes) noexcept {
  if (ends_with_line_feed()) {
    if (const WriteError error = flush()) return error;
  }
  return buffer_bytes(bytes);
}

// Everything through the last line feed goes out now; the rest is buffered.
template <typename Output>
WriteError LineWriter<Output>::write_split_after(std::string_view bytes, std::size_t last_line_feed) noexcept {
  // Constructed, not substr(): no path here may throw.
  const std::string_view head(bytes.data(), last_line_feed + 1);
  const std::string_view tail(bytes.data() + head.size(), bytes.size() - head.size());
  WriteError error;
  if (size_ == 0) {
    error = write_straight(head);
  } else {
    error = buffer_bytes(head);
    if (!error) error = flush();
  }
  if (error || tail.empty()) return error;
  return buffer_bytes(tail);
}

template <typename Output>
WriteError LineWriter<Output>::buffer_bytes(std::string_view bytes) noexcept {
  if (bytes.size() > room()) {
    if (const WriteError error = flush()) return error;
  }
  if (bytes.size() >= kLineBufferCapacity) return write_straight(bytes);
  std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

template <typename Output>
WriteError LineWriter<Output>::finish_flush(Written first) noexcept {
  std::size_t accepted = 0;
  const WriteError error = write_rest(buffer_, size_, first, accepted, WriteError::Kind::zero_while_flushing);
  // Keep what the descriptor did not take, at the front.
  if (accepted != size_) std::memmove(buffer_, buffer_ + accepted, size_ - accepted);
  size_ -= accepted;
  return error;
}

// The rest of a built line, written as finish_flush writes the rest of a
// buffer; whatever is not taken then becomes `line`'s content.
template <typename Output>
WriteError LineWriter<Output>::finish_built(LineBuffer& line, LineBuffer& built, Output output,
                                            Written first) noexcept {
  const WriteError error = LineWriter(built, output).finish_flush(first);
  std::memcpy(line.bytes, built.bytes, built.size);
  line.size = built.size;
  return error;
}

template <typename Output>
WriteError LineWriter<Output>::write_straight(std::string_view bytes) noexcept {
  const Written first = output_.write(bytes.data(), bytes.size());
  std::size_t accepted = 0;
  return write_rest(bytes.data(), bytes.size(), first, accepted, WriteError::Kind::zero_while_writing);
}

// Repeats write(2) from where it stopped until all `count` bytes are taken;
// `first` is the result of the call already made.
template <typename Output>
WriteError LineWriter<Output>::write_rest(const char* bytes, std::size_t count, Written first, std::size_t& accepted,
                                          WriteError::Kind on_zero) noexcept {
  for (Written result = first;; result = output_.write(bytes + accepted, count - accepted)) {
    if (const WriteError error = take_result(result, count, accepted, on_zero)) return error;
    if (accepted == count) return {};
  }
}

// One write(2) result: count what was taken, or wait, or stop with the error.
template <typename Output>
WriteError LineWriter<Output>::take_result(Written result, std::size_t count, std::size_t& accepted,
                                           WriteError::Kind on_zero) noexcept {
  switch (result.error) {
    case 0:
      if (result.accepted == 0) return {on_zero, 0};
      if (result.accepted > count - accepted)
        die_on_impossible_count(result.accepted);  // more than offered: the rest would be read past the bytes
      accepted += result.accepted;
      return {};
    case EINTR:
      return {};  // the same call again
    case EBADF:
      accepted = count;  // closed standard output: discard silently
      return {};
    case EAGAIN:
      // A non-blocking fd 1 is full, not failing: wait for room, then retry.
      if (const int error = output_.wait_writable()) return {WriteError::Kind::os, error};
      return {};
    default:
      return {WriteError::Kind::os, result.error};
  }
}

}  // namespace kiv::ipc
