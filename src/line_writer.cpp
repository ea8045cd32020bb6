#include "line_writer.h"

#include <cerrno>
#include <cstring>

namespace kiv::ipc {

static_assert(EAGAIN == EWOULDBLOCK, "one case covers both");

bool LineWriter::ends_with_line_feed() const noexcept {
  const std::size_t size = kLineBufferCapacity - room();  // checks the count before reading the last byte
  return size != 0 && buffer_[size - 1] == '\n';
}

WriteError LineWriter::print(std::span<const Piece> pieces) noexcept {
  for (const Piece& piece : pieces) {
    const WriteError error =
        piece.may_hold_line_feed ? write_searched(piece.bytes) : write_without_line_feed(piece.bytes);
    if (error) return error;
  }
  return {};
}

WriteError LineWriter::write_searched(std::string_view bytes) noexcept {
  const void* found = ::memrchr(bytes.data(), '\n', bytes.size());
  if (found == nullptr) return write_without_line_feed(bytes);
  return write_split_after(bytes, static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()));
}

WriteError LineWriter::write_without_line_feed(std::string_view bytes) noexcept {
  if (ends_with_line_feed()) {
    if (const WriteError error = flush()) return error;
  }
  return buffer_bytes(bytes);
}

// Everything through the last line feed goes out now; the rest is buffered.
WriteError LineWriter::write_split_after(std::string_view bytes, std::size_t last_line_feed) noexcept {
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

WriteError LineWriter::buffer_bytes(std::string_view bytes) noexcept {
  if (bytes.size() > room()) {
    if (const WriteError error = flush()) return error;
  }
  if (bytes.size() >= kLineBufferCapacity) return write_straight(bytes);
  std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

WriteError LineWriter::finish_flush(Written first) noexcept {
  std::size_t accepted = 0;
  const WriteError error = write_rest(buffer_, size_, first, accepted, WriteError::Kind::zero_while_flushing);
  // Keep what the descriptor did not take, at the front.
  if (accepted != size_) std::memmove(buffer_, buffer_ + accepted, size_ - accepted);
  size_ -= accepted;
  return error;
}

WriteError LineWriter::write_straight(std::string_view bytes) noexcept {
  const Written first = target_.write(target_.context, bytes.data(), bytes.size());
  std::size_t accepted = 0;
  return write_rest(bytes.data(), bytes.size(), first, accepted, WriteError::Kind::zero_while_writing);
}

// Repeats write(2) from where it stopped until all `count` bytes are taken;
// `first` is the result of the call already made.
WriteError LineWriter::write_rest(const char* bytes, std::size_t count, Written first, std::size_t& accepted,
                                  WriteError::Kind on_zero) noexcept {
  for (Written result = first;; result = target_.write(target_.context, bytes + accepted, count - accepted)) {
    if (const WriteError error = take_result(result, count, accepted, on_zero)) return error;
    if (accepted == count) return {};
  }
}

// One write(2) result: count what was taken, or wait, or stop with the error.
WriteError LineWriter::take_result(Written result, std::size_t count, std::size_t& accepted,
                                   WriteError::Kind on_zero) noexcept {
  switch (result.error) {
    case 0:
      if (result.accepted == 0) return {on_zero, 0};
      if (result.accepted > count - accepted)
        die_count_out_of_range(result.accepted);  // more than offered: the rest would be read past the bytes
      accepted += result.accepted;
      return {};
    case EINTR:
      return {};  // the same call again
    case EBADF:
      accepted = count;  // closed standard output: discard silently
      return {};
    case EAGAIN:
      // A non-blocking fd 1 is full, not failing: wait for room, then retry.
      if (const int error = target_.wait_writable(target_.context)) return {WriteError::Kind::os, error};
      return {};
    default:
      return {WriteError::Kind::os, result.error};
  }
}

}  // namespace kiv::ipc
