// What hosts do to a library behind its back: fork while other threads
// print, cancel a thread blocked in a call, make standard output non-blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
constexpr std::chrono::seconds kForkedChildLimit{5};

// Thread t's lines: "Sending <i> bytes on channel: w<t>", i counting from 0.
LineSource sender(int thread, int lines = LineSource::kUntilStopped) {
  const std::string name = "w" + std::to_string(thread);
  return {name, [name](int i) { return send_line(i, name); }, lines};
}

std::atomic<bool> g_stop{false};
LoadedLibrary g_library;

// Plain pthreads with no heap state, so that a forked child, which has none
// of these threads, leaves nothing that memcheck counts as lost.
void* print_until_stopped(void* thread) {
  const std::string name = "w" + std::to_string(reinterpret_cast<std::intptr_t>(thread));
  for (int i = 0; !g_stop.load(std::memory_order_relaxed); ++i) g_library.send(name.c_str(), g_payload, i);
  return nullptr;
}

int g_fork_number = 0;

// Where a forked child prints: after fork() returns (false), or inside fork()
// from a host's own child handler, registered before the library's (which
// comes with loading it), while another thread may hold the lock (true).
class Fork : public ::testing::TestWithParam<bool> {};

TEST_P(Fork, ChildForkedWhileThreadsPrintCanPrintAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kForks = 100;
  const bool from_host_handler = GetParam();
  const ChildResult host = run_in_child(
      [from_host_handler] {
        if (from_host_handler) {
          CHILD_CHECK(
              ::pthread_atfork(nullptr, nullptr, [] { g_library.recv("child", g_payload, 0, g_fork_number); }) == 0);
        }
        g_library = LoadedLibrary::open();
        LoadedLibrary& library = g_library;
        // The first line takes the number after the last child's, so no child's line can pass for it.
        CHILD_CHECK(library.recv("child", g_payload, 0, kForks) == 0);
        pthread_t threads[kThreads];
        for (std::intptr_t t = 0; t < kThreads; ++t) {
          CHILD_CHECK(::pthread_create(&threads[t], nullptr, print_until_stopped, reinterpret_cast<void*>(t)) == 0);
        }
        int status = 0;
        for (g_fork_number = 0; g_fork_number < kForks; ++g_fork_number) {
          const pid_t pid = ::fork();
          if (pid == 0) {
            if (from_host_handler) ::_exit(0);
            ::_exit(library.recv("child", g_payload, 0, g_fork_number) == 0 ? 0 : 1);
          }
          status = reap_within(pid, kForkedChildLimit);
          if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) break;
        }
        g_stop = true;
        for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
        if (g_fork_number != kForks)
          std::fprintf(stderr, "child %d did not finish its line: wait status %d\n", g_fork_number, status);
        CHILD_CHECK(g_fork_number == kForks);
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(45));  // each child has its own limit of a few seconds
  ASSERT_TRUE(host.exited_ok()) << host.err;
  std::vector<LineSource> writers;
  for (int t = 0; t < kThreads; ++t) writers.push_back(sender(t));
  for (int k = 0; k <= kForks; ++k) {
    writers.push_back({k < kForks ? "child " + std::to_string(k) : "the host's first line",
                       [k](int) { return recv_line("child", k); }, 1});
  }
  EXPECT_TRUE(lines_whole_once_in_order(host.out, writers));
}

INSTANTIATE_TEST_SUITE_P(WhereTheChildPrints, Fork, ::testing::Bool(),
                         (ByBool{.if_false = "after_fork_returns",
                                 .if_true = "in_a_host_fork_handler_registered_first"}));

