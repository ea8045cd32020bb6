// Faults from the real system, no mocks: signals, terminals, full pipes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include "child_checks.h"
#include "child_process.h"
#include "loaded_library.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

char g_payload[8];
std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals.fetch_add(1);
}

// write(2) blocks on a full pipe while a timer signal, installed without
// SA_RESTART, keeps interrupting it; the line must still arrive whole.
TEST(RealFaults, InterruptedBlockingWriteIsRepeated) {
  const ChildResult child = run_in_child(
      [] {
        LoadedLibrary library = LoadedLibrary::open();
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        const std::size_t filler = fill_stdout_pipe();

        struct sigaction action = {};
        action.sa_handler = count_signal;  // no SA_RESTART: the blocked write fails with EINTR
        CHILD_CHECK(::sigaction(SIGALRM, &action, nullptr) == 0);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        ::pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);  // the reader thread inherits the block
        std::string drained;
        std::thread reader([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          drained = read_to_end(reading_end);
        });
        ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
        const itimerval every_10ms = {{0, 10000}, {0, 10000}};
        ::setitimer(ITIMER_REAL, &every_10ms, nullptr);
        const int result = library.send("interrupted", g_payload, 7);
        const itimerval off = {};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::close(STDOUT_FILENO);
        reader.join();
        CHILD_CHECK(result == 0);
        CHILD_CHECK(g_signals.load() >= 3);
        CHILD_CHECK(drained.size() > filler);
        CHILD_CHECK(drained.substr(filler) == send_line(7, "interrupted"));
        return 0;
      },
      Stdout::inherited);
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

// Both ends of a pseudo-terminal, or why they do not open: a build root may
// have no /dev/pts, and then there is no terminal to test.
struct PseudoTerminal {
  int master = -1;
  int terminal = -1;
  std::string unavailable;  // empty when both ends are open

  PseudoTerminal() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
      unavailable = std::string("posix_openpt: ") + std::strerror(errno);
    } else if (::grantpt(master) != 0 || ::unlockpt(master) != 0) {
      unavailable = std::string("grantpt or unlockpt: ") + std::strerror(errno);
    } else if (const char* name = ::ptsname(master); name == nullptr) {
      unavailable = std::string("ptsname: ") + std::strerror(errno);
    } else if (terminal = ::open(name, O_RDWR | O_NOCTTY); terminal < 0) {
      unavailable = std::string("open ") + name + ": " + std::strerror(errno);
    }
  }
  ~PseudoTerminal() {
    if (terminal >= 0) ::close(terminal);
    if (master >= 0) ::close(master);
  }
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
};

TEST(RealFaults, PseudoTerminalReceivesTheLine) {
  const PseudoTerminal pty;
  if (!pty.unavailable.empty()) GTEST_SKIP() << "no pseudo-terminal can be opened: " << pty.unavailable;
  const ChildResult child = run_in_child(
      [&pty] {
        termios mode;
        CHILD_CHECK(::tcgetattr(pty.terminal, &mode) == 0);
        ::cfmakeraw(&mode);  // no "\r\n" translation, so the bytes compare exactly
        CHILD_CHECK(::tcsetattr(pty.terminal, TCSANOW, &mode) == 0);
        ::dup2(pty.terminal, STDOUT_FILENO);
        LoadedLibrary library = LoadedLibrary::open();
        CHILD_CHECK(library.recv("tty", g_payload, 1, 5) == 0);
        const std::string expected = recv_line("tty", 5);
        std::string got;
        while (got.size() < expected.size()) {
          pollfd ready = {pty.master, POLLIN, 0};
          CHILD_CHECK(::poll(&ready, 1, 5000) == 1);
          char chunk[256];
          const ssize_t n = ::read(pty.master, chunk, sizeof chunk);
          CHILD_CHECK(n > 0);
          got.append(chunk, static_cast<std::size_t>(n));
        }
        CHILD_CHECK(got == expected);
        return 0;
      },
      Stdout::inherited);
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

}  // namespace
}  // namespace kiv::test
