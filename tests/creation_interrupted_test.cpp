// The real object with mmap interposed by this executable: the writer's
// creation, which the first line of a process makes, maps its page, so a
// signal raised there arrives at a known point inside the creation.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "next_definition.h"
#include "signal_hosts.h"
#include "stdout_pipe.h"
#include "trace_lines.h"

namespace {

enum class RaiseAt { nowhere, before_mapping, after_mapping };

// Holds the next creation inside its mmap: set to kHoldNext, it becomes
// kHolding while the request waits, until kReleased.
enum HoldState { kNoHold, kHoldNext, kHolding, kReleased };
std::atomic<int> g_hold{kNoHold};

void hold_if_asked() {
  int hold_next = kHoldNext;
  if (g_hold.compare_exchange_strong(hold_next, kHolding)) {
    while (g_hold.load() == kHolding) ::usleep(1000);
  }
}
std::atomic<RaiseAt> g_raise_at{RaiseAt::nowhere};
std::atomic<int> g_raised{0};

void raise_if(RaiseAt point) {
  RaiseAt armed = point;
  if (g_raise_at.compare_exchange_strong(armed, RaiseAt::nowhere)) {
    // On this thread, and at once; tkill needs no pid, which a sandbox may deny.
    if (::syscall(SYS_tkill, ::syscall(SYS_gettid), SIGUSR1) == 0) g_raised.fetch_add(1);
  }
}

// Found before main; the C library's own mappings do not come through here.
const auto g_real_mmap = kiv::test::next_definition(&::mmap);

}  // namespace

extern "C" void* mmap(void* address, std::size_t size, int protection, int flags, int fd, off_t offset) {
  raise_if(RaiseAt::before_mapping);
  hold_if_asked();
  void* const mapped = g_real_mmap(address, size, protection, flags, fd, offset);
  raise_if(RaiseAt::after_mapping);
  return mapped;
}