// A thread blocked in write(2) on a full pipe is cancelled. The cancel must
// wait until its line is out and the lock released, and act after the call.
TEST(Cancellation, BlockedCallFinishesItsLineAndFreesTheLock) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  const ChildResult host = run_in_child(
      [] {
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        const std::size_t filled = fill_stdout_pipe();
        static LoadedLibrary library = LoadedLibrary::open();
        pthread_t blocked;
        const auto body = [](void*) -> void* {
          library.send("cancelled", g_payload, 1);
          ::pthread_testcancel();
          return nullptr;  // reached only if the cancel was lost
        };
        CHILD_CHECK(::pthread_create(&blocked, nullptr, body, nullptr) == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into write(2) on the full pipe
        CHILD_CHECK(::pthread_cancel(blocked) == 0);
        std::string out;
        std::thread reader([&] { out = read_to_end(reading_end); });
        void* result = nullptr;
        CHILD_CHECK(::pthread_join(blocked, &result) == 0);
        CHILD_CHECK(result == PTHREAD_CANCELED);

        std::vector<std::thread> threads;
        for (int t = 0; t <= kThreads; ++t) {
          const auto print = [t] {
            const std::string name = "w" + std::to_string(t);
            for (int i = 0; i < kLines; ++i) library.send(name.c_str(), g_payload, i);
          };
          if (t < kThreads)
            threads.emplace_back(print);
          else
            print();  // and the main thread
        }
        for (auto& thread : threads) thread.join();
        ::close(STDOUT_FILENO);
        reader.join();
        const std::string cancelled_line = send_line(1, "cancelled");
        CHILD_CHECK(out.size() >= filled + cancelled_line.size());
        CHILD_CHECK(out.compare(filled, cancelled_line.size(), cancelled_line) == 0);
        std::vector<LineSource> writers;
        for (int t = 0; t <= kThreads; ++t) writers.push_back(sender(t, kLines));
        const testing::AssertionResult whole =
            lines_whole_once_in_order(out.substr(filled + cancelled_line.size()), writers);
        if (!whole) std::fprintf(stderr, "%s\n", whole.message());
        CHILD_CHECK(whole);
        return 0;
      },
      Stdout::inherited, std::chrono::seconds(20));
  EXPECT_TRUE(host.exited_ok()) << host.err;
}

// A call made with a cancel already pending (deferred cancellation enabled)
// prints its whole line and returns 0; the cancel acts at the caller's next
// cancellation point after the call, here the pthread_testcancel() that
// follows it with no other cancellation point between.
struct PendingCancelCase {
  const char* label;
  bool only_thread = false;  // the process's one thread, else a second one
  bool warm_up = false;      // the writer exists before the call
  bool full_pipe = false;    // fd 1 a full non-blocking pipe that a reader drains later: the call polls
  const char* name = "cancelled";
  const char* shown_as = "cancelled";  // the name as the line shows it
};

class PendingCancel : public ::testing::TestWithParam<PendingCancelCase> {};

std::atomic<int> g_cancelled_call_result{-2};
std::atomic<bool> g_past_cancellation_point{false};
const char* g_cancelled_name = nullptr;
bool g_exit_when_cancelled = false;

// On the only thread, the process ends here, before the unwinding reaches
// the test's own frames: 0 when the call had returned 0.
void on_cancel(void*) {
  if (g_exit_when_cancelled) ::_exit(g_cancelled_call_result == 0 ? 0 : 4);
}

void* call_with_cancel_pending(void*) {
  pthread_cleanup_push(on_cancel, nullptr);
  ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  ::pthread_cancel(::pthread_self());
  g_cancelled_call_result = g_library.send(g_cancelled_name, g_payload, 3);
  ::pthread_testcancel();
  g_past_cancellation_point = true;  // the cancel was lost
  pthread_cleanup_pop(0);
  return nullptr;
}

TEST_P(PendingCancel, CallPrintsItsLineAndTheCancelActsAfterIt) {
  const PendingCancelCase& c = GetParam();
  const ChildResult child = run_in_child(
      [&] {
        int reading_end = -1;
        std::size_t filled = 0;
        if (c.full_pipe) {
          reading_end = pipe_on_stdout();
          CHILD_CHECK(reading_end >= 0);
          CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) == 0);
        }
        g_library = LoadedLibrary::open();
        if (c.warm_up) CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
        if (c.full_pipe) filled = fill_stdout_pipe();
        g_cancelled_name = c.name;
        if (c.only_thread) {
          g_exit_when_cancelled = true;
          call_with_cancel_pending(nullptr);
          std::fprintf(stderr, "not cancelled at the cancellation point after the call\n");
          return 1;
        }
        std::string out;
        std::thread reader;
        if (c.full_pipe) {
          reader = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the call waits for room meanwhile
            out = read_to_end(reading_end);
          });
        }
        pthread_t caller;
        CHILD_CHECK(::pthread_create(&caller, nullptr, call_with_cancel_pending, nullptr) == 0);
        void* result = nullptr;
        CHILD_CHECK(::pthread_join(caller, &result) == 0);
        CHILD_CHECK(result == PTHREAD_CANCELED);
        CHILD_CHECK(g_cancelled_call_result == 0);
        CHILD_CHECK(!g_past_cancellation_point);
        if (c.full_pipe) {
          ::close(STDOUT_FILENO);
          reader.join();
          CHILD_CHECK(out == send_line(0, "warm-up") + std::string(filled, '.') + send_line(3, c.shown_as));
        }
        return 0;
      },
      c.full_pipe ? Stdout::inherited : Stdout::captured_pipe);
  EXPECT_TRUE(child.exited_ok()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  if (!c.full_pipe) {
    EXPECT_EQ(child.out, (c.warm_up ? send_line(0, "warm-up") : "") + send_line(3, c.shown_as));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PendingCancel,
    ::testing::Values(
        PendingCancelCase{.label = "first_call_on_the_only_thread", .only_thread = true},
        PendingCancelCase{.label = "ordinary_call_on_the_only_thread", .only_thread = true, .warm_up = true},
        PendingCancelCase{.label = "ill_formed_name_on_the_only_thread",
                          .only_thread = true,
                          .warm_up = true,
                          .name = "\xFF",
                          .shown_as = "\xEF\xBF\xBD"},
        PendingCancelCase{.label = "first_call_on_a_second_thread"},
        PendingCancelCase{.label = "waiting_for_room_on_a_second_thread", .warm_up = true, .full_pipe = true}),
    ByLabel());

// A non-blocking pipe whose reader pauses: every line still arrives, in order.
TEST(NonBlockingStdout, FullPipeIsWaitedForAndNothingIsLost) {
  constexpr int kLines = 20000;
  const ChildResult host = run_in_child(
      [] {
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) == 0);
        LoadedLibrary library = LoadedLibrary::open();
        std::string out;
        std::thread reader([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          out = read_to_end(reading_end);
        });
        for (int i = 0; i < kLines; ++i) CHILD_CHECK(library.send("w0", g_payload, i) == 0);
        ::close(STDOUT_FILENO);
        reader.join();
        const testing::AssertionResult whole = lines_whole_once_in_order(out, {sender(0, kLines)});
        if (!whole) std::fprintf(stderr, "%s\n", whole.message());
        CHILD_CHECK(whole);
        return 0;
      },
      Stdout::inherited, std::chrono::seconds(20));
  EXPECT_TRUE(host.exited_ok()) << host.err;
}

