// The writer's page where memory is short: many first prints at once with
// room for one page (each thread maps a page of its own, and all but one
// fail), none at all (one diagnostic per process, also with a SIGABRT handler
// that prints), and a host that loads and unloads the library again and
// again (each copy's page stays, so the pages must merge into one mapping).
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "repeated_runs.h"
#include "sanitizers.h"
#include "trace_lines.h"
#include "wipe_advice.h"

// Anonymous mappings counted while armed: the first `g_room` succeed, later
// ones fail with ENOMEM. The first one that succeeds is held until every
// other thread's has failed, so that the losers find no page published yet.
// The C library's own mappings (thread stacks) do not come through here, and
// the sanitizer runtimes own mmap, so their builds have no interposer.
#if KIV_TEST_INTERPOSES
namespace {
std::atomic<bool> g_armed{false};
std::atomic<int> g_room{0};
std::atomic<int> g_failed{0};
int g_hold_until_failed = 0;
const auto g_real_mmap = kiv::test::next_definition(&::mmap);
}  // namespace

extern "C" void* mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0 && g_armed.load()) {
    if (g_room.fetch_sub(1) <= 0) {
      g_failed.fetch_add(1);
      errno = ENOMEM;
      return MAP_FAILED;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (g_failed.load() < g_hold_until_failed && std::chrono::steady_clock::now() < give_up) ::usleep(100);
  }
  return g_real_mmap(address, size, protection, flags, fd, offset);
}
#endif

namespace kiv::test {
namespace {

using test::PrintTo;
using namespace std::chrono_literals;

char g_payload[8];
LoadedLibrary g_library;

enum class Scarcity { interposed_mmap, address_space_limit };

// Room for `pages` more pages from now on; false where this build cannot make it.
bool leave_room(Scarcity how, int pages, int threads) {
  if (how == Scarcity::address_space_limit) {
    std::ifstream statm("/proc/self/statm");
    unsigned long long size_pages = 0;
    if (!(statm >> size_pages)) return false;
    const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    const rlimit limit = {(size_pages + static_cast<unsigned long long>(pages)) * page, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) return false;
    // qemu-user maps the guest's memory itself and applies no such limit: more than the room must not fit.
    const std::size_t beyond = static_cast<std::size_t>(pages + 16) * static_cast<std::size_t>(page);
    void* probe = ::mmap(nullptr, beyond, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe == MAP_FAILED) return true;
    ::munmap(probe, beyond);
    return false;
  }
#if KIV_TEST_INTERPOSES
  g_room = pages;
  g_failed = 0;
  g_hold_until_failed = pages == 1 ? threads - 1 : 0;
  g_armed = true;
  return true;
#else
  static_cast<void>(threads);
  return false;
#endif
}

constexpr int kNotHere = 77;
constexpr int kRuns = 20;
constexpr int kLinesPerThread = 20;

std::string thread_name(int t) {
  return "first-" + std::to_string(t);
}

// `threads` threads wait at a gate, room is left, and all make their first
// print at once, then more; 0 when every print returned.
int first_prints_at_once(int threads, const std::function<bool()>& leave) {
  g_library = LoadedLibrary::open();
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> printers;
  for (int t = 0; t < threads; ++t) {
    printers.emplace_back([&, t] {
      const std::string name = thread_name(t);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kLinesPerThread; ++i) g_library.send(name.c_str(), g_payload, i);
    });
  }
  while (ready.load() < threads) std::this_thread::yield();
  if (!leave()) {
    go = true;
    for (auto& printer : printers) printer.join();
    return kNotHere;
  }
  go = true;
  for (auto& printer : printers) printer.join();
  return 0;
}

struct RoomCase {
  const char* label;
  Scarcity how;
  int threads;
  int pages;
};

class RoomForOnePage : public ::testing::TestWithParam<RoomCase> {};

// A thread whose own mapping fails while another's page is still being made
// uses that page once it is published: every line comes, no abort.
TEST_P(RoomForOnePage, EveryFirstPrintUsesThePublishedPage) {
  const RoomCase& c = GetParam();
  std::vector<LineSource> writers;
  for (int t = 0; t < c.threads; ++t) writers.push_back(sends(thread_name(t), kLinesPerThread));
  bool skipped = false;
  EXPECT_TRUE(every_run_passes(kRuns, [&](int) -> RunVerdict {
    const ChildResult child = run_in_child(
        [&] { return first_prints_at_once(c.threads, [&] { return leave_room(c.how, c.pages, c.threads); }); },
        Stdout::captured_pipe, kRunWatchdog);
    if (child.exit_code == kNotHere) skipped = true;
    return skipped ? RunVerdict{} : judged(child, writers);
  }));
  if (skipped) GTEST_SKIP() << "this build cannot limit the mappings";
}

std::vector<RoomCase> room_cases() {
  std::vector<RoomCase> cases = {
      {"interposed_one_page_8_threads", Scarcity::interposed_mmap, 8, 1},
      {"interposed_one_page_32_threads", Scarcity::interposed_mmap, 32, 1},
      {"address_space_1_page_above_8_threads", Scarcity::address_space_limit, 8, 1},
      {"address_space_2_pages_above_16_threads", Scarcity::address_space_limit, 16, 2},
      {"address_space_4_pages_above_32_threads", Scarcity::address_space_limit, 32, 4},
  };
#if !KIV_TEST_INTERPOSES
  // The sanitizers reserve their shadow memory beyond any such limit, and own mmap.
  cases.clear();
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Scarce, RoomForOnePage, ::testing::ValuesIn(room_cases()), ByLabel());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RoomForOnePage);

