/*
 * Runs fatal reporting functions in child processes, since they end the process that calls them,
 * and checks the exact text on standard error and the abort. The parameterized cases pair a call
 * with its full expected message. The assertion hook is instead compared with a real failing
 * library check: a first child produces the text, a regular expression splits it, and a second
 * child feeds the parts back to the hook. A last test closes standard error and expects the abort
 * all the same.
 */
#include "diagnostics.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <functional>
#include <regex>
#include <string>

#include "case_label.h"
#include "child_process.h"
#include "cxx_library_assertion.h"
#include "trace_lines.h"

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
    // Expected not to return: if it does, the child ends with 0 and the check for an abort fails.
    c.die();
    return 0;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, c.stderr_text);
  EXPECT_EQ(child.out, "") << "nothing may reach standard output";
}

// In the cut case "f.h:7: g(): Assertion '" takes 23 bytes, so 488 of the 2000 letters fit in the
// first 511, the line feed is byte 512, and the closing quote and "failed." are lost. In
// huge_request, -1 converts to the largest std::size_t, the longest number this message can hold.
INSTANTIATE_TEST_SUITE_P(
    Messages, Diagnostic,
    ::testing::Values(DiagnosticCase{"os_error",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, EPIPE});
                                     },
                                     test::printing_failed(EPIPE)},
                      DiagnosticCase{"no_space",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, ENOSPC});
                                     },
                                     test::printing_failed(ENOSPC)},
                      DiagnosticCase{"unknown_error_number",
                                     [] {
                                       die_printing_failed({WriteError::Kind::os, 4242});
                                     },
                                     test::printing_failed(4242)},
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
// tools that read libstdc++'s text must find the same text. A real failing
// check gives that text, and its parts, fed to the hook, must give it again.
TEST(AssertionHook, WritesTheTextOfTheCxxLibrary) {
  // Without such checks the first child would return 0 and the abort required below would be
  // missing, so the test has to be skipped before that.
  if (!test::kCxxLibraryAssertions) GTEST_SKIP() << "the C++ library has no _GLIBCXX_ASSERTIONS checks to compare with";
  const test::ChildResult theirs = test::run_in_child([] {
    test::fail_cxx_library_assertion();
    return 0;
  });
  ASSERT_TRUE(theirs.aborted()) << "exit " << theirs.exit_code << " signal " << theirs.signal;
  // Holds iterators into theirs.err, so theirs must outlive it unchanged; the second child still
  // reads the groups.
  std::smatch parts;
  // The whole output must match, and '.' does not match a line feed, so extra lines fail here.
  // "a.h:12: f(): Assertion 'x' failed." gives a.h, 12, f() and x.
  ASSERT_TRUE(std::regex_match(theirs.err, parts, std::regex("(.*):([0-9]+): (.*): Assertion '(.*)' failed\\.\n")))
      << theirs.err;
  const test::ChildResult ours = test::run_in_child([&] {
    die_assertion_failed(parts.str(1).c_str(), std::stoi(parts.str(2)), parts.str(3).c_str(), parts.str(4).c_str());
    return 0;
  });
  EXPECT_TRUE(ours.aborted()) << "exit " << ours.exit_code << " signal " << ours.signal;
  EXPECT_EQ(ours.err, theirs.err);
  EXPECT_EQ(ours.out, "");
}

TEST(DiagnosticEnvironment, ClosedStandardErrorStillAborts) {
  // Only the abort is checked, as the message has nowhere to go once descriptor 2 is closed.
  const test::ChildResult child = test::run_in_child([] {
    ::close(2);
    die_allocation_failed(7);
    return 0;
  });
  EXPECT_TRUE(child.aborted());
}

}  // namespace
}  // namespace kiv::ipc
