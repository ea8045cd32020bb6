// The real object with mmap interposed by this executable: the writer's
// creation, which the first line of a process makes, maps its page, so a
// signal raised there arrives at a known point inside the creation.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "trace_lines.h"

namespace {

enum class RaiseAt { nowhere, before_mapping, after_mapping };
std::atomic<RaiseAt> g_raise_at{RaiseAt::nowhere};
std::atomic<int> g_raised{0};

void raise_if(RaiseAt point) {
  RaiseAt armed = point;
  if (g_raise_at.compare_exchange_strong(armed, RaiseAt::nowhere)) {
    ::pthread_kill(::pthread_self(), SIGUSR1);  // on this thread, and at once
    g_raised.fetch_add(1);
  }
}

// Found before main; the C library's own mappings do not come through here.
const auto g_real_mmap = kiv::test::next_definition(&::mmap);

}  // namespace

extern "C" void* mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  raise_if(RaiseAt::before_mapping);
  void* const mapped = g_real_mmap(address, size, protection, flags, fd, offset);
  raise_if(RaiseAt::after_mapping);
  return mapped;
}

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
LoadedLibrary g_library;

void print_from_handler(int) {
  const int saved = errno;
  g_library.recv("handler", g_payload, 0, 0);
  errno = saved;
}

struct InterruptedCreationCase {
  const char* label;
  RaiseAt raise_at;
  bool idle_second_thread;
};

class InterruptedCreation : public ::testing::TestWithParam<InterruptedCreationCase> {};

// The handler prints while its own thread is inside the process's first
// print, creating the writer. Deterministic, so one run per case.
TEST_P(InterruptedCreation, HandlerLineAndInterruptedLineArriveWholeOnce) {
  const InterruptedCreationCase& c = GetParam();
  const ChildResult child = run_in_child(
      [&] {
        g_library = LoadedLibrary::open();
        if (c.idle_second_thread) {  // the C library then locks; the signal goes to this thread all the same
          pthread_t idle;
          CHILD_CHECK(::pthread_create(
                          &idle, nullptr,
                          [](void*) -> void* {
                            for (;;) ::pause();
                          },
                          nullptr) == 0);
        }
        struct sigaction action = {};
        action.sa_handler = print_from_handler;
        CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
        g_raise_at = c.raise_at;
        CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);
        CHILD_CHECK(g_raised == 1);  // the signal did come from inside the creation
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(10));
  ASSERT_TRUE(child.exited_ok()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_TRUE(lines_whole_once_in_order(child.out, {{"handler", [](int) { return recv_line("handler", 0); }, 1},
                                                    {"main", [](int) { return send_line(0, "main"); }, 1}}));
}

// The interposer forwards to the C library's function of its own symbol: one
// of the other name (mmap for mmap64) would read the 64-bit offset wrongly.
TEST(MmapInterposer, MapsAFileAtTheOffsetAsked) {
  const long page = ::sysconf(_SC_PAGESIZE);
  std::FILE* const file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = ::fileno(file);
  const std::string pages =
      std::string(static_cast<std::size_t>(page), 'a') + std::string(static_cast<std::size_t>(page), 'b');
  ASSERT_EQ(::write(fd, pages.data(), pages.size()), static_cast<ssize_t>(pages.size()));
  void* const mapped = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ, MAP_PRIVATE, fd, page);
  std::fclose(file);
  ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
  EXPECT_EQ(*static_cast<const char*>(mapped), 'b') << "the second page was asked for";
  ::munmap(mapped, static_cast<std::size_t>(page));
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedCreation,
    ::testing::Values(InterruptedCreationCase{"before_mapping_one_thread", RaiseAt::before_mapping, false},
                      InterruptedCreationCase{"after_mapping_one_thread", RaiseAt::after_mapping, false},
                      InterruptedCreationCase{"before_mapping_second_thread", RaiseAt::before_mapping, true},
                      InterruptedCreationCase{"after_mapping_second_thread", RaiseAt::after_mapping, true}),
    ByLabel());

}  // namespace
}  // namespace kiv::test
