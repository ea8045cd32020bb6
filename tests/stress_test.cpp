// Many threads, many lines, and repeated loading: every line whole and in order.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "child_checks.h"
#include "child_process.h"
#include "loaded_library.h"
#include "trace_lines.h"

namespace kiv::test {
namespace {

char g_payload[8];
constexpr std::chrono::seconds kSlowUnderEmulation{45};  // 160,000 lines from 16 threads on two emulated cores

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

// Walks the output line by line; each must be the next one its thread printed.
testing::AssertionResult lines_whole_and_ordered(const std::string& out, int threads, int per_thread) {
  std::vector<int> next(static_cast<std::size_t>(threads), 0);
  const std::string prefix = "Sending ";
  std::size_t pos = 0;
  while (pos < out.size()) {
    if (out.compare(pos, prefix.size(), prefix) != 0) return testing::AssertionFailure() << "torn line at " << pos;
    const std::size_t count_end = out.find(' ', pos + prefix.size());
    const int i = std::stoi(out.substr(pos + prefix.size(), count_end - pos - prefix.size()));
    const std::size_t name_at = out.find(": t", count_end);
    if (name_at == std::string::npos) return testing::AssertionFailure() << "no channel at " << pos;
    const int thread = std::stoi(out.substr(name_at + 3, 4));
    if (thread < 0 || thread >= threads) return testing::AssertionFailure() << "bad thread at " << pos;
    if (i != next[static_cast<std::size_t>(thread)]) {
      return testing::AssertionFailure() << "thread " << thread << " line " << i << " where "
                                         << next[static_cast<std::size_t>(thread)] << " was due";
    }
    const std::string expected = trace_line(thread, i);
    if (out.compare(pos, expected.size(), expected) != 0) return testing::AssertionFailure() << "mixed line at " << pos;
    pos += expected.size();
    ++next[static_cast<std::size_t>(thread)];
  }
  for (int t = 0; t < threads; ++t) {
    if (next[static_cast<std::size_t>(t)] != per_thread) {
      return testing::AssertionFailure() << "thread " << t << " has " << next[static_cast<std::size_t>(t)] << " lines";
    }
  }
  return testing::AssertionSuccess();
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

TEST(Stress, ConcurrentLinesNeverInterleaveOrGetLost) {
  constexpr int kThreads = 16;
  constexpr int kLinesPerThread = 10000;
  const ChildResult child = print_from_threads(kThreads, kLinesPerThread, 0);
  ASSERT_TRUE(child.exited_ok()) << child.err;
  EXPECT_TRUE(lines_whole_and_ordered(child.out, kThreads, kLinesPerThread));
}

// A process with one thread prints without the lock; from its second thread
// on, every line must take it again.
TEST(Stress, LinesStayWholeOnceASecondThreadStarts) {
  constexpr int kThreads = 5;
  constexpr int kLinesPerThread = 2000;
  const ChildResult child = print_from_threads(kThreads, kLinesPerThread, 100);
  ASSERT_TRUE(child.exited_ok()) << child.err;
  EXPECT_TRUE(lines_whole_and_ordered(child.out, kThreads, kLinesPerThread));
}

// Each load makes a writer (one 1024-byte buffer per load, never freed) and
// registers a fork handler; unloading must take the handler with the object.
TEST(Stress, LoadingAndUnloadingLeavesNoHandlerBehind) {
  constexpr int kCycles = 1000;
  const ChildResult child = run_in_child([] {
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
  });
  ASSERT_TRUE(child.exited_ok()) << child.err;
  std::string expected;
  for (int cycle = 0; cycle < kCycles; ++cycle) expected += send_line(cycle, "cycle") + recv_line("cycle", cycle);
  EXPECT_EQ(child.out, expected);
}

}  // namespace
}  // namespace kiv::test
