// The real shared object, loaded with dlopen in child processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "loaded_library.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

// Expected once for each ill-formed piece of a name. A cut-off but so far valid prefix is one
// piece, so E2 82 before 'A' gives one. Where the second byte cannot follow the first, each byte
// counts alone: F0 80 80 and ED A0 80 give three, C0 AF gives two, F4 90 80 80 gives four.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD
// The cases need its address, not its contents. One of them passes SIZE_MAX as the length of these
// 128 bytes, which holds only while the call leaves the buffer alone.
char g_payload[128];

struct TraceCase {
  const char* label;
  std::function<std::int32_t(LoadedLibrary&)> call;
  std::int32_t result;
  // The child's whole standard output, byte for byte; empty for a call refused with -1.
  std::string line;
};

auto send(std::string name, std::int32_t len) {
  // Captures by value, because the lambda is kept in a TraceCase after name is gone; c_str() stays
  // valid for the length of the call.
  return [=](LoadedLibrary& l) { return l.send(name.c_str(), g_payload, len); };
}
auto recv(std::string name, std::int32_t timeout, std::size_t buf_len = sizeof g_payload) {
  return [=](LoadedLibrary& l) { return l.recv(name.c_str(), g_payload, buf_len, timeout); };
}

class TraceLine : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceLine, IsExactAndReturnsTheResult) {
  const TraceCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    // Loaded inside the child, so each case starts with a freshly loaded object and its first
    // print.
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(c.call(library) == c.result);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.out, c.line);
  EXPECT_EQ(child.err, "");
}

// A negative len appears as the 64-bit unsigned value it converts to: -5 gives 2^64 - 5 =
// 18446744073709551611 and INT32_MIN gives 2^64 - 2^31 = 18446744071562067968, whereas a timeout
// keeps its sign. A null pointer yields -1 and no line, even with a buf_len of 0. The literal
// "a\xFF" is split from "b" because a hex escape takes in every hex digit that follows, b
// included.
INSTANTIATE_TEST_SUITE_P(
    Calls, TraceLine,
    ::testing::Values(
        TraceCase{"send", send("alpha", 5), 0, send_line("5", "alpha")},
        TraceCase{"send_zero", send("alpha", 0), 0, send_line("0", "alpha")},
        TraceCase{"send_minus_one", send("alpha", -1), 0, send_line("18446744073709551615", "alpha")},
        TraceCase{"send_minus_five", send("alpha", -5), 0, send_line("18446744073709551611", "alpha")},
        TraceCase{"send_max", send("alpha", INT32_MAX), 0, send_line("2147483647", "alpha")},
        TraceCase{"send_min", send("alpha", INT32_MIN), 0, send_line("18446744071562067968", "alpha")},
        TraceCase{"recv", recv("alpha", 250), 0, recv_line("alpha", "250")},
        TraceCase{"recv_minus_one", recv("alpha", -1), 0, recv_line("alpha", "-1")},
        TraceCase{"recv_min", recv("alpha", INT32_MIN), 0, recv_line("alpha", "-2147483648")},
        TraceCase{"recv_zero_buf_len", recv("alpha", 0, 0), 0, recv_line("alpha", "0")},
        TraceCase{"recv_huge_buf_len", recv("alpha", 1, SIZE_MAX), 0, recv_line("alpha", "1")},
        // Spelled out, to show the exact spaces around an empty name.
        TraceCase{"send_empty_name", send("", 3), 0, "Sending 3 bytes on channel: \n"},
        TraceCase{"recv_empty_name", recv("", 3), 0, "Receiving on channel:  (timeout: 3ms)\n"},
        TraceCase{"name_with_ff",
                  send("a\xFF"
                       "b",
                       1),
                  0, send_line("1", "a" + R + "b")},
        TraceCase{"truncated_then_ascii",
                  recv("\xE2\x82"
                       "A",
                       1),
                  0, recv_line(R + "A", "1")},
        TraceCase{"overlong", send("\xF0\x80\x80", 1), 0, send_line("1", R + R + R)},
        TraceCase{"surrogate", send("\xED\xA0\x80", 1), 0, send_line("1", R + R + R)},
        TraceCase{"c0_af", send("\xC0\xAF", 1), 0, send_line("1", R + R)},
        TraceCase{"above_max", send("\xF4\x90\x80\x80", 1), 0, send_line("1", R + R + R + R)},
        TraceCase{"truncated_at_end", recv("x\xE2\x82", 1), 0, recv_line("x" + R, "1")},
        TraceCase{"emoji", send("\xF0\x9F\x98\x80", 1), 0, send_line("1", "\xF0\x9F\x98\x80")},
        TraceCase{"control_characters_unescaped", send("a\tb\r\x1b", 1), 0, send_line("1", "a\tb\r\x1b")},
        TraceCase{"line_feed_in_name", send("up\ndown", 2), 0, send_line("2", "up\ndown")},
        TraceCase{"long_name", send(std::string(5000, 'q'), 2), 0, send_line("2", std::string(5000, 'q'))},
        TraceCase{"send_null_channel", [](LoadedLibrary& l) { return l.send(nullptr, g_payload, 5); }, -1, ""},
        TraceCase{"send_null_data", [](LoadedLibrary& l) { return l.send("alpha", nullptr, 5); }, -1, ""},
        TraceCase{"send_both_null", [](LoadedLibrary& l) { return l.send(nullptr, nullptr, -1); }, -1, ""},
        TraceCase{"recv_null_channel", [](LoadedLibrary& l) { return l.recv(nullptr, g_payload, 8, 1); }, -1, ""},
        TraceCase{"recv_null_buf", [](LoadedLibrary& l) { return l.recv("alpha", nullptr, 0, 1); }, -1, ""}),
    ByLabel());

