#include "stdout_writer.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <new>

namespace kiv::ipc {
namespace {

Written write_stdout(void*, const void* bytes, std::size_t count) noexcept {
  const ssize_t n = ::write(STDOUT_FILENO, bytes, count);
  if (n >= 0) [[likely]]
    return {static_cast<std::size_t>(n), 0};
  return {0, errno};
}

int wait_stdout_writable(void*) noexcept {
  pollfd ready = {STDOUT_FILENO, POLLOUT, 0};
  while (::poll(&ready, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  return 0;  // also on POLLERR or POLLHUP: the next write(2) reports those
}

// Never destroyed: no static destructor runs at exit or unload.
alignas(StdoutWriter) unsigned char writer_storage[sizeof(StdoutWriter)];
pthread_once_t stdout_writer_once = PTHREAD_ONCE_INIT;
// A child forked while another thread is inside create_once() runs it again
// (glibc restarts an unfinished pthread_once there); the handler registered
// before that fork runs in the child and sets this, so it is not registered twice.
bool fork_handler_registered = false;

void in_forked_child() noexcept {
  fork_handler_registered = true;
  if (StdoutWriter* writer = detail::stdout_writer.load(std::memory_order_relaxed)) writer->reset_for_forked_child();
}

void create_once() noexcept {
  // The C library drops the handler when this object is unloaded. Should
  // registration fail, only a child forked in the middle of a line can block.
  if (!fork_handler_registered && ::pthread_atfork(nullptr, nullptr, in_forked_child) == 0) {
    fork_handler_registered = true;
  }
  void* buffer = std::malloc(kLineBufferCapacity);
  if (buffer == nullptr) die_allocation_failed(kLineBufferCapacity);
  auto* writer = new (writer_storage) StdoutWriter(static_cast<char*>(buffer));
  detail::stdout_writer.store(writer, std::memory_order_release);
}

}  // namespace

StdoutWriter::StdoutWriter(char* buffer) noexcept
    : writer_(buffer, {write_stdout, wait_stdout_writable, nullptr}), process_(::getpid()) {}

void StdoutWriter::reset_for_forked_child() noexcept {
  lock_.forget_holder();
  writer_.drop_buffered();
  process_.store(::getpid(), std::memory_order_relaxed);
}

void StdoutWriter::adopt_if_forked() noexcept {
  const pid_t now = ::getpid();
  pid_t recorded = process_.load(std::memory_order_relaxed);
  // Only one thread adopts; the others then wait as usual.
  if (recorded != now && process_.compare_exchange_strong(recorded, now, std::memory_order_relaxed)) {
    lock_.forget_holder();
    writer_.drop_buffered();
  }
}

namespace detail {

std::atomic<StdoutWriter*> stdout_writer{nullptr};

StdoutWriter& create_stdout_writer() noexcept {
  ::pthread_once(&stdout_writer_once, create_once);
  return *stdout_writer.load(std::memory_order_acquire);
}

}  // namespace detail

}  // namespace kiv::ipc
