// Hosts of less common but legal kinds: a first line printed by a signal
// handler, children made with no fork handler run, and what a call leaves of
// its caller's thread.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "repeated_runs.h"
#include "signal_hosts.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
LoadedLibrary g_library;

// Volatile, so that no allocation below can be proven unused and left out.
void* volatile g_blocks[16];
void* volatile g_kept[65 * 8];

// A child inherits glibc's per-thread cache as the test program left it.
// Taking every block it holds (at most 7 of each size up to 1032 bytes)
// makes an allocation by the handler, of whatever size, reach the shared bins.
void empty_the_thread_cache() {
  std::size_t kept = 0;
  for (std::size_t size = 8; size <= 1032; size += 16) {
    for (int k = 0; k < 8; ++k) g_kept[kept++] = std::malloc(size);
  }
}

// Sizes above glibc's per-thread cache, so that each call updates the shared
// bins (under the arena's lock once there is a second thread): a handler that
// allocated would find them half-updated.
void churn_heap_until_the_handler_printed() {
  static constexpr std::size_t kSizes[] = {1100, 2000, 4000, 8000, 16000, 32000, 50000, 3000, 1500, 12000};
  for (unsigned i = 0; handler_lines() == 0; ++i) {
    const unsigned slot = i % std::size(g_blocks);
    std::free(g_blocks[slot]);
    g_blocks[slot] = std::malloc(kSizes[i % std::size(kSizes)]);
  }
}

class HandlerPrintsFirst : public ::testing::TestWithParam<bool> {};

// The process's first line, and so the writer's creation, comes from a timer's
// handler that interrupts the main thread inside malloc or free.
TEST_P(HandlerPrintsFirst, WhileTheThreadAllocatesItsLineArrivesWhole) {
  constexpr int kRuns = 100;
  const bool idle_second_thread = GetParam();
  const auto one_run = [idle_second_thread](int run) {
    const ChildResult child = run_in_child(
        [idle_second_thread, run] {
          g_library = LoadedLibrary::open();
          if (idle_second_thread) CHILD_CHECK(start_idle_thread_blocking(SIGALRM));
          CHILD_CHECK(install_printing_handler(SIGALRM, g_library));
          empty_the_thread_cache();
          const itimerval once = {{0, 0}, {0, 500 + 150 * (run % 10)}};  // lands at another point of the churn each run
          CHILD_CHECK(::setitimer(ITIMER_REAL, &once, nullptr) == 0);
          churn_heap_until_the_handler_printed();
          CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);
          if (idle_second_thread)
            std::_Exit(0);  // at once: the thread sanitizer waits a second for a live thread at _exit
          return 0;
        },
        Stdout::captured_pipe, kRunWatchdog);
    return judged(child, {receives("handler", 1), sends("main", 1)});
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
}

INSTANTIATE_TEST_SUITE_P(Threads, HandlerPrintsFirst, ::testing::Bool(),
                         (ByBool{.if_false = "one_thread", .if_true = "idle_second_thread"}));