// A page that faults on any access proves the caller's buffers are never touched.
TEST(CallerBuffers, AreNeverReadOrWritten) {
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    // PROT_NONE makes a load or store anywhere in the page raise SIGSEGV, which ends the child
    // before it can return 0. The length of 4096 passed below claims the whole page.
    void* guard = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHILD_CHECK(guard != MAP_FAILED);
    CHILD_CHECK(library.send("alpha", guard, 4096) == 0);
    CHILD_CHECK(library.recv("alpha", guard, 4096, 250) == 0);
    char buffer[16];
    // An ordinary writable buffer shows the other half: recv returns 0 yet must leave the fill
    // pattern in all 16 bytes, so its success does not mean that data arrived.
    std::memset(buffer, 0x5A, sizeof buffer);
    CHILD_CHECK(library.recv("alpha", buffer, sizeof buffer, 250) == 0);
    for (char byte : buffer) CHILD_CHECK(byte == 0x5A);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.out, send_line("4096", "alpha") + recv_line("alpha", "250") + recv_line("alpha", "250"));
}

// Reads back what fd `fd` holds so far, without waiting.
std::string read_available(int fd) {
  std::string bytes;
  char chunk[4096];
  // On an empty non-blocking pipe read(2) returns -1 with EAGAIN, and that ends the loop. The
  // descriptor must be non-blocking: while a writing end is open, a blocking read of an empty pipe
  // would wait instead.
  ssize_t n;
  while ((n = ::read(fd, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  return bytes;
}

TEST(OutputKinds, PipeHoldsTheLineWhenTheCallReturns) {
  const ChildResult child = run_in_child([] {
    int fds[2];
    CHILD_CHECK(::pipe2(fds, O_NONBLOCK) == 0);
    ::dup2(fds[1], STDOUT_FILENO);
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(library.send("alpha", g_payload, 5) == 0);
    // Read straight after the call, so a line still held in a buffer would be missing here. This
    // also drains the pipe, which leaves only the recv line for the next read.
    CHILD_CHECK(read_available(fds[0]) == send_line("5", "alpha"));
    CHILD_CHECK(library.recv("alpha", g_payload, 1, 250) == 0);
    CHILD_CHECK(read_available(fds[0]) == recv_line("alpha", "250"));
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

TEST(OutputKinds, RegularFileHoldsTheLineWhenTheCallReturns) {
  const ChildResult child = run_in_child([] {
    std::FILE* file = std::tmpfile();  // an unnamed regular file
    CHILD_CHECK(file != nullptr);
    const int fd = ::fileno(file);
    ::dup2(fd, STDOUT_FILENO);
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(library.send("file", g_payload, 9) == 0);
    char contents[256] = {};
    // The duplicated descriptor shares its file offset, which stands after the line just written,
    // so a plain read(2) would find nothing; pread(2) starts at 0 regardless. A failed read gives
    // an empty string and so a mismatch.
    const ssize_t n = ::pread(fd, contents, sizeof contents, 0);
    CHILD_CHECK(std::string(contents, n > 0 ? static_cast<std::size_t>(n) : 0) == send_line("9", "file"));
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

TEST(OutputKinds, ClosedOutputIsDiscardedAndCallsSucceed) {
  const ChildResult child = run_in_child([] {
    // Loaded before the close, since a file opened afterwards would be given the lowest free
    // descriptor, which is then 1.
    LoadedLibrary library = LoadedLibrary::open();
    ::close(STDOUT_FILENO);
    CHILD_CHECK(library.send("alpha", g_payload, 5) == 0);
    CHILD_CHECK(library.recv("alpha", g_payload, 1, 250) == 0);
    CHILD_CHECK(library.send(std::string(3000, 'x').c_str(), g_payload, 5) == 0);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.err, "");
}

struct FailingOutputCase {
  const char* label;
  std::function<bool()> redirect;  // points fd 1 at something that fails
  std::string diagnostic;
};

class FailingOutput : public ::testing::TestWithParam<FailingOutputCase> {};

TEST_P(FailingOutput, DiagnosesAndAborts) {
  const FailingOutputCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(c.redirect());
    // The result is ignored, as this call must not return. If it does, the next line adds text to
    // standard error and the child ends with 1, so both expectations fail.
    library.send("alpha", g_payload, 5);
    std::fprintf(stderr, "returned after a failed write\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, c.diagnostic);
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingOutput,
                         ::testing::Values(FailingOutputCase{"dev_full",
                                                             [] {
                                                               // On Linux /dev/full can be opened for writing, but
                                                               // writes to it fail with ENOSPC.
                                                               const int fd = ::open("/dev/full", O_WRONLY);
                                                               return fd >= 0 &&
                                                                      ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
                                                             },
                                                             printing_failed(ENOSPC)},
                                           FailingOutputCase{"pipe_without_reader",
                                                             [] {
                                                               int fds[2];
                                                               // SIGPIPE is ignored because its default action
                                                               // would kill the child before write(2) could return
                                                               // EPIPE. Closing fds[0] removes the pipe's last
                                                               // reader, which is what makes the write fail.
                                                               if (::pipe(fds) != 0) return false;
                                                               ::signal(SIGPIPE, SIG_IGN);
                                                               ::close(fds[0]);
                                                               return ::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO;
                                                             },
                                                             printing_failed(EPIPE)}),
                         ByLabel());

}  // namespace
}  // namespace kiv::test
