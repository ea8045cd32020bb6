// Real output failures met by more than one print: threads failing at once,
// a waiter behind the failing thread, a signal handler's line failing, and
// a host's SIGABRT handler that prints after the failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "loaded_library.h"
#include "repeated_runs.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
LoadedLibrary g_library;

const std::string kNoSpace = printing_failed(ENOSPC);
const std::string kBrokenPipe = printing_failed(EPIPE);

// The process must end by SIGABRT having written `diagnostic` once and nothing else.
RunVerdict aborted_with(const ChildResult& child, const std::string& diagnostic) {
  if (!child.aborted() || child.err != diagnostic) return {how_it_ended(child), child.timed_out};
  return {};
}

bool put_on_stdout(const char* path) {
  const int fd = ::open(path, O_WRONLY);
  const bool put = fd >= 0 && ::dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
  if (fd >= 0) ::close(fd);
  return put;
}

constexpr int kThreads = 16;

class ConcurrentFailures : public ::testing::TestWithParam<bool> {};

// Sixteen threads released together print to /dev/full, as their first line
// or after the writer exists: one diagnostic, then abort().
TEST_P(ConcurrentFailures, GiveOneDiagnosticAndAbort) {
  constexpr int kRuns = 50;
  const bool writer_created_before = GetParam();
  const auto one_run = [=](int) {
    const ChildResult child = run_in_child(
        [=] {
          g_library = LoadedLibrary::open();
          if (writer_created_before) {
            CHILD_CHECK(put_on_stdout("/dev/null"));
            CHILD_CHECK(g_library.send("working", g_payload, 0) == 0);
          }
          CHILD_CHECK(put_on_stdout("/dev/full"));
          std::atomic<int> ready{0};
          std::vector<std::thread> threads;
          for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&ready, t] {
              ready.fetch_add(1);
              while (ready.load() < kThreads) std::this_thread::yield();
              g_library.send("full", g_payload, t);
            });
          }
          for (auto& thread : threads) thread.join();
          std::fprintf(stderr, "every thread returned from a failed print\n");
          return 1;
        },
        Stdout::inherited, kRunWatchdog);
    return aborted_with(child, kNoSpace);
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
}

INSTANTIATE_TEST_SUITE_P(Writer, ConcurrentFailures, ::testing::Bool(),
                         (ByBool{.if_false = "created_by_these_lines", .if_true = "created_before"}));