namespace kiv::test {
namespace {

using test::PrintTo;

char g_payload[8];
LoadedLibrary g_library;

constexpr int kNotFiltered = 77;  // no seccomp filter could be installed (qemu-user refuses them)

// As a sandbox's seccomp filter does: getpid and rt_sigprocmask fail with
// EPERM from here on, so blocking signals fails, and a pid is -1.
bool deny_getpid_and_sigprocmask() {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getpid, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_rt_sigprocmask, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
         ::getpid() == -1;
}

struct InterruptedCreationCase {
  const char* label;
  RaiseAt raise_at;
  bool idle_second_thread = false;
  bool sandboxed = false;
};

class InterruptedCreation : public ::testing::TestWithParam<InterruptedCreationCase> {};

// The handler prints while its own thread is inside the process's first
// print, creating the writer. Deterministic, so one run per case.
TEST_P(InterruptedCreation, HandlerLineAndInterruptedLineArriveWholeOnce) {
  const InterruptedCreationCase& c = GetParam();
  if (c.sandboxed && under_valgrind()) GTEST_SKIP() << "valgrind needs rt_sigprocmask, which the filter denies";
  const ChildResult child = run_in_child(
      [&] {
        g_library = LoadedLibrary::open();
        if (c.idle_second_thread) CHILD_CHECK(start_idle_thread_blocking(SIGUSR1));  // the C library then locks
        CHILD_CHECK(install_printing_handler(SIGUSR1, g_library));
        if (c.sandboxed && !deny_getpid_and_sigprocmask()) return kNotFiltered;
        g_raise_at = c.raise_at;
        CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);
        CHILD_CHECK(g_raised == 1);  // the signal did come from inside the creation
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(10));
  if (child.exit_code == kNotFiltered)
    GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user refuses them)";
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
    ::testing::Values(
        InterruptedCreationCase{.label = "before_mapping_one_thread", .raise_at = RaiseAt::before_mapping},
        InterruptedCreationCase{.label = "after_mapping_one_thread", .raise_at = RaiseAt::after_mapping},
        InterruptedCreationCase{
            .label = "before_mapping_second_thread", .raise_at = RaiseAt::before_mapping, .idle_second_thread = true},
        InterruptedCreationCase{
            .label = "after_mapping_second_thread", .raise_at = RaiseAt::after_mapping, .idle_second_thread = true},
        InterruptedCreationCase{
            .label = "before_mapping_sandboxed", .raise_at = RaiseAt::before_mapping, .sandboxed = true},
        InterruptedCreationCase{.label = "after_mapping_sandboxed",
                                .raise_at = RaiseAt::after_mapping,
                                .idle_second_thread = true,
                                .sandboxed = true}),
    ByLabel());

// Exit codes of the processes below.
constexpr int kNoNamespaces = 77;  // neither root nor user namespaces: the case cannot be made here
constexpr int kPidNotReused = 78;

// A new pid namespace for this process's next child, as root or inside a new user namespace.
bool new_pid_namespace_for_children() {
  return ::unshare(CLONE_NEWPID) == 0 || ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0;
}

int status_code(int status) {
  if (status == -1) return 10;  // hung
  return WIFEXITED(status) ? WEXITSTATUS(status) : 11;
}

// Prints one line to a file of its own and checks it: 0 when it is there.
[[noreturn]] void print_and_check_then_exit() {
  const int out = ::memfd_create("stdout", 0);
  if (out < 0 || ::dup2(out, STDOUT_FILENO) != STDOUT_FILENO) ::_exit(2);
  if (g_library.recv("child", g_payload, 0, 9) != 0) ::_exit(3);
  ::lseek(out, 0, SEEK_SET);
  ::_exit(read_to_end(out) == recv_line("child", 9) ? 0 : 4);
}

// Starts a thread whose first print stays inside the creation until released.
// A pthread, not a std::thread: a child that outlives it would find the
// std::thread's state on the heap with no pointer left to it.
pthread_t creation_held() {
  g_hold = kHoldNext;
  pthread_t creator;
  const auto create = [](void*) -> void* {
    g_library.send("creator", g_payload, 0);
    return nullptr;
  };
  if (::pthread_create(&creator, nullptr, create, nullptr) != 0) ::_exit(12);
  while (g_hold.load() != kHolding) std::this_thread::yield();
  return creator;
}

int release(pthread_t creator, int code) {
  g_hold = kReleased;
  ::pthread_join(creator, nullptr);
  return code;
}

// The host is pid 1, and its child in a new namespace is pid 1 too.
int pid_one_makes_pid_one() {
  g_library = LoadedLibrary::open();
  const pthread_t creator = creation_held();
  if (::unshare(CLONE_NEWPID) != 0) return release(creator, kNoNamespaces);
  const pid_t pid = ::_Fork();
  if (pid == 0) print_and_check_then_exit();
  return release(creator, status_code(reap_within(pid, std::chrono::seconds(5))));
}

// The creating process ends; a descendant of its child made during the
// creation is given its pid again.
int descendant_reuses_the_creators_pid() {
  const pid_t creator_pid = ::fork();
  if (creator_pid == 0) {
    const pid_t self = ::getpid();
    g_library = LoadedLibrary::open();
    creation_held();  // never released: this process ends with the creation still held
    const pid_t child = ::_Fork();
    if (child == 0) {
      while (::kill(self, 0) == 0) ::usleep(1000);  // until its parent is gone and reaped
      const int last = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY);
      const std::string before = std::to_string(self - 1);
      if (last < 0 || ::write(last, before.data(), before.size()) < 0) ::_exit(kNoNamespaces);
      const pid_t descendant = ::fork();
      if (descendant == 0) {
        if (::getpid() != self) ::_exit(kPidNotReused);
        print_and_check_then_exit();
      }
      ::_exit(status_code(reap_within(descendant, std::chrono::seconds(5))));
    }
    ::_exit(0);  // with its creation still held
  }
  reap_within(creator_pid, std::chrono::seconds(5));
  int status = 0;
  while (::waitpid(-1, &status, 0) > 0) {  // this process is the namespace's init: it reaps the orphan
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return WEXITSTATUS(status);
  }
  return 0;
}

struct PidNamespaceCase {
  const char* label;
  int (*host)();
};

class PidNamespace : public ::testing::TestWithParam<PidNamespaceCase> {};

// A child that has the pid of a process that was creating the writer when
// the child was made: no pid says who creates, so its first line prints at once.
TEST_P(PidNamespace, ChildWithTheCreatorsPidPrintsAtOnce) {
  const PidNamespaceCase& c = GetParam();
  const ChildResult outer = run_in_child(
      [&] {
        if (!new_pid_namespace_for_children()) return kNoNamespaces;
        const pid_t init = ::fork();
        if (init == 0) ::_exit(c.host());  // pid 1 of the new namespace
        return status_code(reap_within(init, std::chrono::seconds(15)));
      },
      Stdout::captured_pipe, std::chrono::seconds(20));
  if (outer.exit_code == kNoNamespaces)
    GTEST_SKIP() << "no pid namespace can be made here (not root, no user namespaces)";
  if (outer.exit_code == kPidNotReused) GTEST_SKIP() << "the kernel did not hand out the pid asked for";
  EXPECT_TRUE(outer.exited_ok()) << (outer.exit_code == 10 ? "a process hung; " : "") << "exit " << outer.exit_code
                                 << " signal " << outer.signal << ": " << outer.err;
}

INSTANTIATE_TEST_SUITE_P(Namespaces, PidNamespace,
                         ::testing::Values(PidNamespaceCase{"pid_one_makes_pid_one", pid_one_makes_pid_one},
                                           PidNamespaceCase{"descendant_reuses_the_creators_pid",
                                                            descendant_reuses_the_creators_pid}),
                         ByLabel());

}  // namespace
}  // namespace kiv::test
