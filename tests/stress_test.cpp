// Many threads, many lines, and repeated loading: every line whole and in
// order; and the checker of that order, on outputs with known faults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
constexpr std::chrono::seconds kSlowUnderEmulation{45};  // 160,000 lines from 16 threads on two emulated cores
// 1000 loads take 9 s under memcheck on an idle core (it reads each load's
// debug information), and twice as long beside the other suites on two cores.
constexpr std::chrono::seconds kSlowUnderMemcheck{60};

// Line i of thread t: plain, with a line feed, longer than the buffer, or both.
std::string channel_name(int thread, int i) {
  std::string name = "t" + std::to_string(thread);
  if (i % 4 == 1 || i % 4 == 3) name += "\n+" + std::to_string(thread);
  if (i % 4 >= 2) name += std::string(1500, static_cast<char>('a' + thread % 26));
  return name;
}

std::string trace_line(int thread, int i) {
  return send_line(i, channel_name(thread, i));
}

// Thread t prints its lines 0 to per_thread - 1.
std::vector<LineSource> thread_writers(int threads, int per_thread) {
  std::vector<LineSource> writers;
  for (int t = 0; t < threads; ++t) {
    writers.push_back({"thread " + std::to_string(t), [t](int i) { return trace_line(t, i); }, per_thread});
  }
  return writers;
}

// In a child: the main thread prints thread 0's first `alone` lines while it
// is the only thread, then threads 1 to threads - 1 start and every thread,
// the main one as thread 0, prints the rest of its lines at once.
ChildResult print_from_threads(int threads, int per_thread, int alone) {
  return run_in_child(
      [=] {
        LoadedLibrary library = LoadedLibrary::open();
        std::atomic<int> failures{0};
        const auto print = [&](int t, int from, int to) {
          for (int i = from; i < to; ++i) {
            if (library.send(channel_name(t, i).c_str(), g_payload, i) != 0) failures.fetch_add(1);
          }
        };
        print(0, 0, alone);
        std::vector<std::thread> others;
        for (int t = 1; t < threads; ++t) others.emplace_back(print, t, 0, per_thread);
        print(0, alone, per_thread);
        for (auto& thread : others) thread.join();
        CHILD_CHECK(failures == 0);
        return 0;
      },
      Stdout::captured_pipe, kSlowUnderEmulation);
}

struct ThreadsCase {
  const char* label;
  int threads;
  int per_thread;
  int alone;  // thread 0's first lines, printed before the other threads start
};

class ManyThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(ManyThreads, LinesNeverInterleaveOrGetLost) {
  const ThreadsCase& c = GetParam();
  const ChildResult child = print_from_threads(c.threads, c.per_thread, c.alone);
  ASSERT_TRUE(child.exited_ok()) << child.err;
  EXPECT_TRUE(lines_whole_once_in_order(child.out, thread_writers(c.threads, c.per_thread)));
}

// Every line takes the lock, whoever prints it: the threads either race to
// create the writer with their first lines, or find it made while the
// process had one thread.
INSTANTIATE_TEST_SUITE_P(Stress, ManyThreads,
                         ::testing::Values(ThreadsCase{"sixteen_threads_from_the_first_line", 16, 10000, 0},
                                           ThreadsCase{"five_threads_after_the_writer_exists", 5, 2000, 100}),
                         ByLabel());

// Each load makes a writer (one page per load, never freed) and
// registers a fork handler; unloading must take the handler with the object.
TEST(Stress, LoadingAndUnloadingLeavesNoHandlerBehind) {
  constexpr int kCycles = 1000;
  const ChildResult child = run_in_child(
      [] {
        for (int cycle = 0; cycle < kCycles; ++cycle) {
          LoadedLibrary library = LoadedLibrary::open();
          CHILD_CHECK(library.send("cycle", g_payload, cycle) == 0);
          CHILD_CHECK(library.recv("cycle", g_payload, 1, cycle) == 0);
          library.close();
        }
        CHILD_CHECK(::dlopen(KIV_IPC_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD) == nullptr);  // really unloaded
        const pid_t pid = ::fork();  // a handler left behind would run unmapped code here
        if (pid == 0) ::_exit(0);
        const int status = reap_within(pid, std::chrono::seconds(5));
        CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return 0;
      },
      Stdout::captured_pipe, kSlowUnderMemcheck);
  ASSERT_TRUE(child.exited_ok()) << child.err;
  std::string expected;
  for (int cycle = 0; cycle < kCycles; ++cycle) expected += send_line(cycle, "cycle") + recv_line("cycle", cycle);
  EXPECT_EQ(child.out, expected);
}

// The checker itself, on outputs whose fault is known: three writers, "a"
// with 3 lines, "b" with 2, and "c", which prints until stopped and whose
// lines hold a line feed, as a name may.
std::string a(int i) {
  return send_line(i, "a");
}
std::string b(int i) {
  return recv_line("b", i);
}
std::string c(int i) {
  return send_line(i, "c\n+c");
}

struct CheckerCase {
  const char* label;
  std::string out;
  std::string verdict;  // empty for a pass, else text the failure message holds
};

class LineOrderChecker : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(LineOrderChecker, FindsTheFault) {
  const std::vector<LineSource> writers = {{"a", a, 3}, {"b", b, 2}, {"c", c}};
  const CheckerCase& k = GetParam();
  const testing::AssertionResult result = lines_whole_once_in_order(k.out, writers);
  if (k.verdict.empty()) {
    EXPECT_TRUE(result);
  } else {
    EXPECT_FALSE(result);
    EXPECT_THAT(result.message(), testing::HasSubstr(k.verdict));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, LineOrderChecker,
    ::testing::Values(
        CheckerCase{"interleaved_between_whole_lines", a(0) + b(0) + c(0) + a(1) + c(1) + a(2) + b(1), ""},
        CheckerCase{"writer_until_stopped_printed_nothing", b(0) + a(0) + a(1) + a(2) + b(1), ""},
        CheckerCase{"torn_line", a(0) + b(0).substr(0, 10) + a(1) + b(0).substr(10) + a(2) + b(1),
                    "nearest due line, b's line 0"},
        CheckerCase{
            "line_landing_after_a_names_line_feed",
            a(0) + c(0).substr(0, c(0).find('\n') + 1) + a(1) + c(0).substr(c(0).find('\n') + 1) + a(2) + b(0) + b(1),
            "nearest due line, c's line 0"},
        CheckerCase{"repeated_line", a(0) + a(0) + a(1) + a(2) + b(0) + b(1), "a's line 0 again"},
        CheckerCase{"lost_line", a(0) + a(2) + b(0) + b(1), "a's line 2 where its line 1 is due"},
        CheckerCase{"writer_out_of_order", b(0) + a(1) + a(0) + a(2) + b(1), "a's line 1 where its line 0 is due"},
        CheckerCase{"last_line_lost", a(0) + a(1) + a(2) + b(0), "b printed 1 of its 2 lines"},
        CheckerCase{"line_beyond_its_writers_count", a(0) + a(1) + a(2) + a(3) + b(0) + b(1),
                    "a torn line or foreign bytes"},
        CheckerCase{"foreign_line", a(0) + a(1) + send_line(0, "z") + a(2) + b(0) + b(1),
                    "a torn line or foreign bytes"},
        CheckerCase{"output_ends_inside_a_line", a(0) + a(1) + a(2) + b(0) + b(1).substr(0, b(1).size() - 1),
                    "nearest due line, b's line 1"}),
    ByLabel());

}  // namespace
}  // namespace kiv::test
