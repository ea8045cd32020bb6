// What a child inherits from an arbitrary moment of its parent: another
// thread inside fork(), the host's own fork handlers before or after the
// library's, a parent that is dying of a failed print.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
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
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "repeated_runs.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

// As a kernel before 4.14 does: the advice is refused, and every child gets
// a copy of the writer's page. Sanitizer runtimes keep madvise for themselves.
#if KIV_TEST_INTERPOSES
std::atomic<bool> g_refuse_wipe{false};
const auto g_real_madvise = kiv::test::next_definition(&::madvise);

extern "C" int madvise(void* address, std::size_t size, int advice) {
  if (advice == MADV_WIPEONFORK && g_refuse_wipe.load()) {
    errno = EINVAL;
    return -1;
  }
  return g_real_madvise(address, size, advice);
}
#endif

namespace kiv::test {
namespace {

char g_payload[8];
LoadedLibrary g_library;

using namespace std::chrono_literals;

// When the host registers its fork handlers: before it loads the library
// (they run around the library's), or after.
enum class HostHandlers { before_library, after_library };

std::string handlers_label(HostHandlers when) {
  return when == HostHandlers::before_library ? "host_handlers_before_library" : "host_handlers_after_library";
}

void PrintTo(HostHandlers when, std::ostream* os) {
  *os << handlers_label(when);
}

// Whether the kernel clears the writer's page in children, or copies it.
enum class Kernel { clears_pages, copies_pages };

// In a child about to load the library: makes the kernel one that copies
// pages; false where this build cannot.
bool become(Kernel kernel) {
  if (kernel == Kernel::clears_pages) return true;
#if KIV_TEST_INTERPOSES
  g_refuse_wipe = true;
  return true;
#else
  return false;
#endif
}

std::vector<Kernel> kernels() {
#if KIV_TEST_INTERPOSES
  return {Kernel::clears_pages, Kernel::copies_pages};
#else
  return {Kernel::clears_pages};
#endif
}

std::string kernel_label(Kernel kernel) {
  return kernel == Kernel::clears_pages ? "pages_cleared" : "pages_copied";
}

void PrintTo(Kernel kernel, std::ostream* os) {
  *os << kernel_label(kernel);
}

void load_with_host_handlers(HostHandlers when, void (*prepare)(), void (*child)()) {
  if (when == HostHandlers::before_library) ::pthread_atfork(prepare, nullptr, child);
  g_library = LoadedLibrary::open();
  if (when == HostHandlers::after_library) ::pthread_atfork(prepare, nullptr, child);
}

// Ends a child that has copies of its parent's threads' records: the thread
// sanitizer's _exit would report them as threads never joined.
[[noreturn]] void end_child_at_once() {
  ::syscall(SYS_exit_group, 0);
  ::_exit(0);
}

// A child under qemu-user makes the emulator note its abort on the shared stderr.
std::string without_emulator_notes(std::string err) {
  const std::string note = "qemu: uncaught target signal ";
  for (std::size_t at = err.find(note); at != std::string::npos; at = err.find(note, at)) {
    const std::size_t end = err.find('\n', at);
    err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  return err;
}

std::atomic<int> g_fork_index{0};

// The host's handlers print: in the parent before each fork, in the child at once.
void host_prepare_prints() {
  g_library.send("prepare", g_payload, g_fork_index.load());
}
void host_child_prints() {
  g_library.send("child", g_payload, g_fork_index.load());
}

class HostForkHandlers : public ::testing::TestWithParam<std::tuple<HostHandlers, Kernel>> {};

// While two threads print, the main thread forks; the host's own handlers
// print in the parent and in each child, on either side of the library's.
TEST_P(HostForkHandlers, PrintInParentAndChildWhileOtherThreadsPrint) {
  constexpr int kForks = 20;
  constexpr int kLines = 3000;
  const HostHandlers when = std::get<0>(GetParam());
  const Kernel kernel = std::get<1>(GetParam());
  const ChildResult host = run_in_child(
      [&] {
        CHILD_CHECK(become(kernel));
        load_with_host_handlers(when, host_prepare_prints, host_child_prints);
        // pthreads, not std::threads, whose states on the heap the children would leak
        pthread_t printers[2];
        const char* const names[2] = {"p0", "p1"};
        for (int t = 0; t < 2; ++t) {
          const auto print = [](void* name) -> void* {
            for (int i = 0; i < kLines; ++i) g_library.send(static_cast<const char*>(name), g_payload, i);
            return nullptr;
          };
          CHILD_CHECK(::pthread_create(&printers[t], nullptr, print, const_cast<char*>(names[t])) == 0);
        }
        for (int i = 0; i < kForks; ++i) {
          g_fork_index = i;
          const pid_t pid = ::fork();
          if (pid == 0) end_child_at_once();
          CHILD_CHECK(pid > 0 && reap_within(pid, kRunWatchdog) == 0);
        }
        for (pthread_t printer : printers) ::pthread_join(printer, nullptr);
        return 0;
      },
      Stdout::captured_pipe, 20s);
  ASSERT_TRUE(host.exited_ok()) << host.err;
  EXPECT_TRUE(lines_whole_once_in_order(
      host.out, {sends("p0", kLines), sends("p1", kLines), sends("prepare", kForks), sends("child", kForks)}));
}

INSTANTIATE_TEST_SUITE_P(Order, HostForkHandlers,
                         ::testing::Combine(::testing::Values(HostHandlers::before_library,
                                                              HostHandlers::after_library),
                                            ::testing::ValuesIn(kernels())),
                         [](const auto& info) {
                           return handlers_label(std::get<0>(info.param)) + "_" + kernel_label(std::get<1>(info.param));
                         });

// Keeps a fork() in progress for a while, so that another thread's child is
// made in the middle of it.
std::atomic<bool> g_forking{false};
void host_prepare_lingers() {
  g_forking = true;
  std::this_thread::sleep_for(40ms);
}
void host_child_does_nothing() {}

constexpr int kChildThreads = 4;
constexpr int kChildLines = 1000;
const char* const kChildThreadNames[kChildThreads] = {"c0", "c1", "c2", "c3"};

// In a child made without fork handlers: its threads print to `out`.
[[noreturn]] void print_from_threads_and_exit(int out) {
  if (::dup2(out, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
  pthread_t threads[kChildThreads];
  for (int t = 0; t < kChildThreads; ++t) {
    const auto print = [](void* name) -> void* {
      for (int i = 0; i < kChildLines; ++i) g_library.send(static_cast<const char*>(name), g_payload, i);
      return nullptr;
    };
    if (::pthread_create(&threads[t], nullptr, print, const_cast<char*>(kChildThreadNames[t])) != 0) ::_exit(3);
  }
  for (pthread_t thread : threads) ::pthread_join(thread, nullptr);
  ::_exit(0);
}

class ForkDuringFork : public ::testing::TestWithParam<HostHandlers> {};

// _Fork() while another thread is inside fork(): the child inherits
// whatever the fork handlers had done by then, and its threads print.
TEST_P(ForkDuringFork, ChildMadeWithoutHandlersPrintsWholeLines) {
  if (!children_get_wiped_pages()) GTEST_SKIP() << kPagesKept;
  constexpr int kChildren = 10;
  const HostHandlers when = GetParam();
  const ChildResult host = run_in_child(
      [&] {
        load_with_host_handlers(when, host_prepare_lingers, host_child_does_nothing);
        CHILD_CHECK(g_library.send("parent", g_payload, 0) == 0);
        std::vector<LineSource> writers;
        for (const char* name : kChildThreadNames) writers.push_back(sends(name, kChildLines));
        const testing::AssertionResult children = every_run_passes(kChildren, [&](int) -> RunVerdict {
          g_forking = false;
          std::thread forking([] {
            const pid_t pid = ::fork();
            if (pid == 0) end_child_at_once();
            if (pid > 0) reap_within(pid, kRunWatchdog);
          });
          while (!g_forking) std::this_thread::yield();
          const int out = ::memfd_create("child stdout", 0);
          const pid_t pid = ::_Fork();
          if (pid == 0) print_from_threads_and_exit(out);
          forking.join();
          return judged_forked_child(pid, out, writers);
        });
        if (!children) std::fprintf(stderr, "%s\n", children.message());
        CHILD_CHECK(children);
        return 0;
      },
      Stdout::captured_pipe, 40s);
  EXPECT_TRUE(host.exited_ok()) << host.err.substr(host.err.size() > 2000 ? host.err.size() - 2000 : 0);
  EXPECT_EQ(host.out, send_line(0, "parent"));
}

INSTANTIATE_TEST_SUITE_P(Order, ForkDuringFork,
                         ::testing::Values(HostHandlers::before_library, HostHandlers::after_library),
                         [](const auto& info) { return handlers_label(info.param); });

// How the dying parent's other thread makes its child.
struct DyingForkCase {
  const char* label;
  pid_t (*make_child)();
  bool needs_wiped_pages;
  Kernel kernel = Kernel::clears_pages;
};

void PrintTo(const DyingForkCase& c, std::ostream* os) {
  *os << c.label;
}

std::atomic<bool> g_in_abort_handler{false};
std::atomic<bool> g_child_reaped{false};

// The host's SIGABRT handler takes its time, as crash reporters do.
void linger_in_abort_handler(int) {
  g_in_abort_handler = true;
  for (int waited = 0; !g_child_reaped && waited < 5000; ++waited) ::usleep(1000);
}

class DyingParent : public ::testing::TestWithParam<DyingForkCase> {};

// A thread's print fails and the process is dying in its SIGABRT handler
// when another thread makes a child, whose own print then fails too: the
// child says so and aborts, rather than waiting for its parent's dying thread.
TEST_P(DyingParent, ChildWhoseOutputFailsWritesItsOwnDiagnostic) {
  const DyingForkCase& c = GetParam();
  if (c.needs_wiped_pages && !children_get_wiped_pages()) GTEST_SKIP() << kPagesKept;
  const ChildResult host = run_in_child(
      [&] {
        CHILD_CHECK(become(c.kernel));
        const int full = ::open("/dev/full", O_WRONLY);
        CHILD_CHECK(full >= 0 && ::dup2(full, STDOUT_FILENO) == STDOUT_FILENO);
        g_library = LoadedLibrary::open();
        struct sigaction action = {};
        action.sa_handler = linger_in_abort_handler;
        CHILD_CHECK(::sigaction(SIGABRT, &action, nullptr) == 0);
        std::thread dying([] { g_library.send("parent", g_payload, 1); });
        dying.detach();
        while (!g_in_abort_handler) std::this_thread::yield();
        const pid_t pid = c.make_child();
        if (pid == 0) {
          ::signal(SIGABRT, SIG_DFL);
          g_library.send("child", g_payload, 2);
          ::_exit(0);
        }
        const int status = reap_within(pid, 5s);
        std::fprintf(stderr, "child: %s\n",
                     status == -1               ? "hung"
                     : WIFSIGNALED(status) != 0 ? (WTERMSIG(status) == SIGABRT ? "aborted" : "other signal")
                                                : "exited");
        g_child_reaped = true;
        for (;;) ::pause();  // the dying thread's abort() ends the process
      },
      Stdout::inherited, 20s);
  EXPECT_TRUE(host.aborted()) << host.err;
  const std::string diagnostic = "failed printing to stdout: " + std::string(std::strerror(ENOSPC)) + " (os error " +
                                 std::to_string(ENOSPC) + ")\n";
  EXPECT_EQ(without_emulator_notes(host.err), diagnostic + diagnostic + "child: aborted\n");
}

pid_t fork_running_handlers() {
  return ::fork();
}
pid_t fork_without_handlers() {
  return ::_Fork();
}

std::vector<DyingForkCase> dying_fork_cases() {
  std::vector<DyingForkCase> cases = {{"fork", fork_running_handlers, false},
                                      {"underscore_fork", fork_without_handlers, true}};
  if (kernels().size() > 1) cases.push_back({"fork_pages_copied", fork_running_handlers, false, Kernel::copies_pages});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(HowTheChildIsMade, DyingParent, ::testing::ValuesIn(dying_fork_cases()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kiv::test
