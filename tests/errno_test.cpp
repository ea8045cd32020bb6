// errno belongs to the caller: a call that succeeds leaves it as it found it,
// whatever failed on the way (a closed or full fd 1, an interrupted write(2),
// a futex that changed under it, an allocator that tried and fell back), and
// a print from a signal handler leaves the interrupted code's errno.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "loaded_library.h"
#include "sanitizers.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace {

// Set, a successful allocation leaves errno at ENOMEM, as an allocator's
// does when a first try failed and a fallback worked (glibc's, when brk
// cannot grow and mmap can).
std::atomic<bool> g_allocator_leaves_errno{false};
// Set, free() leaves errno at ENOMEM, as one that gives memory back with a system call that failed may.
std::atomic<bool> g_free_leaves_errno{false};

}  // namespace

#if KIV_ERRNO_TEST_INTERPOSES_MALLOC
extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);

extern "C" void* malloc(std::size_t size) {
  void* block = __libc_malloc(size);
  if (block != nullptr && g_allocator_leaves_errno.load(std::memory_order_relaxed)) errno = ENOMEM;
  return block;
}

extern "C" void* realloc(void* old, std::size_t size) {
  void* block = __libc_realloc(old, size);
  if (block != nullptr && g_allocator_leaves_errno.load(std::memory_order_relaxed)) errno = ENOMEM;
  return block;
}

extern "C" void __libc_free(void*);
extern "C" void free(void* block) {
  __libc_free(block);
  if (block != nullptr && g_free_leaves_errno.load(std::memory_order_relaxed)) errno = ENOMEM;
}
constexpr bool kFreeInterposed = true;
#else
constexpr bool kFreeInterposed = false;
#endif

namespace kiv::test {
namespace {

using test::PrintTo;

constexpr int kSentinel = 4242;
constexpr int kNotHere = 77;  // a row this build cannot make
char g_payload[8];
LoadedLibrary g_library;

// A call that returns 0 with errno still the sentinel set just before it.
bool keeps_errno(const std::function<int()>& call) {
  errno = kSentinel;
  const int result = call();
  const int seen = errno;
  if (result != 0 || seen != kSentinel) std::fprintf(stderr, "returned %d with errno %d\n", result, seen);
  return result == 0 && seen == kSentinel;
}

bool send_keeps_errno(const char* name, int len) {
  return keeps_errno([=] { return g_library.send(name, g_payload, len); });
}

// fd 1 a full pipe, non-blocking or not, that a reader drains after a while;
// true when `body` was and the lines after the filler are `expected`.
bool with_full_pipe(bool non_blocking, const std::function<bool()>& body, const std::string& expected) {
  const int reading_end = pipe_on_stdout();
  if (reading_end < 0) return false;
  if (non_blocking && ::fcntl(STDOUT_FILENO, F_SETFL, ::fcntl(STDOUT_FILENO, F_GETFL) | O_NONBLOCK) != 0) return false;
  if (g_library.send("warm-up", g_payload, 0) != 0) return false;
  const std::size_t filled = fill_stdout_pipe();
  std::string out;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out = read_to_end(reading_end);
  });
  const bool kept = body();
  ::close(STDOUT_FILENO);
  reader.join();
  return kept && out == send_line(0, "warm-up") + std::string(filled, '.') + expected;
}

volatile std::sig_atomic_t g_handler_printed = 0;

// Saves nothing itself: errno is the library's to keep.
void print_from_handler(int) {
  g_library.recv("handler", g_payload, 0, 0);
  g_handler_printed = 1;
}

struct ErrnoCase {
  const char* label;
  std::function<int()> body;  // in a child with the library loaded; 0 when errno was kept
  std::string out;            // what the child's fd 1 received
};

