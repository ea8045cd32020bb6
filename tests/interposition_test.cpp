// The real object with malloc, mmap and write(2) interposed by this
// executable, so the allocations and system calls it makes can be counted and failed.
// This unit defines C library functions: fortified inline wrappers of them
// (a distribution's -D_FORTIFY_SOURCE) would be a second definition.
#undef _FORTIFY_SOURCE
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

// glibc's allocator under names of its own, which the interposers forward
// to; other C libraries have none that is safe to call from malloc itself,
// and there the tests that count or fail requests are skipped.
#if defined(__GLIBC__)
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
constexpr bool kCountsAllocations = true;
#else
constexpr bool kCountsAllocations = false;
#endif
#define SKIP_UNLESS_ALLOCATIONS_COUNTED() \
  if (!kCountsAllocations) GTEST_SKIP() << "malloc is not interposed: the C library has no __libc_malloc"

namespace {

// Only calls made while armed are recorded, so the test's own allocations do not count.
std::atomic<bool> g_armed{false};
std::atomic<int> g_requests{0};
int g_fail_request = -1;  // index of the armed request to fail, -1 for none
std::size_t g_request_sizes[64];
std::atomic<int> g_stdout_writes{0};
std::size_t g_write_sizes[64];

std::atomic<int> g_stdout_polls{0};
// The writer's state is a page of its own: the anonymous mappings the object asks for.
std::atomic<int> g_maps{0};
std::atomic<int> g_unmaps{0};
bool g_fail_map = false;
// Holds the writer's creation inside its mmap: set to kHoldNext, it becomes
// kHolding while the request waits, until the test sets kReleased.
enum HoldState { kNoHold, kHoldNext, kHolding, kReleased };
std::atomic<int> g_hold{kNoHold};

void* maybe_fail(std::size_t size, void* (*allocate)(void*, std::size_t), void* old) {
  if (g_armed.load(std::memory_order_relaxed)) {
    const int index = g_requests.fetch_add(1);
    if (index < 64) g_request_sizes[index] = size;
    if (index == g_fail_request) return nullptr;
  }
  return allocate(old, size);
}

}  // namespace

#if defined(__GLIBC__)
extern "C" void* malloc(std::size_t size) {
  return maybe_fail(
      size, [](void*, std::size_t n) { return __libc_malloc(n); }, nullptr);
}

extern "C" void* realloc(void* old, std::size_t size) {
  return maybe_fail(
      size, [](void* p, std::size_t n) { return __libc_realloc(p, n); }, old);
}
#endif

// The C library's own functions, found before main so that no armed call allocates.
const auto g_real_write = kiv::test::next_definition(&::write);
const auto g_real_mmap = kiv::test::next_definition(&::mmap);

// The C library's own mappings (thread stacks, large allocations) do not come through here.
extern "C" void* mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  if ((flags & MAP_ANONYMOUS) != 0) {
    int hold_next = kHoldNext;
    if (g_hold.compare_exchange_strong(hold_next, kHolding)) {
      while (g_hold.load() == kHolding) ::usleep(1000);
    }
    if (g_armed.load(std::memory_order_relaxed)) {
      g_maps.fetch_add(1);
      if (g_fail_map) {
        errno = ENOMEM;
        return MAP_FAILED;
      }
    }
  }
  return g_real_mmap(address, size, protection, flags, fd, offset);
}
const auto g_real_munmap = kiv::test::next_definition(&::munmap);

extern "C" int munmap(void* address, std::size_t size) {
  if (g_armed.load(std::memory_order_relaxed)) g_unmaps.fetch_add(1);
  return g_real_munmap(address, size);
}
const auto g_real_poll = kiv::test::next_definition(&::poll);

extern "C" ssize_t write(int fd, const void* bytes, std::size_t count) {
  if (fd == STDOUT_FILENO && g_armed.load(std::memory_order_relaxed)) {
    const int index = g_stdout_writes.fetch_add(1);
    if (index < 64) g_write_sizes[index] = count;
  }
  return g_real_write(fd, bytes, count);
}

