// The real object with write(2) and strerror_r interposed by this executable:
// each kind of output failure, from the call to its exact diagnostic and abort().
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "trace_lines.h"
#include "write_script.h"

namespace {

using kiv::test::WriteStep;

// Once armed, each write(2) on fd 1 takes the script's next step; calls past the script pass through.
std::atomic<bool> g_armed{false};
kiv::test::WriteScript g_script;
std::size_t g_next_step = 0;

// Set to a signal, the next write(2) on fd 1 outside the script takes up to
// g_interrupted_accepts bytes and then raises it, as a signal that lands as
// write(2) returns: the handler's print runs inside a print that succeeded.
std::atomic<int> g_raise_after_write{0};
std::size_t g_interrupted_accepts = SIZE_MAX;

// Set, the first write(2) on fd 2 waits until a second write(2) on fd 1 has
// failed, and each takes at most a few bytes, slowly: the first diagnostic is
// still being written while another thread's output fails.
std::atomic<bool> g_slow_stderr{false};
std::atomic<bool> g_diagnostic_started{false};
std::atomic<int> g_stdout_failures{0};

// An error number whose system text is not valid UTF-8.
constexpr int kIllFormedTextError = 4243;

const auto g_real_write = kiv::test::next_definition(&::write);
const auto g_real_strerror_r = kiv::test::next_definition(&::strerror_r);

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
  if (fd == STDERR_FILENO && g_slow_stderr.load()) {
    if (!g_diagnostic_started.exchange(true)) {
      for (int waited = 0; g_stdout_failures.load() < 2 && waited < 5000; ++waited) ::usleep(1000);
      ::usleep(50000);  // the second thread on from its failed write(2) into the diagnostic's first steps
    }
    ::usleep(5000);
    count = std::min<std::size_t>(count, 8);
  }
  if (fd == STDOUT_FILENO && !g_armed.load()) {
    if (const int signal = g_raise_after_write.exchange(0); signal != 0) {
      const ssize_t written = g_real_write(fd, bytes, std::min(count, g_interrupted_accepts));
      ::raise(signal);
      return written;
    }
  }
  if (fd == STDOUT_FILENO && g_armed.load() && g_next_step < g_script.size()) {
    const WriteStep step = g_script[g_next_step++];
    switch (step.kind) {
      case WriteStep::Kind::zero:
        return 0;
      case WriteStep::Kind::fail:
        g_stdout_failures.fetch_add(1);
        errno = step.error;
        return -1;
      case WriteStep::Kind::accept_up_to:
        count = std::min(count, step.count);
        break;
    }
  }
  return g_real_write(fd, bytes, count);
}

// Whichever form the C library declares: GNU's returns the text, XSI's
// (musl's, for one) fills the buffer and returns 0.
using StrerrorResult = decltype(::strerror_r(0, std::declval<char*>(), 0));
extern "C" StrerrorResult strerror_r(int error, char* buffer, std::size_t size) noexcept {
  if (error == kIllFormedTextError) {
    static const char kText[] = "bad \xFF text \xE2\x82";
    if constexpr (std::is_pointer_v<StrerrorResult>) {
      return const_cast<char*>(kText);
    } else {
      std::snprintf(buffer, size, "%s", kText);
      return 0;
    }
  }
  return g_real_strerror_r(error, buffer, size);
}

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
const std::string kLine = send_line(5, "alpha");

struct FailureCase {
  const char* label;
  std::string name;
  WriteScript script;
  std::string delivered;  // what reached fd 1 before the failure
  std::string diagnostic;
};

class WriteFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(WriteFailure, ReachesItsDiagnosticAndAborts) {
  const FailureCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    g_script = c.script;
    g_armed = true;
    library.send(c.name.c_str(), g_payload, 5);
    std::fprintf(stderr, "returned after a failed write\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_EQ(child.err, c.diagnostic);
  EXPECT_EQ(child.out, c.delivered);
}

const std::string kLongName(2000, 'n');
const std::string kHeader = "Sending 5 bytes on channel: ";  // what goes out before a long name

INSTANTIATE_TEST_SUITE_P(
    Kinds, WriteFailure,
    ::testing::Values(FailureCase{"zero_flushing_a_line",
                                  "alpha",
                                  {zero()},
                                  "",
                                  "failed printing to stdout: failed to write the buffered data\n"},
                      FailureCase{"zero_writing_straight",
                                  kLongName,
                                  {accept(28), zero()},
                                  kHeader,
                                  "failed printing to stdout: failed to write whole buffer\n"},
                      FailureCase{"os_error", "alpha", {fail(EIO)}, "", printing_failed(EIO)},
                      FailureCase{"os_error_after_a_partial_write",
                                  "alpha",
                                  {accept(10), fail(ENOSPC)},
                                  kLine.substr(0, 10),
                                  printing_failed(ENOSPC)},
                      FailureCase{"interrupted_then_failed",
                                  "alpha",
                                  {fail(EINTR), accept(3), fail(EPIPE)},
                                  kLine.substr(0, 3),
                                  printing_failed(EPIPE)},
                      FailureCase{"error_text_not_utf8",
                                  "alpha",
                                  {fail(kIllFormedTextError)},
                                  "",
                                  "failed printing to stdout: bad \xEF\xBF\xBD text \xEF\xBF\xBD (os error 4243)\n"}),
    ByLabel());

// A signal handler's print fails while the print it interrupted succeeded
// (its write(2) had taken all or part of its line): the handler's diagnostic,
// then abort(), with no return into the interrupted print.
struct HandlerFailureCase {
  const char* label;
  std::size_t interrupted_accepts;  // what the interrupted print's write(2) took
  WriteScript handler_script;       // the handler's own write(2) calls
  std::string delivered;
  std::string diagnostic;
};

class HandlerFailure : public ::testing::TestWithParam<HandlerFailureCase> {};

LoadedLibrary g_library;

void print_from_handler(int) {
  g_armed = true;  // from here on, fd 1 fails as the case says
  g_library.recv("handler", g_payload, 0, 0);
  std::fprintf(stderr, "the handler's failed print returned\n");
}

TEST_P(HandlerFailure, ReachesTheHandlersDiagnosticAndAborts) {
  const HandlerFailureCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    g_library = LoadedLibrary::open();
    struct sigaction action = {};
    action.sa_handler = print_from_handler;
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 2;
    g_script = c.handler_script;
    g_interrupted_accepts = c.interrupted_accepts;
    g_raise_after_write = SIGUSR1;
    g_library.send("alpha", g_payload, 5);
    std::fprintf(stderr, "the interrupted print returned\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_EQ(child.err, c.diagnostic);
  EXPECT_EQ(child.out, c.delivered);
}

const std::string kHandlerLine = recv_line("handler", 0);

INSTANTIATE_TEST_SUITE_P(
    Interrupted, HandlerFailure,
    ::testing::Values(HandlerFailureCase{"after_its_whole_line",
                                         SIZE_MAX,
                                         {fail(EIO)},
                                         kLine,
                                         "failed printing to stdout: Input/output error (os error 5)\n"},
                      HandlerFailureCase{"inside_a_partial_write",
                                         10,
                                         {fail(ENOSPC)},
                                         kLine.substr(0, 10),
                                         "failed printing to stdout: No space left on device (os error 28)\n"},
                      HandlerFailureCase{"handler_line_taking_zero_bytes",
                                         SIZE_MAX,
                                         {zero()},
                                         kLine,
                                         "failed printing to stdout: failed to write the buffered data\n"},
                      HandlerFailureCase{"after_part_of_the_handlers_line",
                                         SIZE_MAX,
                                         {accept(5), fail(EPIPE)},
                                         kLine + kHandlerLine.substr(0, 5),
                                         "failed printing to stdout: Broken pipe (os error 32)\n"}),
    ByLabel());

// A second thread's output fails while the first is still writing its
// diagnostic: that diagnostic arrives whole and once, then SIGABRT, and the
// second thread neither speaks nor ends the process early.
TEST(FailureDuringADiagnostic, FirstDiagnosticArrivesWholeOnceThenAbort) {
  const ChildResult child = run_in_child([] {
    g_library = LoadedLibrary::open();
    g_script = {fail(EIO), fail(ENOSPC)};
    g_slow_stderr = true;
    g_armed = true;
    std::thread first([] { g_library.send("first", g_payload, 1); });
    for (int waited = 0; !g_diagnostic_started && waited < 5000; ++waited) ::usleep(1000);
    std::thread second([] { g_library.send("second", g_payload, 2); });
    first.join();
    second.join();
    std::fprintf(stderr, "both failed prints returned\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_EQ(child.err, "failed printing to stdout: Input/output error (os error 5)\n");
  EXPECT_EQ(child.out, "");
}

}  // namespace
}  // namespace kiv::test