struct NoPageCase {
  const char* label;
  Scarcity how;
  bool printing_abort_handler;
};

class NoPageAtAll : public ::testing::TestWithParam<NoPageCase> {};

// Eight threads' first prints all fail to map: one diagnostic, then the
// abort; a SIGABRT handler's print ends the process at once.
TEST_P(NoPageAtAll, OneDiagnosticThenAbort) {
  const NoPageCase& c = GetParam();
  constexpr int kThreads = 8;
  bool skipped = false;
  EXPECT_TRUE(every_run_passes(kRuns, [&](int) -> RunVerdict {
    const ChildResult child = run_in_child(
        [&] {
          if (c.printing_abort_handler) {
            struct sigaction action = {};
            action.sa_handler = [](int) { g_library.send("abort handler", g_payload, 1); };
            CHILD_CHECK(::sigaction(SIGABRT, &action, nullptr) == 0);
          }
          const int code = first_prints_at_once(kThreads, [&] { return leave_room(c.how, 0, kThreads); });
          if (code == kNotHere) return code;
          std::fprintf(stderr, "every print returned without a page\n");
          return 1;
        },
        Stdout::captured_pipe, 5s);
    if (child.exit_code == kNotHere) skipped = true;
    if (skipped) return {};
    if (!child.aborted() || child.err != "memory allocation of 1024 bytes failed\n" || !child.out.empty())
      return {how_it_ended(child) + ", stdout \"" + child.out.substr(0, 200) + "\"", child.timed_out};
    return {};
  }));
  if (skipped) GTEST_SKIP() << "this build cannot limit the mappings";
}

std::vector<NoPageCase> no_page_cases() {
  std::vector<NoPageCase> cases = {
      {"interposed_mmap", Scarcity::interposed_mmap, false},
      {"interposed_mmap_printing_abort_handler", Scarcity::interposed_mmap, true},
      {"address_space_full", Scarcity::address_space_limit, false},
      {"address_space_full_printing_abort_handler", Scarcity::address_space_limit, true},
  };
#if !KIV_TEST_INTERPOSES
  cases.clear();
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Scarce, NoPageAtAll, ::testing::ValuesIn(no_page_cases()), ByLabel());
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(NoPageAtAll);

// ---------------------------------------------------------------- a plugin host

std::size_t mapping_count() {
  std::ifstream maps("/proc/self/maps");
  std::size_t lines = 0;
  for (std::string line; std::getline(maps, line);) ++lines;
  return lines;
}

class LoadUnloadCycles : public ::testing::TestWithParam<WipeAdvice> {};

// Each loaded copy keeps its page after dlclose (a thread may still be
// inside it); the pages merge with their neighbours, so the cycles add a
// few mappings, not one each, and a host never reaches vm.max_map_count.
TEST_P(LoadUnloadCycles, AddAFewMappingsNotOneEach) {
  constexpr int kWarmUp = 20;
  constexpr int kCycles = 300;
  constexpr std::size_t kMostAdded = 8;
  // Its allocator maps memory of its own for each load, between one page and the next.
  if (kUnderAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's mappings keep the pages from being neighbours";
  const ChildResult child = run_in_child([&] {
    if (!make_kernel_take(GetParam())) return kNotHere;
    std::size_t before = 0;
    for (int i = 0; i < kWarmUp + kCycles; ++i) {
      if (i == kWarmUp) before = mapping_count();
      LoadedLibrary library = LoadedLibrary::open();
      library.send("cycle", g_payload, i);
      library.close();
    }
    const std::size_t after = mapping_count();
    if (after > before + kMostAdded)
      std::fprintf(stderr, "%d cycles added %zu mappings, %zu before\n", kCycles, after - before, before);
    CHILD_CHECK(after <= before + kMostAdded);
    return 0;
  });
  if (child.exit_code == kNotHere) GTEST_SKIP() << kKernelCannotTakeIt;
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_TRUE(lines_whole_once_in_order(child.out, {sends("cycle", kWarmUp + kCycles)}));
}

INSTANTIATE_TEST_SUITE_P(Kernels, LoadUnloadCycles,
                         ::testing::Values(WipeAdvice::honoured, WipeAdvice::refused, WipeAdvice::ignored),
                         [](const auto& info) { return std::string(advice_label(info.param)); });

}  // namespace
}  // namespace kiv::test
