#include "line_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "diagnostics.h"

namespace kiv::ipc {
namespace {
constexpr ssize_t kNoResult = -2;  // no write(2) call made yet
}  // namespace

std::string_view WriteError::message() const noexcept {
  switch (kind) {
    case Kind::zero_while_flushing:
      return "failed to write the buffered data";
    case Kind::zero_while_writing:
      return "failed to write whole buffer";
    default:
      return {};
  }
}

// The buffer's fill, kept in registers across the pieces of a line: stores
// through the char buffer would otherwise force reloads of the members.
struct LineWriter::Cursor {
  std::size_t size;
  bool ends_with_line_feed;

  static Cursor of(const char* buffer, std::size_t size) noexcept {
    return {size, size != 0 && buffer[size - 1] == '\n'};
  }
};

WriteError LineWriter::print(std::span<const Piece> pieces) noexcept {
  const bool locked = lock();
  const WriteError error = print_locked(pieces);
  unlock(locked);
  return error;
}

WriteError LineWriter::print_locked(std::span<const Piece> pieces) noexcept {
  Cursor at = Cursor::of(buffer_, size_);
  WriteError error;
  for (const Piece& piece : pieces) {
    error = write_piece(piece, at);
    if (error) break;
  }
  size_ = at.size;
  return error;
}

// The rules for one piece, with the common case inline: a piece without a
// line feed that fits.
WriteError LineWriter::write_piece(const Piece& piece, Cursor& at) noexcept {
  const std::string_view bytes = piece.bytes;
  if (bytes.size() < kLineBufferCapacity - at.size && !at.ends_with_line_feed && !holds_line_feed(piece)) {
    bytes::copy_short(buffer_ + at.size, bytes.data(), bytes.size());
    at.size += bytes.size();
    return {};
  }
  size_ = at.size;
  const WriteError error = piece.may_hold_line_feed ? write_text(bytes) : write_without_line_feed(bytes);
  at = Cursor::of(buffer_, size_);
  return error;
}

WriteError LineWriter::write_text(std::string_view bytes) noexcept {
  const void* found = ::memrchr(bytes.data(), '\n', bytes.size());
  if (found == nullptr) return write_without_line_feed(bytes);
  return write_through_line_feed(bytes, static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data()));
}

WriteError LineWriter::write_without_line_feed(std::string_view bytes) noexcept {
  if (Cursor::of(buffer_, size_).ends_with_line_feed) {
    if (WriteError error = flush()) return error;
  }
  return buffer_bytes(bytes);
}

// Everything through the last line feed goes out now; the rest is buffered.
WriteError LineWriter::write_through_line_feed(std::string_view bytes, std::size_t line_feed) noexcept {
  const std::string_view head(bytes.data(), line_feed + 1);
  const std::string_view tail(bytes.data() + head.size(), bytes.size() - head.size());
  WriteError error;
  if (size_ == 0) {
    error = write_through(head);
  } else {
    error = buffer_bytes(head);
    if (!error) error = flush();
  }
  if (error || tail.empty()) return error;
  return buffer_bytes(tail);
}

WriteError LineWriter::buffer_bytes(std::string_view bytes) noexcept {
  const std::size_t free_space = kLineBufferCapacity - size_;
  if (bytes.size() > free_space) {
    if (WriteError error = flush()) return error;
  }
  // Bytes that would fill the whole buffer on their own skip the copy.
  if (bytes.size() >= kLineBufferCapacity) return write_through(bytes);
  std::memcpy(buffer_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {};
}

WriteError LineWriter::finish_flush(ssize_t first_result) noexcept {
  std::size_t accepted = 0;
  const WriteError error = write_all(buffer_, size_, accepted, WriteError::Kind::zero_while_flushing, first_result);
  // Keep what the descriptor did not take, at the front.
  if (accepted != size_) std::memmove(buffer_, buffer_ + accepted, size_ - accepted);
  size_ -= accepted;
  return error;
}

WriteError LineWriter::write_through(std::string_view bytes) noexcept {
  std::size_t accepted = 0;
  return write_all(bytes.data(), bytes.size(), accepted, WriteError::Kind::zero_while_writing, kNoResult);
}

// Repeats write(2) from the front until all is accepted, starting from the
// result of a call already made when `first_result` is not kNoResult.
WriteError LineWriter::write_all(const char* bytes, std::size_t count, std::size_t& accepted, WriteError::Kind on_zero,
                                 ssize_t first_result) noexcept {
  ssize_t n = first_result;
  while (accepted < count) {
    if (n == kNoResult) n = target_.write(target_.context, bytes + accepted, count - accepted);
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return {on_zero, 0};
    } else if (errno == EBADF) {
      accepted = count;  // closed standard output: discard silently
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking fd 1 is full, not failing: wait for room, then retry.
      if (const int error = target_.wait_writable(target_.context)) return {WriteError::Kind::os, error};
    } else if (errno != EINTR) {
      return {WriteError::Kind::os, errno};
    }
    n = kNoResult;
  }
  return {};
}

namespace {

ssize_t write_stdout(void*, const void* bytes, std::size_t count) noexcept {
  return ::write(STDOUT_FILENO, bytes, count);
}

int wait_stdout_writable(void*) noexcept {
  pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;  // also on POLLERR or POLLHUP: the next write(2) reports those
}

// Never destroyed: no static destructor runs at exit or unload.
alignas(LineWriter) unsigned char writer_storage[sizeof(LineWriter)];
pthread_once_t stdout_writer_once = PTHREAD_ONCE_INIT;
bool fork_handler_registered = false;  // survives a fork that made the child redo the creation

void reset_in_forked_child() noexcept {
  fork_handler_registered = true;
  if (LineWriter* writer = detail::stdout_writer.load(std::memory_order_relaxed)) writer->reset_in_forked_child();
}

void create_once() noexcept {
  // The C library drops the handler when this object is unloaded. Should
  // registration fail, only a child forked in the middle of a line can block.
  if (!fork_handler_registered && ::pthread_atfork(nullptr, nullptr, reset_in_forked_child) == 0) {
    fork_handler_registered = true;
  }
  void* buffer = std::malloc(kLineBufferCapacity);
  if (buffer == nullptr) die_allocation_failed(kLineBufferCapacity);
  auto* writer =
      new (writer_storage) LineWriter(static_cast<char*>(buffer), {write_stdout, wait_stdout_writable, nullptr});
  detail::stdout_writer.store(writer, std::memory_order_release);
}

}  // namespace

namespace detail {

std::atomic<LineWriter*> stdout_writer{nullptr};

LineWriter& create_stdout_writer() noexcept {
  ::pthread_once(&stdout_writer_once, create_once);
  return *stdout_writer.load(std::memory_order_acquire);
}

void die_printing_failed(WriteError error) noexcept {
  kiv::ipc::die_printing_failed(error.os_error, error.message());
}

}  // namespace detail

}  // namespace kiv::ipc