class Errno : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(Errno, IsTheCallersAfterASuccessfulCall) {
  const ErrnoCase& c = GetParam();
  const ChildResult child = run_in_child([&] {
    g_library = LoadedLibrary::open();
    return c.body();
  });
  if (child.exit_code == kNotHere) GTEST_SKIP() << "this build cannot make this case (see the case)";
  EXPECT_TRUE(child.exited_ok()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_EQ(child.out, c.out);
}

constexpr int kThreads = 8;
constexpr int kThreadLines = 2000;

std::string contended_lines() {
  std::string all;
  for (int i = 0; i < kThreads * kThreadLines; ++i) all += send_line(1, "contended");
  return all;
}

std::vector<ErrnoCase> errno_cases() {
  return {
      {"ordinary_call",
       [] {
         CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
         CHILD_CHECK(send_keeps_errno("alpha", 1));
         CHILD_CHECK(keeps_errno([] { return g_library.recv("alpha", g_payload, 8, 2); }));
         return 0;
       },
       send_line(0, "warm-up") + send_line(1, "alpha") + recv_line("alpha", 2)},
      {"first_call_creates_the_writer",
       [] {
         CHILD_CHECK(send_keeps_errno("alpha", 1));
         return 0;
       },
       send_line(1, "alpha")},
      {"ill_formed_name_is_copied",
       [] {
         CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
         g_allocator_leaves_errno = true;
         const bool kept = send_keeps_errno("\xFF\xFF\xFF\xFF", 1);  // grows its copy with realloc too
         g_allocator_leaves_errno = false;
         CHILD_CHECK(kept);
         return 0;
       },
       send_line(0, "warm-up") + send_line(1, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"ill_formed_names_copy_freed",
       [] {
         if (!kFreeInterposed) return kNotHere;  // the sanitizer runtimes own free
         CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
         g_free_leaves_errno = true;
         const bool kept = send_keeps_errno("\xC0", 1);
         g_free_leaves_errno = false;
         CHILD_CHECK(kept);
         return 0;
       },
       send_line(0, "warm-up") + send_line(1, "\xEF\xBF\xBD")},
      {"fork_whose_handlers_create_the_writer",
       [] {
         // The probe's advice for a shared mapping fails on the way, as it should.
         errno = kSentinel;
         const pid_t pid = ::fork();
         const int seen = errno;
         if (pid == 0) ::_exit(seen == kSentinel && g_library.send("child", g_payload, 2) == 0 ? 0 : 1);
         CHILD_CHECK(pid > 0);
         const int status = reap_within(pid, std::chrono::seconds(5));
         if (seen != kSentinel) std::fprintf(stderr, "fork() returned with errno %d\n", seen);
         CHILD_CHECK(seen == kSentinel);
         CHILD_CHECK(status == 0);
         CHILD_CHECK(send_keeps_errno("parent", 1));
         return 0;
       },
       send_line(2, "child") + send_line(1, "parent")},
      {"closed_stdout",
       [] {
         CHILD_CHECK(::close(STDOUT_FILENO) == 0);
         CHILD_CHECK(send_keeps_errno("first", 1));  // creation too
         CHILD_CHECK(send_keeps_errno("second", 2));
         return 0;
       },
       ""},
      {"full_non_blocking_pipe_waited_for",
       [] {
         CHILD_CHECK(with_full_pipe(
             true, [] { return send_keeps_errno("alpha", 1); }, send_line(1, "alpha")));
         return 0;
       },
       ""},
      {"interrupted_blocked_write",
       [] {
         struct sigaction action = {};
         action.sa_handler = [](int) {};  // no SA_RESTART: the blocked write(2) fails with EINTR
         CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
         const pthread_t caller = ::pthread_self();
         std::atomic<bool> returned{false};
         std::thread interrupter([&] {
           for (int k = 0; k < 20 && !returned; ++k) {
             ::pthread_kill(caller, SIGUSR1);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
         });
         const bool ok = with_full_pipe(
             false,
             [&] {
               const bool kept = send_keeps_errno("alpha", 1);
               returned = true;
               return kept;
             },
             send_line(1, "alpha"));
         interrupter.join();
         CHILD_CHECK(ok);
         return 0;
       },
       ""},
      {"contended_by_8_threads",
       [] {
         CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);
         std::atomic<int> ready{0};
         std::atomic<int> changed{0};
         std::vector<std::thread> threads;
         for (int t = 0; t < kThreads; ++t) {
           threads.emplace_back([&] {
             ready.fetch_add(1);
             while (ready.load() < kThreads) std::this_thread::yield();
             for (int i = 0; i < kThreadLines; ++i) {
               if (!send_keeps_errno("contended", 1)) changed.fetch_add(1);
             }
           });
         }
         for (auto& thread : threads) thread.join();
         CHILD_CHECK(changed == 0);
         return 0;
       },
       send_line(0, "warm-up") + contended_lines()},
      {"handler_print_leaves_the_interrupted_codes_errno",
       [] {
         // The thread sanitizer runs a handler only at a call it intercepts, which may set errno itself.
         if (kUnderThreadSanitizer) return kNotHere;
         CHILD_CHECK(::close(STDOUT_FILENO) == 0);  // the handler's first print meets EBADF
         struct sigaction action = {};
         action.sa_handler = print_from_handler;
         CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
         const pthread_t interrupted = ::pthread_self();
         std::thread signaller([&] {
           while (!g_handler_printed) {
             ::pthread_kill(interrupted, SIGUSR1);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
           }
         });
         errno = kSentinel;
         while (!g_handler_printed) std::atomic_signal_fence(std::memory_order_seq_cst);  // errno is reread below
         const int seen = errno;
         signaller.join();
         CHILD_CHECK(seen == kSentinel);
         return 0;
       },
       ""},
  };
}

INSTANTIATE_TEST_SUITE_P(Calls, Errno, ::testing::ValuesIn(errno_cases()), ByLabel());

}  // namespace
}  // namespace kiv::test
