#include "diagnostics.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "decimal.h"
#include "last_words.h"
#include "utf8.h"

namespace kiv::ipc {
namespace {

// abort() from a SIGABRT handler would run that handler again, and it may
// print again: the default action ends the process instead.
[[noreturn]] void abort_at_once() noexcept {
  struct sigaction default_action = {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGABRT, &default_action, nullptr);
  sigset_t abort_signal;
  sigemptyset(&abort_signal);
  sigaddset(&abort_signal, SIGABRT);
  ::pthread_sigmask(SIG_UNBLOCK, &abort_signal, nullptr);
  static_cast<void>(::raise(SIGABRT));  // with the default action, it does not return
  std::abort();
}

// The speaker's abort() ends this thread too. A claim this process took for
// its own by mistake (a child whose pid equals its dying parent's) has no
// speaker, and a speaker may block on a full stderr: after a while this
// thread ends the process itself, silently, rather than hang it.
constexpr int kSpeakerSeconds = 10;

[[noreturn]] void wait_for_the_speaker() noexcept {
  timespec start = {};
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec >= kSpeakerSeconds) abort_at_once();
    // An early return (qemu-user's nanosleep returns EINTR at once while
    // every signal is blocked) only reads the clock again.
    timespec tick = {0, 100'000'000};
    ::nanosleep(&tick, nullptr);
  }
}

// A fixed stack buffer: diagnostics must not allocate, and they are short.
class Message {
 public:
  void append(std::string_view text) noexcept {
    const std::size_t n = text.size() < room() ? text.size() : room();
    std::memcpy(bytes_ + size_, text.data(), n);
    size_ += n;
  }

  template <typename Integer>
  void append_decimal(Integer value) noexcept {
    char digits[kPieceScratch];
    append(Decimal(value).piece(digits).bytes);
  }

  // Appends text with each ill-formed UTF-8 subpart replaced by U+FFFD.
  void append_replacing_invalid(std::string_view text) noexcept {
    while (!text.empty()) {
      const utf8::Run run = utf8::next_run(text);
      append({text.data(), run.well_formed});
      if (run.ill_formed != 0) append(utf8::kReplacementCharacter);
      text.remove_prefix(run.well_formed + run.ill_formed);
    }
  }

  // Standard error's own failures are ignored: there is nowhere left to report them.
  [[noreturn]] void write_and_abort() noexcept {
    int previous;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);  // write(2) must not end the thread instead
    // No handler may print (and die) between the claim and the message's end.
    sigset_t all;
    sigset_t mask;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &mask);
    switch (claim_last_words()) {
      case LastWords::speak:
        break;
      case LastWords::again_here:
        abort_at_once();
      case LastWords::another_speaks:
        wait_for_the_speaker();
    }
    bytes_[size_++] = '\n';  // room() always keeps this byte, also in a message that was cut
    for (std::size_t done = 0; done < size_;) {
      const ssize_t n = ::write(STDERR_FILENO, bytes_ + done, size_ - done);
      if (n > 0)
        done += static_cast<std::size_t>(n);
      else if (n == 0 || errno != EINTR)
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    std::abort();
  }

 private:
  std::size_t room() const noexcept { return sizeof bytes_ - 1 - size_; }  // keeps one for "\n"

  char bytes_[512];
  std::size_t size_ = 0;
};

// strerror_r is the XSI variant (returns int) or the GNU one (returns char*).
[[maybe_unused]] const char* strerror_text(int result, const char* buffer) noexcept {
  return result == 0 ? buffer : "Unknown error";
}
[[maybe_unused]] const char* strerror_text(const char* result, const char*) noexcept {
  return result;
}

}  // namespace

void die_allocation_failed(std::size_t bytes) noexcept {
  Message message;
  message.append("memory allocation of ");
  message.append_decimal(std::uint64_t{bytes});
  message.append(" bytes failed");
  message.write_and_abort();
}

void die_printing_failed(WriteError error) noexcept {
  Message message;
  message.append("failed printing to stdout: ");
  switch (error.kind) {
    case WriteError::Kind::zero_while_flushing:
      message.append("failed to write the buffered data");
      break;
    case WriteError::Kind::zero_while_writing:
      message.append("failed to write whole buffer");
      break;
    case WriteError::Kind::os:
    case WriteError::Kind::none: {
      char text[256] = {};
      message.append_replacing_invalid(strerror_text(::strerror_r(error.os_error, text, sizeof text), text));
      message.append(" (os error ");
      message.append_decimal(std::int32_t{error.os_error});
      message.append(")");
      break;
    }
  }
  message.write_and_abort();
}

void die_on_impossible_count(std::size_t count) noexcept {
  Message message;
  message.append("kiv_ipc: line buffer count out of range: ");
  message.append_decimal(std::uint64_t{count});
  message.write_and_abort();
}

void die_assertion_failed(const char* file, int line, const char* function, const char* condition) noexcept {
  const auto or_empty = [](const char* s) { return s != nullptr ? std::string_view(s) : std::string_view(); };
  Message message;
  message.append(or_empty(file));
  message.append(":");
  message.append_decimal(line);
  message.append(": ");
  message.append(or_empty(function));
  message.append(": Assertion '");
  message.append(or_empty(condition));
  message.append("' failed.");
  message.write_and_abort();
}

}  // namespace kiv::ipc
