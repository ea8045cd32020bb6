// Prints inside prints: a signal handler that prints while its own thread is
// in the middle of a line, and signals that interrupt each blocking step of a
// print. (A host's fork handler that prints is among the fork tests.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "signal_hosts.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
LoadedLibrary g_library;
// Whether the reader is slow and fd 1 non-blocking, and whether the host has an idle second thread.
class NestedPrint : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

// The main thread prints 100,000 lines while a timer's handler prints every
// 200 us. The reader is another process, so the host keeps its one thread.
TEST_P(NestedPrint, EveryLineOfBothWritersArrivesWholeOnce) {
  constexpr int kLines = 100000;
  const bool non_blocking_slow_reader = std::get<0>(GetParam());
  const bool idle_second_thread = std::get<1>(GetParam());
  const ChildResult host = run_in_child(
      [&] {
        int fds[2];
        CHILD_CHECK(::pipe(fds) == 0);
        const pid_t reader = ::fork();
        if (reader == 0) {
          ::close(fds[1]);
          char chunk[4096];
          long since_pause = 0;
          ssize_t n;
          while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0) {
            if (::write(STDOUT_FILENO, chunk, static_cast<std::size_t>(n)) != n) ::_exit(2);
            if (non_blocking_slow_reader && (since_pause += n) > 256 * 1024) {
              since_pause = 0;
              ::usleep(2000);  // lets the pipe fill, so the host waits for room
            }
          }
          ::_exit(0);
        }
        ::close(fds[0]);
        CHILD_CHECK(::dup2(fds[1], STDOUT_FILENO) == STDOUT_FILENO);
        ::close(fds[1]);
        if (non_blocking_slow_reader) {
          CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) == 0);
        }
        g_library = LoadedLibrary::open();
        CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);  // the writer exists before any handler runs
        if (idle_second_thread) CHILD_CHECK(start_idle_thread_blocking(SIGALRM));  // it never takes the timer's signal
        CHILD_CHECK(install_printing_handler(SIGALRM, g_library));
        CHILD_CHECK(start_alarms_every_200us());
        for (int i = 1; i < kLines; ++i) CHILD_CHECK(g_library.send("main", g_payload, i) == 0);
        stop_alarms();
        std::fprintf(stderr, "%d\n", handler_lines());
        ::close(STDOUT_FILENO);
        CHILD_CHECK(reap_within(reader, std::chrono::seconds(20)) == 0);
        if (idle_second_thread) std::_Exit(0);  // the idle thread never ends
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(30));
  ASSERT_TRUE(host.exited_ok()) << "exit " << host.exit_code << " signal " << host.signal << ": " << host.err;
  const int printed_by_handler = std::stoi(host.err);
  EXPECT_GT(printed_by_handler, 0) << "the timer never fired";
  EXPECT_TRUE(lines_whole_once_in_order(
      host.out, {{"main", [](int i) { return send_line(i, "main"); }, kLines},
                 {"handler", [](int i) { return recv_line("handler", i); }, printed_by_handler}}));
}

std::string reader_and_threads(const ::testing::TestParamInfo<std::tuple<bool, bool>>& info) {
  const auto [non_blocking_slow_reader, idle_second_thread] = info.param;
  return std::string(non_blocking_slow_reader ? "non_blocking_slow_reader" : "blocking_fast_reader") +
         (idle_second_thread ? "_second_thread" : "_one_thread");
}

INSTANTIATE_TEST_SUITE_P(Settings, NestedPrint, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         reader_and_threads);

// Signals with a handler that does not print, without SA_RESTART, arriving
// while a print is blocked: in write(2) on a full blocking pipe, in the wait
// for room on a full non-blocking one, and in the lock's sleep behind it.
TEST(InterruptedSteps, EachBlockingStepResumesAndTheLinesArriveWhole) {
  for (const bool non_blocking : {false, true}) {
    const ChildResult host = run_in_child(
        [non_blocking] {
          const int reading_end = pipe_on_stdout();
          CHILD_CHECK(reading_end >= 0);
          if (non_blocking) {
            CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) == 0);
          }
          const std::size_t filled = fill_stdout_pipe();
          g_library = LoadedLibrary::open();
          struct sigaction action = {};
          action.sa_handler = [](int) {};
          CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
          std::thread first([] { g_library.send("first", g_payload, 1); });  // blocks in write(2) or poll(2)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          std::thread second([] { g_library.send("second", g_payload, 2); });  // sleeps on the lock
          for (int k = 0; k < 100; ++k) {
            ::pthread_kill(first.native_handle(), SIGUSR1);
            ::pthread_kill(second.native_handle(), SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
          std::string out;
          std::thread reader([&] { out = read_to_end(reading_end); });
          first.join();
          second.join();
          ::close(STDOUT_FILENO);
          reader.join();
          CHILD_CHECK(out.size() > filled);
          const std::string lines = out.substr(filled);
          CHILD_CHECK(lines == send_line(1, "first") + send_line(2, "second"));
          return 0;
        },
        Stdout::inherited, std::chrono::seconds(20));
    EXPECT_TRUE(host.exited_ok()) << (non_blocking ? "non-blocking: " : "blocking: ") << host.err;
  }
}

}  // namespace
}  // namespace kiv::test