// The C library declares poll's array write-only, which it is not. GCC's
// warning alone: clang has no such group and would warn of the pragma.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
extern "C" int poll(pollfd* fds, nfds_t count, int timeout) {
  if (g_armed.load(std::memory_order_relaxed) && count == 1 && fds[0].fd == STDOUT_FILENO) g_stdout_polls.fetch_add(1);
  return g_real_poll(fds, count, timeout);
}
#pragma GCC diagnostic pop

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];

void arm(int fail_request = -1) {
  g_requests = 0;
  g_maps = 0;
  g_stdout_writes = 0;
  g_stdout_polls = 0;
  g_fail_request = fail_request;
  g_armed = true;
}
void disarm() {
  g_armed = false;
}

TEST(Allocation, NullArgumentsAllocateNothingAndDoNotCreateTheWriter) {
  SKIP_UNLESS_ALLOCATIONS_COUNTED();
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    arm();
    CHILD_CHECK(library.send(nullptr, g_payload, 1) == -1);
    CHILD_CHECK(library.send("\xFF", nullptr, 1) == -1);
    CHILD_CHECK(library.recv(nullptr, g_payload, 1, 1) == -1);
    CHILD_CHECK(library.recv("\xFF", nullptr, 1, 1) == -1);
    disarm();
    CHILD_CHECK(g_requests == 0);
    CHILD_CHECK(g_stdout_writes == 0);
    CHILD_CHECK(g_maps == 0);
    arm();
    CHILD_CHECK(library.send("alpha", g_payload, 1) == 0);
    disarm();
    CHILD_CHECK(g_requests == 0 && g_maps - g_unmaps == 1);  // the writer's page, mapped only now, not on the heap
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

TEST(Allocation, OrdinaryCallsAllocateNothingAndCostOneWrite) {
  SKIP_UNLESS_ALLOCATIONS_COUNTED();
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(library.send("warm-up", g_payload, 1) == 0);
    arm();
    CHILD_CHECK(library.send("alpha", g_payload, 128) == 0);
    CHILD_CHECK(library.recv("\xF0\x9F\x98\x80", g_payload, 8, 250) == 0);
    disarm();
    CHILD_CHECK(g_requests == 0 && g_maps == 0);
    CHILD_CHECK(g_stdout_writes == 2);
    CHILD_CHECK(g_write_sizes[0] == 36);
    CHILD_CHECK(g_stdout_polls == 0);  // a blocking descriptor is never polled
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

struct WritePatternCase {
  const char* label;
  std::string name;
  std::vector<std::size_t> write_sizes;
  bool receive = false;  // a receive line, whose name is followed by more text
};

class WritePattern : public ::testing::TestWithParam<WritePatternCase> {};

// "Sending 5 bytes on channel: " is 28 bytes, so a 995-byte name makes a 1024-byte line.
TEST_P(WritePattern, MatchesTheLineShape) {
  const WritePatternCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    CHILD_CHECK(library.send("warm-up", g_payload, 1) == 0);
    arm();
    CHILD_CHECK((c.receive ? library.recv(c.name.c_str(), g_payload, 8, 250)
                           : library.send(c.name.c_str(), g_payload, 5)) == 0);
    disarm();
    CHILD_CHECK(static_cast<std::size_t>(g_stdout_writes) == c.write_sizes.size());
    for (std::size_t i = 0; i < c.write_sizes.size(); ++i) CHILD_CHECK(g_write_sizes[i] == c.write_sizes[i]);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.out, send_line(1, "warm-up") + (c.receive ? recv_line(c.name, 250) : send_line(5, c.name)));
}

INSTANTIATE_TEST_SUITE_P(Lines, WritePattern,
                         ::testing::Values(WritePatternCase{"ordinary", "alpha", {34}},
                                           WritePatternCase{"line_feed_in_name", "a\nb", {30, 2}},
                                           WritePatternCase{"exactly_1024", std::string(995, 'n'), {1024}},
                                           WritePatternCase{"1025", std::string(996, 'n'), {1024, 1}},
                                           WritePatternCase{
                                               "longer_than_buffer", std::string(3000, 'n'), {28, 3000, 1}},
                                           // "Receiving on channel: " is 22 bytes: out through the name's last
                                           // line feed, then the rest of the line at its final one.
                                           WritePatternCase{"receive_line_feeds_in_name", "a\nb\nc", {26, 19}, true},
                                           WritePatternCase{"receive_line_feed_ending_name", "ab\n", {25, 18}, true}),
                         ByLabel());

// Every request the library makes, in order, on a first call with an
// ill-formed name: the copy at the name's length, and its growth only when
// the replacements make the text longer. The writer's state is no heap block.
struct RequestsCase {
  const char* label;
  std::string name;
  std::vector<std::size_t> sizes;
};

class Requests : public ::testing::TestWithParam<RequestsCase> {};

TEST_P(Requests, AreExactlyTheOnesNeeded) {
  SKIP_UNLESS_ALLOCATIONS_COUNTED();
  const RequestsCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    arm();
    CHILD_CHECK(library.send(c.name.c_str(), g_payload, 1) == 0);
    disarm();
    CHILD_CHECK(static_cast<std::size_t>(g_requests) == c.sizes.size());
    for (std::size_t i = 0; i < c.sizes.size(); ++i) CHILD_CHECK(g_request_sizes[i] == c.sizes[i]);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

INSTANTIATE_TEST_SUITE_P(IllFormedNames, Requests,
                         ::testing::Values(RequestsCase{"same_length", "ab\xF0\x9F\x98", {5}},
                                           RequestsCase{"one_byte_longer", "x\xE2\x82", {3, 6}},
                                           RequestsCase{"three_times_longer", "\xC0\xAF", {2, 4, 8}},
                                           RequestsCase{"ten_lone_bytes", std::string(10, '\xFF'), {10, 20, 40}}),
                         ByLabel());

struct FailedRequestCase {
  int request;
  std::size_t size;
};
void PrintTo(const FailedRequestCase& c, std::ostream* os) {
  *os << "request " << c.request;
}

class FailedRequest : public ::testing::TestWithParam<FailedRequestCase> {};

TEST_P(FailedRequest, AbortsWithTheSizeThatFailed) {
  SKIP_UNLESS_ALLOCATIONS_COUNTED();
  const FailedRequestCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    const std::string name(10, '\xFF');
    arm(c.request);
    library.send(name.c_str(), g_payload, 1);
    disarm();
    std::fprintf(stderr, "returned after a failed allocation\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, "memory allocation of " + std::to_string(c.size) + " bytes failed\n");
  EXPECT_EQ(child.out, "");
}

INSTANTIATE_TEST_SUITE_P(EveryRequest, FailedRequest,
                         ::testing::Values(FailedRequestCase{0, 10}, FailedRequestCase{1, 20},
                                           FailedRequestCase{2, 40}),
                         [](const auto& info) { return "request_" + std::to_string(info.param.request); });

// The writer's page is reported by the size of the buffer it holds.
TEST(Allocation, FailedWriterPageAbortsWithTheBufferSize) {
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    g_fail_map = true;
    arm();
    library.send("alpha", g_payload, 1);
    disarm();
    std::fprintf(stderr, "returned after a failed mapping\n");
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, "memory allocation of 1024 bytes failed\n");
  EXPECT_EQ(child.out, "");
}

// The host's SIGABRT handler prints, so the handler's line finds no page
// either: the one diagnostic, then the process ends.
TEST(Allocation, FailedWriterPageWithAPrintingAbortHandlerEndsOnce) {
  const ChildResult child = run_in_child(
      [] {
        static LoadedLibrary library = LoadedLibrary::open();
        struct sigaction action = {};
        action.sa_handler = [](int) { library.send("abort handler", g_payload, 2); };
        CHILD_CHECK(::sigaction(SIGABRT, &action, nullptr) == 0);
        g_fail_map = true;
        arm();
        library.send("alpha", g_payload, 1);
        return 1;
      },
      Stdout::captured_pipe, std::chrono::seconds(5));
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, "memory allocation of 1024 bytes failed\n");
  EXPECT_EQ(child.out, "");
}

// write(2) to fd 2 is a cancellation point: a pending cancel must not turn
// the abort into a quiet end of the thread.
TEST(Allocation, PendingCancelDoesNotCutTheDiagnosticShort) {
  SKIP_UNLESS_ALLOCATIONS_COUNTED();
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    ::pthread_cancel(::pthread_self());
    arm(0);
    library.send("\xFF", g_payload, 1);
    disarm();
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << "exit " << child.exit_code << " signal " << child.signal;
  EXPECT_EQ(child.err, "memory allocation of 1 bytes failed\n");
}

// Each first print may map a page, but one is published and kept: the others
// are returned, and every line goes through the one writer.
TEST(Allocation, ConcurrentFirstCallsCreateOneWriter) {
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    constexpr int kThreads = 16;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    arm();
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) {
        }
        library.send(("first-" + std::to_string(t)).c_str(), g_payload, t);
      });
    }
    for (auto& thread : threads) thread.join();
    disarm();
    CHILD_CHECK(g_maps >= 1);
    CHILD_CHECK(g_maps - g_unmaps == 1);
    CHILD_CHECK(g_stdout_writes == kThreads);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  std::size_t lines = 0;
  for (char c : child.out) lines += c == '\n';
  EXPECT_EQ(lines, 16u);
}

