// Children where the kernel copies the writer's page, made natively: a
// seccomp filter makes the kernel refuse MADV_WIPEONFORK (before Linux 4.14)
// or accept it and act on none (qemu-user), so the probe must see through the
// second, and the fork handlers and both resets run, under every build. Each
// case also runs where the kernel clears the page. A parent thread or one of
// the child's own holds the lock at the fork, blocked in write(2) on a full
// pipe, so a reset that frees the wrong hold or keeps the wrong bytes shows
// as a hang or as a line torn, lost or twice.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "sanitizers.h"
#include "stdout_pipe.h"
#include "trace_lines.h"
#include "wipe_advice.h"

namespace kiv::test {
namespace {

using namespace std::chrono_literals;

constexpr int kNoFilter = 77;  // no seccomp filter here: the kernel cannot be made to copy pages

char g_payload[8];
LoadedLibrary g_library;

const WipeAdvice kKernels[] = {WipeAdvice::honoured, WipeAdvice::refused, WipeAdvice::ignored};

bool pages_copied(WipeAdvice advice) {
  return advice != WipeAdvice::honoured;
}

pid_t thread_id() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Waits until thread `tid` of this process sits in system call `number`, or
// gives up after `limit` (a sync, not a check: under qemu the file shows the
// emulator's own calls, and the case then runs without it).
void wait_in_system_call(pid_t tid, long number, std::chrono::milliseconds limit = 3s) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream file(path);
    long seen = -1;
    if (file >> seen && seen == number) return;
    std::this_thread::sleep_for(1ms);
  }
}

// A pthread that prints one line on fd 1, a full pipe, and so holds the lock
// inside write(2) until the pipe is read.
struct Holder {
  pthread_t thread{};
  std::atomic<pid_t> tid{0};
  const char* name = "holder";

  bool start() {
    const auto body = [](void* raw) -> void* {
      auto* self = static_cast<Holder*>(raw);
      self->tid = thread_id();
      g_library.send(self->name, g_payload, 1);
      return nullptr;
    };
    if (::pthread_create(&thread, nullptr, body, this) != 0) return false;
    while (tid.load() == 0) std::this_thread::yield();
    wait_in_system_call(tid, SYS_write);
    return true;
  }
};

// fd 1 a new pipe, filled: the next print blocks in write(2) holding the lock.
int full_pipe_on_stdout() {
  const int reading_end = pipe_on_stdout();
  if (reading_end >= 0) fill_stdout_pipe();
  return reading_end;
}

// Everything `reading_end` gets, once the process closes its fd 1.
std::string dots_removed(std::string out) {
  const std::size_t first = out.find_first_not_of('.');
  return first == std::string::npos ? std::string() : out.substr(first);
}

// Ends a child that has copies of its parent's threads' records: the thread
// sanitizer's _exit would report them as threads never joined.
[[noreturn]] void end_child(int code) {
  ::syscall(SYS_exit_group, code);
  ::_exit(code);
}

// A memfd's contents from its start.
std::string contents(int fd) {
  ::lseek(fd, 0, SEEK_SET);
  return read_to_end(fd);
}

// ---------------------------------------------------------------- a parent thread prints at the fork

enum class Kind { fork, underscore_fork, sys_fork, raw_clone, vfork };

pid_t make_child(Kind kind) {
  switch (kind) {
    case Kind::fork:
      return ::fork();
    case Kind::underscore_fork:
      return ::_Fork();
    case Kind::sys_fork:
#ifdef SYS_fork
      return static_cast<pid_t>(::syscall(SYS_fork));
#else
      return -1;
#endif
    case Kind::raw_clone:
#if defined(__s390__)
      return static_cast<pid_t>(::syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0));
#else
      return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
    case Kind::vfork:
      return -1;  // made where it is used: a vfork child may not return from the function that made it
  }
  return -1;
}

struct ParentCase {
  const char* label;
  Kind kind;
  bool holder = true;                      // another thread is inside a print at the fork
  bool host_child_handler_prints = false;  // registered before the library's, so it runs first in the child
};

struct ParentParam {
  WipeAdvice kernel;
  ParentCase c;
};

void PrintTo(const ParentParam& p, std::ostream* os) {
  *os << advice_label(p.kernel) << "_" << p.c.label;
}

int g_child_out = -1;