// fd 1 is a full pipe, so that prints block in write(2) until the test
// closes its reading end, which makes them fail with EPIPE (SIGPIPE ignored).
// Returns the reading end, or -1.
int full_pipe_on_stdout_ignoring_sigpipe() {
  if (::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return -1;
  const int reading_end = pipe_on_stdout();
  if (reading_end < 0) return -1;
  g_library = LoadedLibrary::open();
  if (g_library.send("warm-up", g_payload, 0) != 0) return -1;  // the writer exists; nothing else waits below
  fill_stdout_pipe();
  return reading_end;
}

// A thread blocked in write(2) holds the lock; another waits for it. When
// output fails the holder reports it, and the waiter must not report it again.
TEST(FailureWithAWaiter, GivesOneDiagnosticAndAborts) {
  constexpr int kRuns = 20;
  constexpr auto kSettle = std::chrono::milliseconds(50);  // a thread reaches write(2) or the lock's sleep
  const auto one_run = [=](int) {
    const ChildResult child = run_in_child(
        [=] {
          const int reading_end = full_pipe_on_stdout_ignoring_sigpipe();
          CHILD_CHECK(reading_end >= 0);
          std::thread holder([] { g_library.send("holder", g_payload, 1); });
          std::this_thread::sleep_for(kSettle);
          std::thread waiter([] { g_library.send("waiter", g_payload, 2); });
          std::this_thread::sleep_for(kSettle);
          ::close(reading_end);
          holder.join();
          waiter.join();
          std::fprintf(stderr, "both threads returned from a failed print\n");
          return 1;
        },
        Stdout::inherited, kRunWatchdog);
    return aborted_with(child, kBrokenPipe);
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
}

// The first failing thread blocks writing its diagnostic to a full standard
// error; a second failing thread waits for it a while, then ends the
// process itself rather than hang it.
TEST(FailureWhileTheSpeakerIsBlocked, EndsTheProcessInSeconds) {
  if (KIV_TEST_EMULATED)
    GTEST_SKIP() << "qemu-user writes its note of the abort to the full standard error, and blocks there itself";
  const auto started = std::chrono::steady_clock::now();
  const ChildResult child = run_in_child(
      [] {
        g_library = LoadedLibrary::open();
        CHILD_CHECK(put_on_stdout("/dev/full"));
        int blocked[2];
        CHILD_CHECK(::pipe(blocked) == 0);
        CHILD_CHECK(::fcntl(blocked[1], F_SETFL, O_NONBLOCK) == 0);
        static const char kFill[4096] = {};
        while (::write(blocked[1], kFill, sizeof kFill) > 0) {
        }
        CHILD_CHECK(::fcntl(blocked[1], F_SETFL, 0) == 0);
        CHILD_CHECK(::dup2(blocked[1], STDERR_FILENO) == STDERR_FILENO);
        std::thread speaker([] { g_library.send("speaker", g_payload, 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its diagnostic blocks
        g_library.send("waiter", g_payload, 2);
        return 1;
      },
      Stdout::inherited, std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(child.aborted()) << how_it_ended(child);
  EXPECT_LT(took, std::chrono::seconds(30));
}

std::atomic<bool> g_handler_started{false};

void print_from_handler(int) {
  g_handler_started = true;
  g_library.recv("handler", g_payload, 0, 0);
}

// A handler prints while its thread is blocked inside a print, and the
// handler's own line is the one that meets the failure.
TEST(FailureInAHandlersLine, GivesOneDiagnosticAndAborts) {
  constexpr int kRuns = 5;
  const auto one_run = [](int) {
    const ChildResult child = run_in_child(
        [] {
          const int reading_end = full_pipe_on_stdout_ignoring_sigpipe();
          CHILD_CHECK(reading_end >= 0);
          struct sigaction action = {};
          action.sa_handler = print_from_handler;
          CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
          std::thread printer([] { g_library.send("interrupted", g_payload, 1); });
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into write(2)
          CHILD_CHECK(::pthread_kill(printer.native_handle(), SIGUSR1) == 0);
          while (!g_handler_started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the handler's line into write(2)
          ::close(reading_end);
          printer.join();
          std::fprintf(stderr, "the handler's failed print returned\n");
          return 1;
        },
        Stdout::inherited, kRunWatchdog);
    return aborted_with(child, kBrokenPipe);
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
}

// Where the captured pipe is kept while fd 1 is /dev/full, for a handler to put it back.
int g_working_stdout = -1;
bool g_restore_in_handler = false;

void print_from_abort_handler(int) {
  if (g_restore_in_handler) ::dup2(g_working_stdout, STDOUT_FILENO);
  g_library.recv("abort-handler", g_payload, 0, 0);
}

class AbortHandlerPrints : public ::testing::TestWithParam<bool> {};

// The host's SIGABRT handler prints on the thread whose print failed, with
// output still failing or with fd 1 put back on a working pipe first.
TEST_P(AbortHandlerPrints, TheProcessStillEndsByAbortWithOneDiagnostic) {
  const bool output_restored = GetParam();
  const ChildResult child = run_in_child(
      [&] {
        g_library = LoadedLibrary::open();
        g_working_stdout = ::dup(STDOUT_FILENO);
        g_restore_in_handler = output_restored;
        CHILD_CHECK(g_working_stdout >= 0 && put_on_stdout("/dev/full"));
        struct sigaction action = {};
        action.sa_handler = print_from_abort_handler;
        CHILD_CHECK(::sigaction(SIGABRT, &action, nullptr) == 0);
        g_library.send("failing", g_payload, 1);
        std::fprintf(stderr, "the failed print returned\n");
        return 1;
      },
      Stdout::captured_pipe, kRunWatchdog);
  EXPECT_TRUE(child.aborted() && child.err == kNoSpace) << how_it_ended(child);
  if (output_restored) {
    // The bytes a failed write left stay buffered and go out first with the next print.
    EXPECT_EQ(child.out, send_line(1, "failing") + recv_line("abort-handler", 0));
  } else {
    EXPECT_EQ(child.out, "");
  }
}

INSTANTIATE_TEST_SUITE_P(Output, AbortHandlerPrints, ::testing::Bool(),
                         (ByBool{.if_false = "still_failing", .if_true = "restored_by_the_handler"}));

}  // namespace
}  // namespace kiv::test
