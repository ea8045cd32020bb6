// The trace lines the library prints, read with GoogleTest. The library writes
// to fd 1 with write(2), so a std::cout or stdout redirection sees nothing:
// fd 1 is put on a pipe, and a thread drains the pipe while the call runs (a
// pipe holds 64 KiB; a 1 MiB name would block the call for ever if the pipe
// were read only afterwards).
#include <kiv_ipc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

namespace {

// What fd 1 received while `calls` ran.
std::string capture_stdout(const std::function<void()>& calls) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  std::string all;
  std::thread drain([&] {
    char chunk[65536];
    for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) all.append(chunk, static_cast<std::size_t>(n));
  });
  ::alarm(10);  // a call that never returns ends the test program in seconds
  calls();
  ::alarm(0);
  ::dup2(saved, STDOUT_FILENO);  // the pipe's last writing end goes: the drain sees end of file
  ::close(saved);
  drain.join();
  ::close(fds[0]);
  return all;
}

// 65536 blocks of 16 hex digits, no two alike: a lost, repeated or moved block shows.
std::string mib_name() {
  std::string name;
  char block[17];
  for (unsigned i = 0; i < 65536; ++i) {
    std::snprintf(block, sizeof block, "%016x", i);
    name += block;
  }
  return name;
}

struct trace_case {
  const char* name;
  std::function<std::int32_t(void* buffer, std::size_t size)> call;
  std::string line;
};

// The template with each ? made U+FFFD (EF BF BD).
std::string with_fffd(const std::string& text) {
  std::string all;
  for (const char c : text) all += c == '?' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  return all;
}

const std::string mib = mib_name();

// Each maximal ill-formed subpart is one U+FFFD (a ? below): E2 82 is a cut
// sequence, C0 and AF two subparts, ED A0 80 a surrogate (three), F4 90 80 80
// beyond U+10FFFF (four).
const trace_case cases[] = {
    {"ill-formed name",
     // In octal, which ends after three digits: a hex escape would take the letter after it.
     [](void* buffer, std::size_t) {
       return kiv_ipc_send("a\342\202b\300\257c\355\240\200d\364\220\200\200e\377", buffer, 4);
     },
     with_fffd("Sending 4 bytes on channel: a?b??c???d????e?\n")},
    {"well-formed name",
     [](void* buffer, std::size_t size) { return kiv_ipc_recv("caf\u00e9 \u2615 \U0001D11E", buffer, size, 250); },
     "Receiving on channel: caf\u00e9 \u2615 \U0001D11E (timeout: 250ms)\n"},
    {"len -1", [](void* buffer, std::size_t) { return kiv_ipc_send("alpha", buffer, -1); },
     "Sending 18446744073709551615 bytes on channel: alpha\n"},
    {"len INT32_MIN", [](void* buffer, std::size_t) { return kiv_ipc_send("alpha", buffer, INT32_MIN); },
     "Sending 18446744071562067968 bytes on channel: alpha\n"},
    {"negative timeout", [](void* buffer, std::size_t size) { return kiv_ipc_recv("alpha", buffer, size, -250); },
     "Receiving on channel: alpha (timeout: -250ms)\n"},
    {"timeout INT32_MIN", [](void* buffer, std::size_t size) { return kiv_ipc_recv("alpha", buffer, size, INT32_MIN); },
     "Receiving on channel: alpha (timeout: -2147483648ms)\n"},
    {"line feed in the name",
     [](void* buffer, std::size_t size) { return kiv_ipc_recv("two\nlines", buffer, size, 5); },
     "Receiving on channel: two\nlines (timeout: 5ms)\n"},
    {"1 MiB name", [](void* buffer, std::size_t) { return kiv_ipc_send(mib.c_str(), buffer, 3); },
     "Sending 3 bytes on channel: " + mib + "\n"},
    {"refused calls print nothing",
     [](void* buffer, std::size_t size) {
       const bool refused = kiv_ipc_send(nullptr, buffer, 3) == -1 && kiv_ipc_send("alpha", nullptr, 3) == -1 &&
                            kiv_ipc_recv(nullptr, buffer, size, 7) == -1 && kiv_ipc_recv("alpha", nullptr, 0, 7) == -1;
       return refused ? 0 : 1;
     },
     ""},
};

TEST(TraceLines, EachCasePrintsExactlyItsLine) {
  for (const trace_case& each : cases) {
    SCOPED_TRACE(each.name);
    std::array<std::byte, 8> buffer{};
    std::int32_t result = -2;
    const std::string got = capture_stdout([&] { result = each.call(buffer.data(), buffer.size()); });
    EXPECT_EQ(result, 0);
    // Not EXPECT_EQ on the strings: a failure would print the megabyte.
    const auto [at, _] = std::mismatch(got.begin(), got.end(), each.line.begin(), each.line.end());
    const auto offset = static_cast<std::size_t>(at - got.begin());
    EXPECT_TRUE(got == each.line) << got.size() << " bytes, want " << each.line.size() << "; first difference at byte "
                                  << offset << ": \"" << got.substr(offset, 24) << "\", want \""
                                  << each.line.substr(offset, 24) << '"';
  }
}

}  // namespace