// A handler printing a valid name while its thread prints ill-formed names,
// so that it often interrupts the allocation of the decoded copy.
TEST(HandlerDuringIllFormedNames, EveryLineOfBothArrivesWholeOnce) {
  constexpr int kRuns = 5;
  constexpr int kLines = 20000;
  const std::string ill_formed =
      "\xFF"
      "main";
  const std::string decoded =
      "\xEF\xBF\xBD"
      "main";
  const auto one_run = [&](int) -> RunVerdict {
    const ChildResult child = run_in_child(
        [&] {
          g_library = LoadedLibrary::open();
          CHILD_CHECK(g_library.send(ill_formed.c_str(), g_payload, 0) == 0);  // the writer exists before the handler
          CHILD_CHECK(install_printing_handler(SIGALRM, g_library));
          CHILD_CHECK(start_alarms_every_200us());
          for (int i = 1; i < kLines; ++i) CHILD_CHECK(g_library.send(ill_formed.c_str(), g_payload, i) == 0);
          stop_alarms();
          std::fprintf(stderr, "%d\n", handler_lines());
          return 0;
        },
        Stdout::captured_pipe, std::chrono::seconds(30));
    if (!child.exited_ok()) return {how_it_ended(child), child.timed_out};
    const int printed_by_handler = std::stoi(child.err);
    if (printed_by_handler == 0) return {"the timer never fired"};
    return judged(child, {sends(decoded, kLines), receives("handler", printed_by_handler)});
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
}

// How a host makes a child process.
struct ForkCase {
  const char* label;
  pid_t (*make_child)();
};

pid_t fork_running_handlers() {
  return ::fork();
}
pid_t fork_without_handlers() {
  return ::_Fork();
}
// The system call itself (SYS_fork is not there on every architecture): the C library learns nothing of the child.
pid_t clone_behind_the_c_library() {
#if defined(__s390__)
  return static_cast<pid_t>(::syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0));  // s390 takes the stack first, then the flags
#else
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

constexpr int kForkedThreads = 4;
constexpr int kForkedLines = 2000;
const char* const kThreadNames[kForkedThreads] = {"t0", "t1", "t2", "t3"};

void* print_lines(void* name) {
  for (int i = 0; i < kForkedLines; ++i) g_library.send(static_cast<const char*>(name), g_payload, i);
  return nullptr;
}

std::vector<LineSource> thread_lines() {
  std::vector<LineSource> writers;
  for (const char* name : kThreadNames) writers.push_back(sends(name, kForkedLines));
  return writers;
}

// Where the page is copied the fork handlers do the work, and that is
// qemu-user: there a fork() child of a threaded guest now and then hangs in
// the emulator itself (its translator waits on a glib lock another thread
// held at the fork; seen in about 1 run of this test in 50 on two busy
// cores), so fewer forks are made there. Set by the test, before any fork.
int g_grandchildren = 20;

// Forks and reaps children that end at once: the fork handlers run, in the
// middle of the other threads' lines, in a process they may never have seen made.
void* fork_repeatedly(void*) {
  const int forks = g_grandchildren;
  for (int i = 0; i < forks; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    if (pid < 0 || reap_within(pid, kRunWatchdog) == -1) ::_exit(5);
  }
  return nullptr;
}

// In the new child: fd 1 on `out`, then its own threads print at once, and
// another of them forks meanwhile if `another_forks`.
[[noreturn]] void print_from_new_threads_and_exit(int out, bool another_forks) {
  if (::dup2(out, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
  pthread_t threads[kForkedThreads];
  for (int t = 0; t < kForkedThreads; ++t) {
    if (::pthread_create(&threads[t], nullptr, print_lines, const_cast<char*>(kThreadNames[t])) != 0) ::_exit(3);
  }
  pthread_t forking;
  if (another_forks && ::pthread_create(&forking, nullptr, fork_repeatedly, nullptr) != 0) ::_exit(4);
  for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  if (another_forks) ::pthread_join(forking, nullptr);
  ::_exit(0);
}

class ChildOfOneThread : public ::testing::TestWithParam<std::tuple<ForkCase, bool>> {};

// A parent with one thread, which has printed, makes children; each starts
// threads that print, and in the second row one more that forks. Each child
// writes to a file of its own, read after it ends.
TEST_P(ChildOfOneThread, LinesOfItsNewThreadsArriveWholeOnce) {
  const ForkCase& c = std::get<0>(GetParam());
  const bool another_forks = std::get<1>(GetParam());
  // Under valgrind every grandchild's fork and exit takes a leak check: fewer children keep the watchdog.
  // Under qemu-user fewer too, as forks from a threaded guest may hang in the emulator (g_grandchildren).
  const bool pages_copied = !children_get_wiped_pages();
  g_grandchildren = pages_copied ? 5 : 20;
  const int kChildren = another_forks && under_valgrind() ? 3 : another_forks && pages_copied ? 10 : 30;
  const ChildResult parent = run_in_child(
      [&] {
        g_library = LoadedLibrary::open();
        CHILD_CHECK(g_library.send("parent", g_payload, 0) == 0);
        const std::vector<LineSource> writers = thread_lines();
        const testing::AssertionResult children = every_run_passes(kChildren, [&](int) -> RunVerdict {
          const int out = ::memfd_create("child stdout", 0);
          if (out < 0) return {"memfd_create failed"};
          const pid_t pid = c.make_child();
          if (pid == 0) print_from_new_threads_and_exit(out, another_forks);
          return judged_forked_child(pid, out, writers);
        });
        if (!children) std::fprintf(stderr, "%s\n", children.message());
        CHILD_CHECK(children);
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(50));
  // The children's diagnostics come first; the tally of their runs is at the end.
  EXPECT_TRUE(parent.exited_ok()) << parent.err.substr(parent.err.size() > 2000 ? parent.err.size() - 2000 : 0);
  EXPECT_EQ(parent.out, send_line(0, "parent"));
}

INSTANTIATE_TEST_SUITE_P(HowTheChildIsMade, ChildOfOneThread,
                         ::testing::Combine(::testing::Values(ForkCase{"fork", fork_running_handlers},
                                                              ForkCase{"underscore_fork", fork_without_handlers},
                                                              ForkCase{"raw_clone_system_call",
                                                                       clone_behind_the_c_library}),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).label) +
                                  (std::get<1>(info.param) ? "_while_another_thread_forks" : "");
                         });

struct CancelStateCase {
  const char* label;
  int state;
};

class CancelState : public ::testing::TestWithParam<CancelStateCase> {};

// The first call creates the writer, the second is an ordinary one; after
// each the caller's cancelability is what it set.
TEST_P(CancelState, IsTheCallersAgainAfterEachCall) {
  const int state = GetParam().state;
  const ChildResult child = run_in_child([state] {
    LoadedLibrary library = LoadedLibrary::open();
    int seen = -1;
    CHILD_CHECK(::pthread_setcancelstate(state, &seen) == 0);
    for (int i = 0; i < 2; ++i) {
      CHILD_CHECK(library.send("alpha", g_payload, i) == 0);
      CHILD_CHECK(::pthread_setcancelstate(state, &seen) == 0);
      CHILD_CHECK(seen == state);
    }
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.out, send_line(0, "alpha") + send_line(1, "alpha"));
}

INSTANTIATE_TEST_SUITE_P(States, CancelState,
                         ::testing::Values(CancelStateCase{"disabled", PTHREAD_CANCEL_DISABLE},
                                           CancelStateCase{"enabled", PTHREAD_CANCEL_ENABLE}),
                         ByLabel());

long long nanoseconds(const timespec& t) {
  return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// A thread waiting for the lock while its holder is blocked in write(2) on a
// full blocking pipe: it must sleep, not burn a core for as long as the reader stalls.
TEST(LockWaiter, SleepsWhileTheHolderIsBlockedInWrite) {
  constexpr auto kWaited = std::chrono::milliseconds(300);
  constexpr long long kCpuLimitNs = 30000000;  // an emulated spin before sleeping included
  const ChildResult child = run_in_child(
      [=] {
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        g_library = LoadedLibrary::open();
        CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
        const std::size_t filled = fill_stdout_pipe();
        static std::atomic<bool> holder_returned{false};
        static std::atomic<bool> waiter_returned{false};
        static std::atomic<long long> waiter_cpu_at_call{-1};
        std::thread holder([] {
          g_library.send("holder", g_payload, 1);
          holder_returned = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into write(2), holding the lock
        std::thread waiter([] {
          timespec now;
          ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
          waiter_cpu_at_call = nanoseconds(now);
          g_library.send("waiter", g_payload, 2);
          waiter_returned = true;
        });
        clockid_t waiter_clock;
        CHILD_CHECK(::pthread_getcpuclockid(waiter.native_handle(), &waiter_clock) == 0);
        while (waiter_cpu_at_call < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(kWaited);
        timespec used;
        CHILD_CHECK(::clock_gettime(waiter_clock, &used) == 0);
        const long long waiting_cpu = nanoseconds(used) - waiter_cpu_at_call;
        const bool both_still_inside = !holder_returned && !waiter_returned;
        std::string out;
        std::thread reader([&] { out = read_to_end(reading_end); });
        holder.join();
        waiter.join();
        ::close(STDOUT_FILENO);
        reader.join();
        CHILD_CHECK(both_still_inside);
        if (waiting_cpu >= kCpuLimitNs) std::fprintf(stderr, "waiter used %lld us of CPU\n", waiting_cpu / 1000);
        CHILD_CHECK(waiting_cpu < kCpuLimitNs);
        CHILD_CHECK(out == send_line(0, "warm-up") + std::string(filled, '.') + send_line(1, "holder") +
                               send_line(2, "waiter"));
        return 0;
      },
      Stdout::inherited);
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

}  // namespace
}  // namespace kiv::test