// The first creator is held inside its mapping until another thread has
// mapped, published and printed through a page of its own: the held one
// then loses, returns its page and prints through the published one. Lines
// longer than the buffer take three writes each, so two locks would mix them.
TEST(Allocation, CreationLoserReturnsItsPageAndSharesTheLock) {
  constexpr int kLines = 200;
  const std::string first(3000, 'a');
  const std::string second(3000, 'b');
  const ChildResult child = run_in_child([&] {
    LoadedLibrary library = LoadedLibrary::open();
    arm();
    g_hold = kHoldNext;
    std::thread held([&] {
      for (int i = 0; i < kLines; ++i) library.send(first.c_str(), g_payload, i);
    });
    while (g_hold.load() != kHolding) ::usleep(1000);
    std::thread winner([&] {
      library.send(second.c_str(), g_payload, 0);  // published: the held creator has not mapped yet
      g_hold = kReleased;
      for (int i = 1; i < kLines; ++i) library.send(second.c_str(), g_payload, i);
    });
    winner.join();
    held.join();
    disarm();
    CHILD_CHECK(g_unmaps >= 1);           // the loser's page, at least, went back
    CHILD_CHECK(g_maps - g_unmaps == 1);  // one page kept
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_TRUE(lines_whole_once_in_order(child.out, {{"held", [&](int i) { return send_line(i, first); }, kLines},
                                                    {"winner", [&](int i) { return send_line(i, second); }, kLines}}));
}

// A full non-blocking pipe: the EAGAIN is followed by one wait for room, not a spin.
TEST(NonBlockingStdout, WouldBlockWaitsOnceForRoom) {
  const ChildResult child = run_in_child(
      [] {
        const int reading_end = pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        CHILD_CHECK(::fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) == 0);
        LoadedLibrary library = LoadedLibrary::open();
        CHILD_CHECK(library.send("warm-up", g_payload, 1) == 0);
        fill_stdout_pipe();
        std::thread reader([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          read_to_end(reading_end);
        });
        arm();
        CHILD_CHECK(library.send("alpha", g_payload, 128) == 0);
        disarm();
        ::close(STDOUT_FILENO);
        reader.join();
        CHILD_CHECK(g_stdout_writes == 2 && g_write_sizes[0] == 36 && g_write_sizes[1] == 36);
        CHILD_CHECK(g_stdout_polls == 1);
        return 0;
      },
      Stdout::inherited);
  EXPECT_TRUE(child.exited_ok()) << child.err;
}

// A child forked while another thread creates the writer must create its
// own instead of waiting for a thread it does not have.
TEST(Fork, ChildForkedDuringWriterCreationPrints) {
  const ChildResult child = run_in_child([] {
    LoadedLibrary library = LoadedLibrary::open();
    g_hold = kHoldNext;
    std::thread creator([&] { library.send("creator", g_payload, 1); });
    while (g_hold.load() != kHolding) ::usleep(1000);
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(library.send("child", g_payload, 2) == 0 ? 0 : 1);
    const int status = reap_within(pid, std::chrono::seconds(5));
    g_hold = kReleased;
    creator.join();
    CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return 0;
  });
  EXPECT_TRUE(child.exited_ok()) << child.err;
  EXPECT_EQ(child.out, send_line(2, "child") + send_line(1, "creator"));
}

}  // namespace
}  // namespace kiv::test
