#include "line_writer.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "diagnostics.h"

namespace kiv::ipc {
namespace {

constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

std::size_t last_line_feed(std::string_view bytes) noexcept {
  if (bytes.size() < 16) {
    for (std::size_t i = bytes.size(); i-- > 0;)
      if (bytes[i] == '\n') return i;
    return kNotFound;
  }
  const void* found = ::memrchr(bytes.data(), '\n', bytes.size());
  return found == nullptr ? kNotFound : static_cast<std::size_t>(static_cast<const char*>(found) - bytes.data());
}

}  // namespace

std::string_view WriteError::message() const noexcept {
  switch (kind) {
    case Kind::zero_while_flushing: return "failed to write the buffered data";
    case Kind::zero_while_writing: return "failed to write whole buffer";
    default: return {};
  }
}

WriteError LineWriter::print(std::span<const Piece> pieces) noexcept {
  lock_.lock();
  WriteError error;
  for (const Piece& piece : pieces) {
    error = write_piece(piece);
    if (error) break;
  }
  lock_.unlock();
  return error;
}

WriteError LineWriter::write_piece(Piece piece) noexcept {
  const std::size_t line_feed = piece.may_hold_line_feed ? last_line_feed(piece.bytes) : kNotFound;
  if (line_feed == kNotFound) {
    if (size_ != 0 && buffer_[size_ - 1] == '\n') {
      if (WriteError error = flush()) return error;
    }
    return buffer_bytes(piece.bytes);
  }
  const std::string_view head(piece.bytes.data(), line_feed + 1);
  const std::string_view tail(piece.bytes.data() + head.size(), piece.bytes.size() - head.size());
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

WriteError LineWriter::flush() noexcept {
  std::size_t accepted = 0;
  const WriteError error = write_all(buffer_, size_, accepted, WriteError::Kind::zero_while_flushing);
  // Keep what the descriptor did not take, at the front.
  std::memmove(buffer_, buffer_ + accepted, size_ - accepted);
  size_ -= accepted;
  return error;
}

WriteError LineWriter::write_through(std::string_view bytes) noexcept {
  std::size_t accepted = 0;
  return write_all(bytes.data(), bytes.size(), accepted, WriteError::Kind::zero_while_writing);
}

WriteError LineWriter::write_all(const char* bytes, std::size_t count, std::size_t& accepted,
                                 WriteError::Kind on_zero) noexcept {
  while (accepted < count) {
    const ssize_t n = target_.write(target_.context, bytes + accepted, count - accepted);
    if (n > 0) {
      accepted += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return {on_zero, 0};
    } else if (errno == EBADF) {
      accepted = count;  // closed standard output: discard silently
    } else if (errno != EINTR) {
      return {WriteError::Kind::os, errno};
    }
  }
  return {};
}

namespace {

ssize_t write_stdout(void*, const void* bytes, std::size_t count) noexcept {
  return ::write(STDOUT_FILENO, bytes, count);
}

// Never destroyed: no static destructor runs at exit or unload.
alignas(LineWriter) unsigned char writer_storage[sizeof(LineWriter)];
std::atomic<LineWriter*> stdout_writer{nullptr};
pthread_once_t stdout_writer_once = PTHREAD_ONCE_INIT;

void create_stdout_writer() noexcept {
  void* buffer = std::malloc(kLineBufferCapacity);
  if (buffer == nullptr) die_allocation_failed(kLineBufferCapacity);
  auto* writer = new (writer_storage) LineWriter(static_cast<char*>(buffer), {write_stdout, nullptr});
  stdout_writer.store(writer, std::memory_order_release);
}

LineWriter& get_stdout_writer() noexcept {
  LineWriter* writer = stdout_writer.load(std::memory_order_acquire);
  if (writer != nullptr) [[likely]]
    return *writer;
  ::pthread_once(&stdout_writer_once, create_stdout_writer);
  return *stdout_writer.load(std::memory_order_acquire);
}

}  // namespace

void print_to_stdout(std::initializer_list<Piece> pieces) noexcept {
  const WriteError error = get_stdout_writer().print({pieces.begin(), pieces.size()});
  if (error) die_printing_failed(error.os_error, error.message());
}

}  // namespace kiv::ipc
