// The real object with write(2) and strerror_r interposed by this executable:
// each kind of output failure, from the call to its exact diagnostic and abort().
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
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

// An error number whose system text is not valid UTF-8.
constexpr int kIllFormedTextError = 4243;

const auto g_real_write = kiv::test::next_definition(&::write);
const auto g_real_strerror_r = kiv::test::next_definition(&::strerror_r);

}  // namespace

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
  if (fd == STDOUT_FILENO && g_armed.load() && g_next_step < g_script.size()) {
    const WriteStep step = g_script[g_next_step++];
    switch (step.kind) {
      case WriteStep::Kind::zero:
        return 0;
      case WriteStep::Kind::fail:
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

}  // namespace
}  // namespace kiv::test