void host_child_handler_prints() {
  if (::dup2(g_child_out, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(20);
  g_library.recv("host child handler", g_payload, 0, 3);
}

class ParentThreadPrints : public ::testing::TestWithParam<ParentParam> {};

// The child prints its own lines alone, at once: neither the parent's
// held lock nor its half-written line comes along; the parent's lines come
// whole and once.
TEST_P(ParentThreadPrints, ChildPrintsItsOwnLinesAtOnce) {
  const ParentParam& p = GetParam();
  const ParentCase& c = p.c;
  const ChildResult host = run_in_child(
      [&] {
        if (!make_kernel_take(p.kernel)) return kNoFilter;
        if (c.host_child_handler_prints) ::pthread_atfork(nullptr, nullptr, host_child_handler_prints);
        g_library = LoadedLibrary::open();
        g_child_out = ::memfd_create("child stdout", 0);
        CHILD_CHECK(g_child_out >= 0);
        CHILD_CHECK(g_library.send("warm-up", g_payload, 0) == 0);  // the page the children get, made here
        const int reading_end = full_pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        Holder holder;
        if (c.holder) CHILD_CHECK(holder.start());
        pid_t pid;
        if (c.kind == Kind::vfork) {
          pid = ::vfork();
          if (pid == 0) ::_exit(0);  // all a vfork child may do here, with the parent's memory
        } else {
          pid = make_child(c.kind);
          if (pid == 0) {
            if (::dup2(g_child_out, STDOUT_FILENO) != STDOUT_FILENO) end_child(21);
            g_library.send("child", g_payload, 2);
            end_child(0);
          }
        }
        CHILD_CHECK(pid > 0);
        const int status = reap_within(pid, 5s);
        std::string out;
        std::thread reader([&] { out = read_to_end(reading_end); });
        if (c.holder) ::pthread_join(holder.thread, nullptr);
        g_library.send("parent after", g_payload, 4);
        ::close(STDOUT_FILENO);
        reader.join();
        if (status == -1) std::fprintf(stderr, "the child hung\n");
        CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        std::string expected_child;
        if (c.host_child_handler_prints && c.kind == Kind::fork) expected_child += recv_line("host child handler", 3);
        if (c.kind != Kind::vfork) expected_child += send_line(2, "child");
        const std::string child_out = contents(g_child_out);
        if (child_out != expected_child) std::fprintf(stderr, "the child printed \"%s\"\n", child_out.c_str());
        CHILD_CHECK(child_out == expected_child);
        const std::string parent_out = dots_removed(out);
        CHILD_CHECK(parent_out == (c.holder ? send_line(1, "holder") : "") + send_line(4, "parent after"));
        return 0;
      },
      Stdout::captured_pipe, 20s);
  if (host.exit_code == kNoFilter) GTEST_SKIP() << kKernelCannotTakeIt;
  EXPECT_TRUE(host.exited_ok()) << "exit " << host.exit_code << " signal " << host.signal << ": " << host.err;
  EXPECT_EQ(host.out, send_line(0, "warm-up"));
}

// Children made without fork handlers while a parent thread prints get its
// hold where pages are copied, which nothing can tell from a hold of their
// own (a limit in the README): those run only where pages are cleared.
std::vector<ParentParam> parent_cases() {
  const ParentCase cases[] = {
      {"fork_while_a_thread_prints", Kind::fork},
      {"fork_with_a_printing_host_child_handler", Kind::fork, true, true},
      {"vfork_while_a_thread_prints", Kind::vfork},
      {"underscore_fork_while_a_thread_prints", Kind::underscore_fork},
      {"underscore_fork_at_a_one_thread_moment", Kind::underscore_fork, false},
#ifdef SYS_fork
      {"sys_fork_while_a_thread_prints", Kind::sys_fork},
      {"sys_fork_at_a_one_thread_moment", Kind::sys_fork, false},
#endif
      {"raw_clone_while_a_thread_prints", Kind::raw_clone},
      {"raw_clone_at_a_one_thread_moment", Kind::raw_clone, false},
  };
  std::vector<ParentParam> all;
  for (WipeAdvice kernel : kKernels) {
    for (const ParentCase& c : cases) {
      const bool handlerless = c.kind != Kind::fork && c.kind != Kind::vfork;
      if (handlerless && c.holder && pages_copied(kernel)) continue;
      // The thread sanitizer follows fork() only: a child made behind its back keeps the parent's threads' histories.
      if (handlerless && kUnderThreadSanitizer) continue;
      all.push_back({kernel, c});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kernels, ParentThreadPrints, ::testing::ValuesIn(parent_cases()), [](const auto& info) {
  return std::string(advice_label(info.param.kernel)) + "_" + info.param.c.label;
});

// ---------------------------------------------------------------- a thread of the child's own prints

enum class Made { fork, underscore_fork_after_an_earlier_fork, fork_host_child_handler_starts_it };

struct ChildCase {
  const char* label;
  Made made;
};

struct ChildParam {
  WipeAdvice kernel;
  ChildCase c;
};

void PrintTo(const ChildParam& p, std::ostream* os) {
  *os << advice_label(p.kernel) << "_" << p.c.label;
}

Holder g_child_holder;
int g_child_reading_end = -1;

// In the child: fd 1 a full pipe of its own, and a thread of the child's
// holding the lock inside a print.
void start_child_holder() {
  g_child_reading_end = full_pipe_on_stdout();
  g_child_holder.name = "child holder";
  if (g_child_reading_end < 0 || !g_child_holder.start()) ::_exit(22);
}

// The child's forking thread prints while its other thread holds the lock:
// it waits for that hold, which is the child's own, and both lines come whole.
[[noreturn]] void forker_prints_behind_child_holder() {
  if (g_child_reading_end < 0) start_child_holder();
  const pid_t forker = thread_id();
  std::string out;
  std::thread reader([&] {
    wait_in_system_call(forker, SYS_futex, 500ms);  // it waits for the holder, or it wrongly writes
    out = read_to_end(g_child_reading_end);
  });
  g_library.send("forker", g_payload, 2);
  ::pthread_join(g_child_holder.thread, nullptr);
  ::close(STDOUT_FILENO);
  reader.join();
  const std::string lines = dots_removed(out);
  const testing::AssertionResult whole =
      lines_whole_once_in_order(lines, {{"child holder", [](int) { return send_line(1, "child holder"); }, 1},
                                        {"forker", [](int) { return send_line(2, "forker"); }, 1}});
  if (!whole) std::fprintf(stderr, "%s\n", whole.message());
  end_child(whole ? 0 : 23);
}

class ChildThreadPrints : public ::testing::TestWithParam<ChildParam> {};

TEST_P(ChildThreadPrints, ForkingThreadWaitsForTheChildsOwnHold) {
  const ChildParam& p = GetParam();
  const ChildResult host = run_in_child(
      [&] {
        if (!make_kernel_take(p.kernel)) return kNoFilter;
        if (p.c.made == Made::fork_host_child_handler_starts_it)
          ::pthread_atfork(nullptr, nullptr, start_child_holder);  // before the library's: it runs first
        g_library = LoadedLibrary::open();
        CHILD_CHECK(g_library.send("parent", g_payload, 0) == 0);
        if (p.c.made == Made::underscore_fork_after_an_earlier_fork) {
          const pid_t earlier = ::fork();  // noted by the handlers, the note cleared again in this parent
          if (earlier == 0) end_child(0);
          CHILD_CHECK(earlier > 0 && reap_within(earlier, 5s) == 0);
        }
        const pid_t pid = p.c.made == Made::underscore_fork_after_an_earlier_fork ? ::_Fork() : ::fork();
        if (pid == 0) forker_prints_behind_child_holder();
        CHILD_CHECK(pid > 0);
        const int status = reap_within(pid, 10s);
        if (status == -1) std::fprintf(stderr, "the child hung\n");
        CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        return 0;
      },
      Stdout::captured_pipe, 20s);
  if (host.exit_code == kNoFilter) GTEST_SKIP() << kKernelCannotTakeIt;
  EXPECT_TRUE(host.exited_ok()) << "exit " << host.exit_code << " signal " << host.signal << ": " << host.err;
  EXPECT_EQ(host.out, send_line(0, "parent"));
}

// A host child handler that starts printing threads before the library's
// child handler runs is a limit where pages are copied: the reset cannot
// tell their hold from a parent thread's.
std::vector<ChildParam> child_cases() {
  const ChildCase cases[] = {
      {"fork", Made::fork},
      {"underscore_fork_after_an_earlier_fork", Made::underscore_fork_after_an_earlier_fork},
      {"fork_host_child_handler_starts_the_thread", Made::fork_host_child_handler_starts_it},
  };
  std::vector<ChildParam> all;
  for (WipeAdvice kernel : kKernels) {
    for (const ChildCase& c : cases) {
      if (c.made == Made::fork_host_child_handler_starts_it && pages_copied(kernel)) continue;
      if (c.made == Made::underscore_fork_after_an_earlier_fork && kUnderThreadSanitizer) continue;
      all.push_back({kernel, c});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Kernels, ChildThreadPrints, ::testing::ValuesIn(child_cases()), [](const auto& info) {
  return std::string(advice_label(info.param.kernel)) + "_" + info.param.c.label;
});

// ---------------------------------------------------------------- a handler forks inside its thread's print

std::atomic<pid_t> g_handler_child{0};
pid_t g_parent_pid = 0;

// Forks; in the child it prints to a file of its own, as does the print it interrupted, when restarted.
void fork_and_print_in_child(int) {
  const int saved = errno;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(g_child_out, STDOUT_FILENO);
    g_library.recv("handler in child", g_payload, 0, 5);
  } else {
    g_handler_child = pid;
  }
  errno = saved;
}

class HandlerForks : public ::testing::TestWithParam<WipeAdvice> {};

// Where pages are copied, the child's reset keeps its own thread's hold: the
// handler's line goes apart, and the interrupted print, its write(2)
// restarted, sends its own bytes. (Where pages are cleared the restarted
// write finds the buffer gone, the README's limit.)
TEST_P(HandlerForks, InterruptedPrintFinishesInTheChild) {
  const WipeAdvice kernel = GetParam();
  // It runs a handler only once the intercepted call returns, and this write returns once the child is reaped.
  if (kUnderThreadSanitizer) GTEST_SKIP() << "the thread sanitizer defers the signal past the blocked write(2)";
  const ChildResult host = run_in_child(
      [&] {
        if (!make_kernel_take(kernel)) return kNoFilter;
        g_library = LoadedLibrary::open();
        g_parent_pid = ::getpid();
        g_child_out = ::memfd_create("child stdout", 0);
        struct sigaction action = {};
        action.sa_handler = fork_and_print_in_child;
        action.sa_flags = SA_RESTART;
        CHILD_CHECK(g_child_out >= 0 && ::sigaction(SIGUSR1, &action, nullptr) == 0);
        const int reading_end = full_pipe_on_stdout();
        CHILD_CHECK(reading_end >= 0);
        // A pthread with nothing on the heap: the handler's child, which has
        // no such thread, would otherwise leave its state behind, which
        // memcheck reports as lost when that child ends.
        static pthread_t main_thread;
        static pid_t main_tid;
        static int from_stdout;
        static std::string out;
        static int status;
        main_thread = ::pthread_self();
        main_tid = thread_id();
        from_stdout = reading_end;
        status = -1;
        pthread_t helper;
        CHILD_CHECK(::pthread_create(
                        &helper, nullptr,
                        [](void*) -> void* {
                          wait_in_system_call(main_tid, SYS_write);
                          ::pthread_kill(main_thread, SIGUSR1);
                          while (g_handler_child.load() == 0) std::this_thread::sleep_for(1ms);
                          status = reap_within(g_handler_child, 5s);
                          out = read_to_end(from_stdout);
                          return nullptr;
                        },
                        nullptr) == 0);
        g_library.send("interrupted", g_payload, 6);
        if (::getpid() != g_parent_pid) {
          const std::string expected = recv_line("handler in child", 5) + send_line(6, "interrupted");
          const std::string got = contents(g_child_out);
          if (got != expected) std::fprintf(stderr, "the child printed \"%s\"\n", got.c_str());
          end_child(got == expected ? 0 : 24);
        }
        ::close(STDOUT_FILENO);
        CHILD_CHECK(::pthread_join(helper, nullptr) == 0);
        if (status == -1) std::fprintf(stderr, "the child hung\n");
        CHILD_CHECK(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0);
        CHILD_CHECK(dots_removed(out) == send_line(6, "interrupted"));
        return 0;
      },
      Stdout::captured_pipe, 20s);
  if (host.exit_code == kNoFilter) GTEST_SKIP() << kKernelCannotTakeIt;
  EXPECT_TRUE(host.exited_ok()) << "exit " << host.exit_code << " signal " << host.signal << ": " << host.err;
}

INSTANTIATE_TEST_SUITE_P(PagesCopied, HandlerForks, ::testing::Values(WipeAdvice::refused, WipeAdvice::ignored),
                         [](const auto& info) { return std::string(advice_label(info.param)); });

}  // namespace
}  // namespace kiv::test
