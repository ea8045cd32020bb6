#include "diagnostics.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <functional>
#include <string>

#include "case_label.h"
#include "child_process.h"

// libstdc++'s own hook, declared by its headers only when the assertions are on.
namespace std {
[[gnu::noreturn]] void __glibcxx_assert_fail(const char* file, int line, const char* function,
                                             const char* condition) noexcept;
}  // namespace std

namespace kiv::ipc {
namespace {

using test::PrintTo;

struct DiagnosticCase {
  const char* label;
  std::function<void()> die;
  std::string stderr_text;
};

class Diagnostic : public ::testing::TestWithParam<DiagnosticCase> {};

TEST_P(Diagnostic, GoesToStderrThenAborts) {
  const DiagnosticCase& c = GetParam();
  const test::ChildResult child = test::run_in_child([&] {
    c.die();
    return 0;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, c.stderr_text);
  EXPECT_EQ(child.out, "") << "nothing may reach standard output";
}

INSTANTIATE_TEST_SUITE_P(
    Messages, Diagnostic,
    ::testing::Values(DiagnosticCase{"os_error",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, EPIPE});
                                     },
                                     "failed printing to stdout: Broken pipe (os error 32)\n"},
                      DiagnosticCase{"no_space",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, ENOSPC});
                                     },
                                     "failed printing to stdout: No space left on device (os error 28)\n"},
                      DiagnosticCase{"unknown_error_number",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, 4242});
                                     },
                                     "failed printing to stdout: Unknown error 4242 (os error 4242)\n"},
                      DiagnosticCase{"zero_bytes_flushing",
                                     [] {
                                       die_printing_failed({WriteError::Kind::zero_while_flushing, 0});
                                     },
                                     "failed printing to stdout: failed to write the buffered data\n"},
                      DiagnosticCase{"zero_bytes_writing_straight",
                                     [] {
                                       die_printing_failed({WriteError::Kind::zero_while_writing, 0});
                                     },
                                     "failed printing to stdout: failed to write whole buffer\n"},
                      DiagnosticCase{"writer_buffer", [] { die_allocation_failed(1024); },
                                     "memory allocation of 1024 bytes failed\n"},
                      DiagnosticCase{
                          "huge_request", [] { die_allocation_failed(static_cast<std::size_t>(-1)); },
                          "memory allocation of " + std::to_string(static_cast<std::size_t>(-1)) + " bytes failed\n"},
                      // Longer than the message's 512 bytes, which keep the last for the line feed.
                      DiagnosticCase{"cut_to_the_buffer",
                                     [] { die_assertion_failed("f.h", 7, "g()", std::string(2000, 'c').c_str()); },
                                     ("f.h:7: g(): Assertion '" + std::string(2000, 'c')).substr(0, 511) + "\n"}),
    test::ByLabel());

// The C++ library's checks report through the object's own hook; a host's
// tools that read libstdc++'s text must find the same text.
TEST(AssertionHook, WritesTheTextOfTheCxxLibrary) {
  const auto fail = [](auto hook) {
    return test::run_in_child([hook] {
      hook("string_view", 276, "void remove_prefix()", "this->_M_len >= __n");
      return 0;
    });
  };
  const test::ChildResult ours = fail(die_assertion_failed);
  const test::ChildResult theirs = fail(std::__glibcxx_assert_fail);
  EXPECT_TRUE(ours.aborted()) << "exit " << ours.exit_code << " signal " << ours.signal;
  EXPECT_TRUE(theirs.aborted());
  EXPECT_EQ(ours.err, theirs.err);
  EXPECT_EQ(ours.err, "string_view:276: void remove_prefix(): Assertion 'this->_M_len >= __n' failed.\n");
  EXPECT_EQ(ours.out, "");
}

TEST(DiagnosticEnvironment, ClosedStandardErrorStillAborts) {
  const test::ChildResult child = test::run_in_child([] {
    ::close(2);
    die_allocation_failed(7);
    return 0;
  });
  EXPECT_TRUE(child.aborted());
}

}  // namespace
}  // namespace kiv::ipc