// The host moves fd 1 with dup2 while a print waits for room in a full
// non-blocking pipe that nobody reads: the print goes on in the new fd 1.
TEST(NonBlockingStdout, PrintWaitingForRoomFollowsFdOneMovedElsewhere) {
  const ChildResult host = run_in_child(
      [] {
        const int never_read = pipe_on_stdout();
        CHILD_CHECK(never_read >= 0);
        CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) == 0);
        LoadedLibrary library = LoadedLibrary::open();
        CHILD_CHECK(library.send("warm-up", g_payload, 0) == 0);
        fill_stdout_pipe();
        int moved[2];
        CHILD_CHECK(::pipe(moved) == 0);
        std::string out;
        std::thread reader([&] { out = read_to_end(moved[0]); });
        std::thread printer([&] { library.send("moved", g_payload, 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the print waits for room
        CHILD_CHECK(::dup2(moved[1], STDOUT_FILENO) == STDOUT_FILENO);
        ::close(moved[1]);
        printer.join();
        ::close(STDOUT_FILENO);
        reader.join();
        CHILD_CHECK(out == send_line(1, "moved"));
        return 0;
      },
      Stdout::inherited, std::chrono::seconds(10));
  EXPECT_TRUE(host.exited_ok()) << host.err;
}

// A child made without fork handlers while a parent thread is inside its
// line, blocked on a full pipe: the child must find the lock free and none
// of that line in the buffer.
TEST(Fork, ChildMadeWithoutHandlersWhileAThreadHoldsTheLockPrintsAtOnce) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not know that the kernel cleared the page in the child, and reports the "
                  "parent thread's last writes to it as a race";
#endif
  if (!children_get_wiped_pages()) GTEST_SKIP() << kPagesKept;
  const ChildResult host = run_in_child(
      [] {
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        fill_stdout_pipe();
        static LoadedLibrary library = LoadedLibrary::open();
        std::thread holder([] { library.send("holder", g_payload, 1); });  // blocks in write(2), lock held
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const pid_t pid = ::_Fork();
        if (pid == 0) {
          int fds[2];
          if (::pipe(fds) != 0 || ::dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
          if (library.recv("child", g_payload, 0, 7) != 0) ::_exit(3);
          const std::string expected = recv_line("child", 7);
          char got[128];
          const ssize_t n = ::read(fds[0], got, sizeof got);
          ::_exit(n == static_cast<ssize_t>(expected.size()) && expected.compare(0, expected.size(), got, n) == 0 ? 0
                                                                                                                  : 4);
        }
        const int status = reap_within(pid, kForkedChildLimit);
        std::thread reader([&] { read_to_end(reading_end); });
        holder.join();
        ::close(STDOUT_FILENO);
        reader.join();
        if (status != -1 && WIFEXITED(status)) std::fprintf(stderr, "child exit %d\n", WEXITSTATUS(status));
        CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return 0;
      },
      Stdout::inherited, std::chrono::seconds(20));
  EXPECT_TRUE(host.exited_ok()) << host.err;
}

}  // namespace
}  // namespace kiv::test
