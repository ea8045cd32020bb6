// The soak: every host hazard at once, planned from a seed. A supervisor owns
// four destinations (a blocking pipe, a non-blocking pipe with a slow reader,
// a regular file, a socketpair) and a report pipe; a tree of processes prints
// into them while it churns threads, forks in every way (nested, concurrent,
// from any thread), takes signals whose handlers print (nested, some with
// SA_NODEFER), cancels printing threads, moves fd 1 between the destinations,
// loads and unloads a second copy of the library, and runs fork handlers of its
// own that print. Each process reports its writers' counts; the checker proves
// every line whole, once, in order and none lost.
//
//   soak --seed N [--lines N] [--seconds S] [--watchdog S] [--library PATH] [--rules copied|ignored]
//
// The plan (which action, which thread, which fork kind, which line) follows
// from the seed; the scheduling does not. A failure prints the seed and the
// command that replays it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loaded_library.h"
#include "soak_checker.h"
#include "soak_lines.h"
#include "wipe_advice.h"

namespace kiv::soak {
namespace {

// ---------------------------------------------------------------- the plan

// splitmix64: the plan's one source of choices.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }
  bool one_in(std::uint64_t n) { return below(n) == 0; }
};

Rng rng_for(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0) {
  Rng r{a};
  r.state ^= Rng{b ^ r.next()}.next();
  r.state ^= Rng{c ^ r.next()}.next();
  return r;
}

// A weighted table: each row has a weight; `pick` draws a row.
template <typename Row, std::size_t N>
const Row& pick(const Row (&rows)[N], Rng& rng) {
  std::uint64_t total = 0;
  for (const Row& row : rows) total += row.weight;
  std::uint64_t at = rng.below(total);
  for (const Row& row : rows) {
    if (at < row.weight) return row;
    at -= row.weight;
  }
  return rows[N - 1];
}

// ---------------------------------------------------------------- configuration, the same in every process

constexpr int kDestinationFd = 200;  // 200 to 203: the destinations, in workers
constexpr int kReportFd = 204;
constexpr int kSecondCopyFd = 205;  // a copy of the library's bytes, for loading it a second time
constexpr int kMaxDepth = 3;        // the root is depth 0
constexpr int kMaxThreads = 12;     // slots: the process's first thread and its printing threads
constexpr int kMaxChildren = 6;     // live at once
constexpr int kMaxNesting = 4;      // handlers inside handlers
constexpr int kWatchdogExit = 70;
// Seconds without progress before a process gives up. A thread waiting for
// room on the slow non-blocking pipe has lost to the other writers for over
// 10 s beside the rest of the suite, under an emulator on two cores, and in
// a long run's full tree.
constexpr unsigned kDefaultWatchdog = 30;
// The seconds a watchdog counts are those the tree's CPUs sat idle (see
// StallClock). However busy the machine, a hang still fails within this many
// times the watchdog of wall time.
constexpr unsigned kStarvedBound = 20;

enum class Rules { wiped, copied };

struct Config {
  std::uint64_t seed = 1;
  std::uint64_t lines = 200000;
  double seconds = 0;  // 0: no time limit
  std::string library = KIV_IPC_LIBRARY_PATH;
  bool force_copied = false;
  bool advice_ignored = false;  // MADV_WIPEONFORK accepted and acted on nowhere, as qemu-user does
  unsigned watchdog = kDefaultWatchdog;
  Rules rules = Rules::wiped;
  bool children_start_threads = true;  // see threaded_fork_children_start_threads
  timespec deadline = {};              // CLOCK_MONOTONIC, or zero
  char replay[1024] = {};
} g_config;

bool past_deadline() {
  if (g_config.deadline.tv_sec == 0) return false;
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > g_config.deadline.tv_sec ||
         (now.tv_sec == g_config.deadline.tv_sec && now.tv_nsec >= g_config.deadline.tv_nsec);
}

#if defined(KIV_SOAK_UNDER_TSAN)
constexpr bool kUnderTsan = true;
#else
constexpr bool kUnderTsan = false;
#endif
#if defined(KIV_SOAK_UNDER_ASAN)
constexpr bool kUnderAsan = true;
#else
constexpr bool kUnderAsan = false;
#endif
// The sanitizers' runtimes keep locks of their own that a fork() child of a
// threaded moment may find held (ThreadSanitizer also ends such a child that
// starts a thread): there, such a child makes no threads and no allocation.
constexpr bool kForkChildOfThreadsIsFull = !kUnderTsan && !kUnderAsan;

// ---------------------------------------------------------------- the library, and a second copy of it

using Library = test::LoadedLibrary;

// By any path (the tests' LoadedLibrary::open takes the build's own), for --library and the second copy.
Library load(const char* path) {
  Library library;
  library.handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library.handle != nullptr) {
    library.send = reinterpret_cast<Library::Send>(::dlsym(library.handle, "kiv_ipc_send"));
    library.recv = reinterpret_cast<Library::Recv>(::dlsym(library.handle, "kiv_ipc_recv"));
  }
  if (library.send == nullptr || library.recv == nullptr) {
    std::fprintf(stderr, "soak: cannot load %s: %s\n", path, ::dlerror());
    std::_Exit(2);
  }
  return library;
}

Library g_primary;

// Callers count themselves in before looking at `current`, and the unloader
// clears `current` before waiting for the count to drop: no call runs into an
// unloaded copy, and nobody takes a lock a signal handler could find held.
struct SecondCopy {
  Library library;
  std::atomic<Library*> current{nullptr};
  std::atomic<int> users{0};
  std::atomic<int> forks{0};  // this process's forks under way
  std::atomic<bool> changing{false};
} g_second;

// The C library runs fork handlers without its own lock, and only those
// registered when fork() began: a copy unloaded meanwhile takes a running
// handler's code away (a crash), and one loaded meanwhile gets none of its
// handlers run for that fork (where pages are copied, its lock stays held in
// the child). So forks and loads keep apart: each side counts or flags
// itself first, then looks at the other (sequentially consistent).
bool fork_may_start() {
  g_second.forks.fetch_add(1);
  if (!g_second.changing.load()) return true;
  g_second.forks.fetch_sub(1);
  return false;
}

void fork_ended() {
  g_second.forks.fetch_sub(1);
}

char g_payload[8];

void call_library(LineCall& call, bool second) {
  g_second.users.fetch_add(1);
  const Library* copy = second ? g_second.current.load() : nullptr;
  if (copy == nullptr) copy = &g_primary;
  if (call.send)
    copy->send(call.name.c_str(), g_payload, call.number);
  else
    copy->recv(call.name.c_str(), g_payload, 0, call.number);
  g_second.users.fetch_sub(1);
}

// ---------------------------------------------------------------- this process

enum class SlotState : int { free, live, ended };

// A thread of this process and the writers on it: its own lines, its signal
// handlers' (one writer per nesting depth) and its fork handlers'.
struct Slot {
  std::atomic<SlotState> state{SlotState::free};
  std::uint64_t number = 0;  // the thread's writer number, never reused in the process
  pthread_t thread{};
  std::uint64_t quota = 0;
  std::atomic<std::uint64_t> done{0};
  std::atomic<std::uint64_t> handler_done[kMaxNesting] = {};
  std::atomic<std::uint64_t> fork_handler_done{0};
};

enum ForkKind { kFork, kUnderscoreFork, kSysFork, kRawClone, kFreshStackClone, kForkKinds };
static_assert(kForkKinds == Tally::kForkKinds);

struct Child {
  std::atomic<int> state{0};  // 0 free, 1 reserved, 2 forked
  pid_t pid = 0;
  ForkKind kind = kFork;
  Text<32> id;
  Text<160> role;
};

struct Process {
  Text<32> id;
  Text<160> role;
  int depth = 0;
  bool restricted = false;  // async-signal-safe calls only: made without handlers while threads ran
  bool threadless = false;  // starts no thread: see print_rules
  std::uint64_t quota = 0;
  std::atomic<std::uint64_t> planned{0};
  Slot slots[kMaxThreads];
  std::atomic<std::uint64_t> next_writer{0};
  Child children[kMaxChildren];
  std::atomic<std::uint64_t> next_child{0};
  std::atomic<int> printer_forks{0};
  std::atomic<int> forking{
      0};  // where pages are copied, one fork() at a time; riscv64 exchanges a byte only in libatomic
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> forks[kForkKinds] = {};
  std::atomic<std::uint64_t> signals{0}, cancels{0}, threads{0}, loads{0}, switches{0};
  Text<1400> watchdog_note;
};

Process g_process;

thread_local Slot* t_slot = nullptr;  // trivially constructed: read by signal handlers
thread_local int t_depth = 0;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// ---------------------------------------------------------------- the watchdogs

// Clock ticks of the CPUs this process may run on, idle (or waiting for
// I/O) and in all, since boot, from /proc/stat; false where it cannot be
// read. Async-signal-safe: the per-CPU lines come first, and only they are read.
struct CpuTicks {
  unsigned long long idle = 0;
  unsigned long long total = 0;
};

bool read_cpu_ticks(const cpu_set_t& cpus, CpuTicks& ticks) {
  static char text[16384];  // the SIGALRM handler's, or the supervisor's loop's: never both in one process
  const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t size = 0;
  for (ssize_t n; size < sizeof text - 1 && (n = ::read(fd, text + size, sizeof text - 1 - size)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text[size] = '\0';
  ticks = {};
  bool any = false;
  for (const char* line = text; *line != '\0';) {
    const char* next = std::strchr(line, '\n');
    if (next == nullptr) break;  // cut short: the lines after the CPUs' do not matter
    if (line[0] == 'c' && line[1] == 'p' && line[2] == 'u' && line[3] >= '0' && line[3] <= '9') {
      const char* p = line + 3;
      unsigned long cpu = 0;
      for (; *p >= '0' && *p <= '9'; ++p) cpu = cpu * 10 + static_cast<unsigned long>(*p - '0');
      if (cpu < CPU_SETSIZE && CPU_ISSET(cpu, &cpus)) {
        // user nice system idle iowait irq softirq steal
        for (int field = 0; field < 8; ++field) {
          while (*p == ' ') ++p;
          unsigned long long value = 0;
          for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned long long>(*p - '0');
          ticks.total += value;
          if (field == 3 || field == 4) ticks.idle += value;
        }
        any = true;
      }
    }
    line = next + 1;
  }
  return any;
}

long long monotonic_us() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Time since the last progress, as a watchdog counts it: the wall time its
// CPUs sat idle. The tree's own CPU time cannot tell a hung process from a
// starved one (both get none); idle CPUs can: a tree that makes no progress
// while it could run is hung, and a machine too busy to run it only
// stretches the limit. Async-signal-safe.
struct StallClock {
  cpu_set_t cpus;
  bool known = false;  // false: the CPUs' ticks cannot be read, and wall time counts
  long long wall_start = 0;
  long long wall_seen = 0;
  CpuTicks seen;
  double idle_seconds = 0;

  void restart() {
    CPU_ZERO(&cpus);
    known = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && read_cpu_ticks(cpus, seen);
    wall_start = wall_seen = monotonic_us();
    idle_seconds = 0;
  }
  // Adds the idle share of the wall time since it last looked.
  void look() {
    const long long now = monotonic_us();
    CpuTicks ticks;
    if (!known) {
      idle_seconds += static_cast<double>(now - wall_seen) / 1e6;
    } else if (read_cpu_ticks(cpus, ticks) && ticks.total > seen.total) {
      const double share = static_cast<double>(ticks.idle - seen.idle) / static_cast<double>(ticks.total - seen.total);
      idle_seconds += static_cast<double>(now - wall_seen) / 1e6 * share;
      seen = ticks;
    } else {
      return;  // not a tick yet: the next look covers this stretch too
    }
    wall_seen = now;
  }
  bool past(double limit) {
    look();
    return idle_seconds > limit || static_cast<double>(monotonic_us() - wall_start) / 1e6 > limit * kStarvedBound;
  }
};

// Progress is a count the process's first thread raises; a timer's signal
// every second compares it with the last it saw.
std::atomic<std::uint64_t> g_progress{0};
std::uint64_t g_progress_seen = 0;  // the SIGALRM handler's own, as is the clock
StallClock g_stall;

void arm_watchdog() {
  g_progress.fetch_add(1, std::memory_order_relaxed);
}

// Only each process's first thread takes the ticks, so the handler's plain
// state never sees two threads: printing threads block them.
void watchdog_ticks(int how) {
  sigset_t alarm;
  ::sigemptyset(&alarm);
  ::sigaddset(&alarm, SIGALRM);
  ::pthread_sigmask(how, &alarm, nullptr);
}

// In each new process: interval timers are not inherited.
void start_watchdog() {
  g_progress_seen = g_progress.load();
  g_stall.restart();
  watchdog_ticks(SIG_UNBLOCK);
  const itimerval tick = {{1, 0}, {1, 0}};
  ::setitimer(ITIMER_REAL, &tick, nullptr);
}

void on_watchdog(int) {
  const int saved = errno;
  const std::uint64_t progress = g_progress.load(std::memory_order_relaxed);
  if (progress != g_progress_seen) {
    g_progress_seen = progress;
    g_stall.restart();
  } else if (g_stall.past(g_config.watchdog + 3.0 * (kMaxDepth - g_process.depth))) {  // the deepest fires first
    write_all(STDERR_FILENO, g_process.watchdog_note.view());
    ::_exit(kWatchdogExit);
  }
  errno = saved;
}

// ---------------------------------------------------------------- printing and the side channel

struct WriterName {
  const Slot& slot;
  char kind;  // 0: the thread's own lines, 'h': a handler's at `depth`, 'f': fork handlers'
  int depth;
};

void print(const WriterName& writer, std::uint64_t seq) {
  Text<32> name;
  name.add(writer.slot.number);
  if (writer.kind != 0) name.add(writer.kind);
  if (writer.kind == 'h') name.add(static_cast<std::uint64_t>(writer.depth));
  Rng r = rng_for(g_config.seed, fnv(g_process.id.view(), fnv(name.view())), seq);
  LineCall call;
  call.send = r.one_in(2);
  call.number = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.next()));
  const std::size_t pad = r.one_in(16) ? 200 + r.below(700) : r.below(24);
  compose(call, {g_process.id.view(), name.view(), seq}, pad);
  // A handler waiting for the other copy's lock while its thread holds this
  // one's would wait for ever on a thread doing the same the other way round.
  call_library(call, writer.kind != 'h' && r.one_in(2));
}

void report_writer(const WriterName& writer, std::uint64_t count) {
  Text<96> record;
  record.add("W ").add(g_process.id.view()).add(':').add(writer.slot.number);
  if (writer.kind != 0) record.add(writer.kind);
  if (writer.kind == 'h') record.add(static_cast<std::uint64_t>(writer.depth));
  record.add(' ').add(count).add('\n');
  write_all(kReportFd, record.view());
}

// Every writer of a thread that has ended (or of this one, at the process's end).
void report_slot(const Slot& slot) {
  report_writer({slot, 0, 0}, slot.done.load());
  for (int d = 0; d < kMaxNesting; ++d) {
    if (const std::uint64_t n = slot.handler_done[d].load()) report_writer({slot, 'h', d}, n);
  }
  if (const std::uint64_t n = slot.fork_handler_done.load()) report_writer({slot, 'f', 0}, n);
}

void print_own_line(Slot& slot) {
  const std::uint64_t seq = slot.done.load(std::memory_order_relaxed);
  print({slot, 0, 0}, seq);
  slot.done.store(seq + 1);  // no cancellation point since the call returned
}

// ---------------------------------------------------------------- signals

const char* const kKindNames[kForkKinds] = {"fork", "_Fork", "SYS_fork", "raw clone", "clone on a fresh stack"};

void raise_here(int signal) {
  ::syscall(SYS_tgkill, ::syscall(SYS_getpid), ::syscall(SYS_gettid), signal);
}

// What a handler raises inside itself, by the signal it runs for (0: none).
int nested_signal(int signal) {
  if (signal == SIGUSR1) return SIGUSR2;
  if (signal == SIGUSR2) return SIGUSR2;  // SA_NODEFER: itself, one level deeper
  if (signal == SIGRTMIN) return SIGUSR1;
  return 0;
}

void on_printing_signal(int signal) {
  const int saved = errno;
  Slot* slot = t_slot;
  if (slot != nullptr) g_process.signals.fetch_add(1, std::memory_order_relaxed);  // else an ended printer's
  if (slot != nullptr && t_depth < kMaxNesting) {
    // A handler that interrupts a cancellation point (nanosleep) runs with
    // the C library's asynchronous type of it: the cancel would act as soon
    // as the call returned, before the line is counted.
    int cancel_state;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel_state);
    const int depth = t_depth++;
    const std::uint64_t seq = slot->handler_done[depth].load(std::memory_order_relaxed);
    print({*slot, 'h', depth}, seq);
    slot->handler_done[depth].store(seq + 1);
    Rng r = rng_for(g_config.seed, slot->number * 31 + static_cast<unsigned>(depth), seq);
    if (const int nested = nested_signal(signal); nested != 0 && r.one_in(3)) raise_here(nested);
    --t_depth;
    ::pthread_setcancelstate(cancel_state, nullptr);
  }
  errno = saved;
}

struct SignalRow {
  int signal;
  int flags;
};

// SIGUSR1 without SA_RESTART, so the library's write, poll and futex waits see EINTR.
const SignalRow kSignals[] = {{SIGUSR1, 0}, {SIGUSR2, SA_NODEFER | SA_RESTART}, {SIGPROF, SA_RESTART}};

void install_handlers() {
  struct sigaction action = {};
  for (const SignalRow& row : kSignals) {
    action.sa_handler = on_printing_signal;
    action.sa_flags = row.flags;
    ::sigaction(row.signal, &action, nullptr);
  }
  action.sa_flags = SA_NODEFER | SA_RESTART;
  ::sigaction(SIGRTMIN, &action, nullptr);
  action.sa_handler = on_watchdog;
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGALRM, &action, nullptr);
}

int printing_signal(Rng& rng) {
  const int k = static_cast<int>(rng.below(std::size(kSignals) + 1));
  return k < static_cast<int>(std::size(kSignals)) ? kSignals[k].signal : SIGRTMIN;
}

void block_printing_signals(int how) {
  sigset_t set;
  sigemptyset(&set);
  for (const SignalRow& row : kSignals) sigaddset(&set, row.signal);
  sigaddset(&set, SIGRTMIN);
  ::pthread_sigmask(how, &set, nullptr);
}

// ---------------------------------------------------------------- fd 1

void switch_stdout(Rng& rng) {
  ::dup2(kDestinationFd + static_cast<int>(rng.below(kDestinations)), STDOUT_FILENO);
  g_process.switches.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- children

struct ForkPlan {
  ForkKind kind;
  bool restricted;
  bool threadless;
  std::uint64_t quota;
  Child* child;
  sigset_t mask;  // the forking thread's, restored in both processes
  bool became = false;
};

thread_local ForkPlan* t_pending_fork = nullptr;

[[noreturn]] void run_process();

// In the new child, once: its identity, its first thread as slot 0, a watchdog.
void become_child(ForkPlan& plan) {
  if (plan.became) return;
  plan.became = true;
  ::sigdelset(&plan.mask, SIGALRM);  // a printing thread's child: its only thread takes the watchdog's ticks
  const int depth = g_process.depth + 1;
  const Text<32> id = plan.child->id;  // the child's record lives in the table reset below
  const Text<160> role = plan.child->role;
  new (&g_process) Process{};
  g_second.forks = 0;  // the parent's other forks, and a load it began, are not this process's
  g_second.changing = false;
  g_process.id = id;
  g_process.role = role;
  g_process.depth = depth;
  g_process.restricted = plan.restricted;
  g_process.threadless = plan.threadless;
  g_process.quota = plan.quota;
  Slot& main = g_process.slots[0];
  main.number = g_process.next_writer++;
  main.state = SlotState::live;
  t_slot = &main;
  t_depth = 0;
  t_pending_fork = nullptr;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);  // a cancel aimed at the parent's thread stays there
  Text<1400>& note = g_process.watchdog_note;
  note.add("soak: watchdog: process ").add(g_process.id.view()).add(" (").add(g_process.role.view());
  note.add(") made no progress in time; seed ").add(g_config.seed).add("; replay: ").add(g_config.replay).add('\n');
  start_watchdog();
}

int child_on_fresh_stack(void* plan) {
  become_child(*static_cast<ForkPlan*>(plan));
  ::pthread_sigmask(SIG_SETMASK, &static_cast<ForkPlan*>(plan)->mask, nullptr);
  run_process();
}

pid_t raw_clone() {
#if defined(__s390__)
  return static_cast<pid_t>(::syscall(SYS_clone, 0, SIGCHLD, 0, 0, 0));  // s390 takes the stack first
#else
  return static_cast<pid_t>(::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#endif
}

constexpr std::size_t kFreshStack = 1 << 20;

pid_t clone_on_fresh_stack(ForkPlan& plan) {
  void* stack = ::mmap(nullptr, kFreshStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (stack == MAP_FAILED) return -1;
  const pid_t pid = ::clone(child_on_fresh_stack, static_cast<char*>(stack) + kFreshStack, SIGCHLD, &plan);
  ::munmap(stack, kFreshStack);  // the child has its own copy
  return pid;
}

pid_t make_process(ForkPlan& plan) {
  switch (plan.kind) {
    case kFork:
      return ::fork();
#if KIV_SOAK_HAVE_UNDERSCORE_FORK
    case kUnderscoreFork:
      return ::_Fork();
#endif
#ifdef SYS_fork
    case kSysFork:
      return static_cast<pid_t>(::syscall(SYS_fork));
#endif
    case kRawClone:
      return raw_clone();
    case kFreshStackClone:
      return clone_on_fresh_stack(plan);
    default:
      return -1;
  }
}

#ifdef SYS_fork
constexpr bool kHaveSysFork = true;
#else
constexpr bool kHaveSysFork = false;  // AArch64 and RISC-V have clone only
#endif

// ThreadSanitizer follows fork() only: in a child made behind its back it
// keeps the parent's threads' histories and reports races with them.
bool kind_exists(ForkKind kind) {
  return (kind != kUnderscoreFork || KIV_SOAK_HAVE_UNDERSCORE_FORK) && (kind != kSysFork || kHaveSysFork) &&
         (kind != kFreshStackClone || !kUnderAsan) && (kind == kFork || !kUnderTsan);
}

bool runs_fork_handlers(ForkKind kind) {
  return kind == kFork;
}

// Whether a child of this kind may be made while other threads of ours print.
bool allowed_while_threads_run(ForkKind kind) {
  return runs_fork_handlers(kind) || (g_config.rules == Rules::wiped && !kUnderTsan);
}

// Forks a child that runs `quota` lines' worth of the plan; false when no child slot was free.
bool fork_child(ForkKind kind, bool one_thread_moment, std::uint64_t quota, const char* made_by) {
  Child* child = nullptr;
  for (Child& c : g_process.children) {
    int expected = 0;
    if (c.state.compare_exchange_strong(expected, 1)) {
      child = &c;
      break;
    }
  }
  if (child == nullptr) return false;
  const bool one_at_a_time = g_config.rules == Rules::copied;
  if (one_at_a_time && g_process.forking.exchange(1) != 0) {
    child->state = 0;
    return false;
  }
  if (!fork_may_start()) {
    if (one_at_a_time) g_process.forking = 0;
    child->state = 0;
    return false;
  }
  // Handler-less children of a threaded moment may find any of the C library's locks held.
  const bool restricted =
      g_process.restricted || (!one_thread_moment && (!runs_fork_handlers(kind) || !kForkChildOfThreadsIsFull));
  child->kind = kind;
  child->id.size = 0;
  child->id.add(g_process.id.view()).add('.').add(g_process.next_child++);
  child->role.size = 0;
  child->role.add(kKindNames[kind]).add(" child made by ").add(made_by);
  child->role.add(one_thread_moment ? " at a one-thread moment" : " while threads printed");
  child->role.add(", depth ").add(static_cast<std::uint64_t>(g_process.depth + 1));
  const bool threadless = !g_config.children_start_threads;
  if (restricted) child->role.add(", async-signal-safe calls only");
  if (threadless && !restricted) child->role.add(", no threads");
  ForkPlan plan{kind, restricted, threadless, quota, child, {}, false};
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &plan.mask);  // no handler prints under the parent's name in the child
  t_pending_fork = &plan;
  const pid_t pid = make_process(plan);
  if (pid == 0) {
    become_child(plan);
    ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
    run_process();
  }
  t_pending_fork = nullptr;
  fork_ended();
  if (one_at_a_time) g_process.forking = 0;
  ::pthread_sigmask(SIG_SETMASK, &plan.mask, nullptr);
  if (pid < 0) {
    child->state = 0;
    return false;
  }
  child->pid = pid;
  child->state = 2;
  g_process.forks[kind].fetch_add(1, std::memory_order_relaxed);
  return true;
}

void report_child(const Child& child, int status) {
  Text<320> record;
  record.add("C ").add(g_process.id.view()).add(' ').add(child.id.view()).add(' ');
  for (const char c : std::string_view(kKindNames[child.kind])) record.add(c == ' ' ? '-' : c);
  record.add(' ').add(static_cast<std::uint64_t>(status)).add(' ').add(child.role.view()).add('\n');
  write_all(kReportFd, record.view());
}

// Reaps the children that have ended (all of them with `wait`), recording
// each. A waiting parent keeps its watchdog quiet: a child that hangs has a
// watchdog of its own.
void reap_children(bool wait) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid < 0 && errno == EINTR) continue;
    if (pid < 0 || (pid == 0 && !wait)) return;
    if (pid == 0) {
      arm_watchdog();
      const timespec pause = {0, 2000000};
      ::nanosleep(&pause, nullptr);
      continue;
    }
    // A thread that has just forked stores the pid at once, with no cancellation point on the way.
    for (bool found = false; !found; ::sched_yield()) {
      for (Child& c : g_process.children) {
        if (c.state.load() == 2 && c.pid == pid) {
          report_child(c, status);
          c.state = 0;
          found = true;
          break;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- host fork handlers that print

// Fork handlers print on the forking thread's fork-handler writer; in the
// child, the first of them makes the child's identity before printing.
void fork_handler_line() {
  Slot* slot = t_slot;
  if (slot == nullptr) return;
  const std::uint64_t seq = slot->fork_handler_done.load(std::memory_order_relaxed);
  print({*slot, 'f', 0}, seq);
  slot->fork_handler_done.store(seq + 1);
}

void in_child_handler() {
  if (t_pending_fork != nullptr) become_child(*t_pending_fork);
  fork_handler_line();
}

// Registered before the library is loaded: prepare runs after the library's, child before it.
void register_handlers_before_loading() {
  ::pthread_atfork(fork_handler_line, nullptr, in_child_handler);
}
// Registered after: prepare runs before the library's, parent and child after.
void register_handlers_after_loading() {
  ::pthread_atfork(nullptr, fork_handler_line, in_child_handler);
}

// ---------------------------------------------------------------- printing threads

void join_printer(Slot& slot, bool cancel) {
  if (cancel) ::pthread_cancel(slot.thread);
  void* result = nullptr;
  ::pthread_join(slot.thread, &result);
  if (result == PTHREAD_CANCELED) g_process.cancels.fetch_add(1, std::memory_order_relaxed);
  g_process.planned -= slot.quota - slot.done.load();  // stopped early: the lines go back to the budget
  report_slot(slot);
  slot.state = SlotState::free;
}

void join_ended_printers() {
  for (int i = 1; i < kMaxThreads; ++i) {
    if (g_process.slots[i].state.load() == SlotState::ended) join_printer(g_process.slots[i], false);
  }
}

// All printing threads gone: stopped early when `now`, else at the end of their lines.
void join_all_printers(bool now) {
  if (now) g_process.stop = true;
  for (int i = 1; i < kMaxThreads; ++i) {
    if (g_process.slots[i].state.load() != SlotState::free) join_printer(g_process.slots[i], false);
    arm_watchdog();
  }
  g_process.stop = false;
}

ForkKind pick_kind(Rng& rng);

// What a printing thread does between two of its lines.
struct BetweenLines {
  const char* what;
  std::uint64_t weight;
  void (*run)(Rng&);
};

const BetweenLines kBetweenLines[] = {
    {"nothing", 400, [](Rng&) {}},
    {"a cancellation point", 40, [](Rng&) { ::pthread_testcancel(); }},
    {"a short sleep, a cancellation point too", 4,
     [](Rng& rng) {
       const timespec pause = {0, static_cast<long>(rng.below(200000))};
       ::nanosleep(&pause, nullptr);
     }},
    {"moving fd 1", 8, switch_stdout},
    {"forking from this thread", 1,
     [](Rng& rng) {
       const ForkKind kind = pick_kind(rng);
       if (!allowed_while_threads_run(kind) || g_process.depth >= kMaxDepth) return;
       if (g_process.printer_forks.fetch_add(1) >= 4) return;  // a few per process
       fork_child(kind, false, 200 + rng.below(2000), "a printing thread");
     }},
};

// A printing thread that ends, cancelled or not, forgets its slot, which the
// joiner may hand to a new thread at once, so a handler that runs later
// touches nothing shared: ThreadSanitizer may run a handler it deferred after
// the thread's last recorded moment, unordered with the joiner. A key's
// destructor does it, before the sanitizer's end of the thread. Not a frame
// of printer's own, which trips AddressSanitizer when cancellation unwinds
// it; not a thread-local's destructor, whose bookkeeping frees memory, which
// ThreadSanitizer flags where a cancel acted inside a handler.
pthread_key_t g_printer_key;

void forget_slot(void*) {
  t_slot = nullptr;
}

void* printer(void* raw) {
  Slot& slot = *static_cast<Slot*>(raw);
  watchdog_ticks(SIG_BLOCK);
  t_slot = &slot;
  ::pthread_setspecific(g_printer_key, &slot);  // non-null, so its destructor runs
  Rng rng = rng_for(g_config.seed, fnv(g_process.id.view()), slot.number);
  while (slot.done.load(std::memory_order_relaxed) < slot.quota && !g_process.stop.load(std::memory_order_relaxed)) {
    print_own_line(slot);
    pick(kBetweenLines, rng).run(rng);
  }
  slot.state = SlotState::ended;
  return nullptr;
}

// ---------------------------------------------------------------- the hazards of a process's first thread

// A full process's actions, drawn by weight.
struct Hazard {
  const char* what;
  std::uint64_t weight;
  void (*run)(Rng&);
};

void start_printer(Rng& rng) {
  if (g_process.threadless) return;
  for (int i = 1; i < kMaxThreads; ++i) {
    Slot& slot = g_process.slots[i];
    if (slot.state.load() != SlotState::free) continue;
    new (&slot) Slot{};
    slot.number = g_process.next_writer++;
    slot.quota = 20 + rng.below(rng.one_in(4) ? 20000 : 2000);
    slot.state = SlotState::live;
    g_process.planned += slot.quota;
    if (::pthread_create(&slot.thread, nullptr, printer, &slot) != 0) {
      slot.state = SlotState::free;
      return;
    }
    g_process.threads.fetch_add(1, std::memory_order_relaxed);
    return;
  }
}

void print_from_first_thread(Rng& rng) {
  const std::uint64_t lines = 1 + rng.below(50);
  for (std::uint64_t i = 0; i < lines; ++i) print_own_line(g_process.slots[0]);
  g_process.planned += lines;
}

void cancel_printer(Rng& rng) {
  const int i = 1 + static_cast<int>(rng.below(kMaxThreads - 1));
  if (g_process.slots[i].state.load() != SlotState::free) join_printer(g_process.slots[i], true);
}

void deliver_signals(Rng& rng) {
  const std::uint64_t count = 1 + rng.below(8);
  for (std::uint64_t k = 0; k < count; ++k) {
    const int signal = printing_signal(rng);
    const int target = static_cast<int>(rng.below(kMaxThreads + 1));
    if (target == kMaxThreads) {
      ::kill(::getpid(), signal);  // to whichever thread the kernel picks
    } else if (target == 0) {
      raise_here(signal);
    } else if (g_process.slots[target].state.load() != SlotState::free) {
      ::pthread_kill(g_process.slots[target].thread, signal);  // only this thread joins: the thread is still there
    }
  }
  g_process.planned += count;
}

void profiling_timer(Rng& rng) {
  const long us = rng.one_in(3) ? 0 : 100 + static_cast<long>(rng.below(2000));
  const itimerval timer = {{0, us}, {0, us}};
  ::setitimer(ITIMER_PROF, &timer, nullptr);
}

ForkKind pick_kind(Rng& rng) {
  struct KindRow {
    ForkKind kind;
    std::uint64_t weight;
  };
  static const KindRow kKinds[] = {
      {kFork, 4}, {kUnderscoreFork, 2}, {kSysFork, 1}, {kRawClone, 1}, {kFreshStackClone, 1}};
  for (;;) {
    const ForkKind kind = pick(kKinds, rng).kind;
    if (kind_exists(kind)) return kind;
  }
}

// Half the time from a one-thread moment, whatever the kind: such a child may
// start threads of its own, which print while one of them forks again.
void fork_from_first_thread(Rng& rng) {
  if (g_process.depth >= kMaxDepth) return;
  const ForkKind kind = pick_kind(rng);
  const bool one_thread_moment = !allowed_while_threads_run(kind) || rng.one_in(2);
  if (one_thread_moment) join_all_printers(true);
  const std::uint64_t left = g_process.quota > g_process.planned ? g_process.quota - g_process.planned : 0;
  const std::uint64_t quota = 100 + rng.below(1 + left / 8);
  if (fork_child(kind, one_thread_moment, quota, "the first thread")) g_process.planned += quota;
}

void load_or_unload_second_copy_now() {
  if (Library* loaded = g_second.current.exchange(nullptr)) {
    while (g_second.users.load() != 0) ::sched_yield();
    ::dlclose(loaded->handle);
    return;
  }
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", kSecondCopyFd);
  g_second.library = load(path);
  g_second.current = &g_second.library;
  g_process.loads.fetch_add(1, std::memory_order_relaxed);
}

void load_or_unload_second_copy(Rng&) {
  if (g_process.depth != 0) return;  // the loader's own locks are the C library's business in children
  g_second.changing = true;
  while (g_second.forks.load() != 0) ::sched_yield();
  load_or_unload_second_copy_now();
  g_second.changing = false;
}

const Hazard kHazards[] = {
    {"start a printing thread", 30, start_printer},
    {"print from the first thread", 20, print_from_first_thread},
    {"cancel a printing thread", 8, cancel_printer},
    {"deliver printing signals", 10, deliver_signals},
    {"move fd 1", 10, switch_stdout},
    {"the profiling timer's signals on or off", 2, profiling_timer},
    {"fork a child", 4, fork_from_first_thread},
    {"load or unload a second copy of the library", 3, load_or_unload_second_copy},
};

// A child made without handlers while threads printed: the C library may be
// mid-update in it, so it prints, takes signals, moves fd 1 and forks without
// handlers, all async-signal-safe.
const Hazard kRestrictedHazards[] = {
    {"print", 20, print_from_first_thread},
    {"raise printing signals", 4,
     [](Rng& rng) {
       raise_here(printing_signal(rng));
       ++g_process.planned;
     }},
    {"move fd 1", 4, switch_stdout},
    {"fork a child without handlers", 1,
     [](Rng& rng) {
       const ForkKind kind = pick_kind(rng);
       if (runs_fork_handlers(kind) || g_process.depth >= kMaxDepth) return;  // fork() takes the C library's locks
       const std::uint64_t quota = 50 + rng.below(500);
       if (fork_child(kind, true, quota, "the first thread")) g_process.planned += quota;
     }},
};

bool budget_spent() {
  return g_process.planned.load() >= g_process.quota || past_deadline();
}

[[noreturn]] void finish_process() {
  join_all_printers(past_deadline());
  const itimerval off = {};
  ::setitimer(ITIMER_PROF, &off, nullptr);
  block_printing_signals(SIG_BLOCK);  // the counts below are final
  arm_watchdog();
  reap_children(true);
  report_slot(g_process.slots[0]);
  Text<400> record;
  record.add("E ").add(g_process.id.view());
  for (const auto& forks : g_process.forks) record.add(' ').add(forks.load());
  for (const auto* n :
       {&g_process.signals, &g_process.cancels, &g_process.threads, &g_process.loads, &g_process.switches})
    record.add(' ').add(n->load());
  record.add('\n');
  write_all(kReportFd, record.view());
  ::_exit(0);
}

[[noreturn]] void run_process() {
  Rng rng = rng_for(g_config.seed, fnv(g_process.id.view()), 1);
  while (!budget_spent()) {
    arm_watchdog();
    if (g_process.restricted) {
      pick(kRestrictedHazards, rng).run(rng);
    } else {
      join_ended_printers();
      pick(kHazards, rng).run(rng);
    }
    reap_children(false);
  }
  finish_process();
}

// ---------------------------------------------------------------- the supervisor

// Whether this kernel (or emulator) clears a page marked MADV_WIPEONFORK in a child.
bool children_get_wiped_pages() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || ::madvise(page, 4096, MADV_WIPEONFORK) != 0) return false;
  *static_cast<volatile char*>(page) = 1;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(*static_cast<volatile char*>(page) == 0 ? 0 : 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::munmap(page, 4096);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[noreturn]] void fail_setup(const char* what) {
  std::fprintf(stderr, "soak: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Whether a fork() child of a moment when another thread lived can start a
// thread. qemu-user 7.2 aborts in it: the child's table of CPUs still holds
// its parent's other threads, and its first new thread takes one of their
// numbers (so in every descendant, too). Asked once, from a moment like that;
// where it cannot, no child starts a thread (print_rules says why).
bool threaded_fork_children_start_threads() {
  int gate[2];
  if (::pipe(gate) != 0) fail_setup("pipe");
  std::thread idle([fd = gate[0]] {
    char c;
    while (::read(fd, &c, 1) < 0 && errno == EINTR) {
    }
  });
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(gate[0]);
    ::close(gate[1]);
    const int null = ::open("/dev/null", O_WRONLY);  // qemu's assertion goes to both
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::alarm(kDefaultWatchdog);
    pthread_t thread;
    if (::pthread_create(
            &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr) != 0)
      ::_exit(1);
    ::pthread_join(thread, nullptr);
    ::_exit(0);
  }
  ::close(gate[1]);
  idle.join();
  ::close(gate[0]);
  if (pid < 0) fail_setup("fork");
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The destinations' reading ends in the supervisor, writing ends for the workers.
struct Outlets {
  int read[kDestinations];
  int write[kDestinations];
  int report[2];
  int errors[2];
  int library_copy;
};

Outlets open_outlets() {
  Outlets o;
  int fds[2];
  for (int d : {0, 1}) {
    if (::pipe(fds) != 0) fail_setup("pipe");
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // small, so writers meet a full pipe often
    o.read[d] = fds[0];
    o.write[d] = fds[1];
  }
  ::fcntl(o.write[1], F_SETFL, ::fcntl(o.write[1], F_GETFL) | O_NONBLOCK);
  o.write[2] = ::memfd_create("soak regular file", 0);
  if (o.write[2] < 0) fail_setup("memfd_create");
  ::fcntl(o.write[2], F_SETFL, O_APPEND);
  o.read[2] = o.write[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) fail_setup("socketpair");
  const int small = 4096;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  o.read[3] = fds[0];
  o.write[3] = fds[1];
  if (::pipe(o.report) != 0 || ::pipe(o.errors) != 0) fail_setup("pipe");
  // The library's bytes in a file of their own: loaded from there it is a second copy.
  const int from = ::open(g_config.library.c_str(), O_RDONLY);
  o.library_copy = ::memfd_create("soak second copy", 0);
  if (from < 0 || o.library_copy < 0) fail_setup(g_config.library.c_str());
  char chunk[65536];
  for (ssize_t n; (n = ::read(from, chunk, sizeof chunk)) > 0;)
    write_all(o.library_copy, {chunk, static_cast<std::size_t>(n)});
  ::close(from);
  return o;
}

[[noreturn]] void run_root(const Outlets& o) {
  ::setpgid(0, 0);
  for (int d = 0; d < kDestinations; ++d) ::dup2(o.write[d], kDestinationFd + d);
  ::dup2(o.report[1], kReportFd);
  ::dup2(o.library_copy, kSecondCopyFd);
  ::dup2(o.errors[1], STDERR_FILENO);
  ::dup2(kDestinationFd, STDOUT_FILENO);
  for (int fd : {o.read[0], o.read[1], o.read[3], o.write[0], o.write[1], o.write[2], o.write[3], o.report[0],
                 o.report[1], o.errors[0], o.errors[1], o.library_copy})
    ::close(fd);
  g_process.id.add('r');
  g_process.role.add("the root");
  g_process.quota = g_config.lines;
  g_process.slots[0].state = SlotState::live;
  g_process.slots[0].number = g_process.next_writer++;
  t_slot = &g_process.slots[0];
  g_process.watchdog_note.add("soak: watchdog: the root made no progress in time; seed ").add(g_config.seed);
  g_process.watchdog_note.add("; replay: ").add(g_config.replay).add('\n');
  install_handlers();
  ::pthread_key_create(&g_printer_key, forget_slot);  // children inherit it
  start_watchdog();
  register_handlers_before_loading();
  g_primary = load(g_config.library.c_str());
  register_handlers_after_loading();
  run_process();
}

// Reads `fd` to its end into the checker; a slow reader pauses now and then.
void collect(Checker& checker, int destination, int fd, bool slow, std::atomic<std::uint64_t>& progress) {
  Rng rng = rng_for(g_config.seed, 0x5eed, static_cast<std::uint64_t>(destination));
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), slow ? 4096 : chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    checker.feed(destination, {chunk.data(), static_cast<std::size_t>(n)});
    progress.fetch_add(1, std::memory_order_relaxed);
    if (slow && rng.one_in(8)) std::this_thread::sleep_for(std::chrono::microseconds(rng.below(1000)));
  }
  checker.end_of(destination);
}

// The regular file, followed from its start until `done`; what was read is
// punched out, so a long run does not keep its lines in memory.
void follow_file(Checker& checker, int fd, const std::atomic<bool>& done, std::atomic<std::uint64_t>& progress) {
  std::vector<char> chunk(1 << 16);
  off_t at = 0;
  off_t punched = 0;
  for (;;) {
    const bool last = done.load();  // read once more after the writers are all gone
    for (ssize_t n; (n = ::pread(fd, chunk.data(), chunk.size(), at)) > 0; at += n) {
      checker.feed(2, {chunk.data(), static_cast<std::size_t>(n)});
      progress.fetch_add(1, std::memory_order_relaxed);
    }
    if (at - punched >= (16 << 20)) {
      ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, punched, at - punched);
      punched = at;
    }
    if (last) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  checker.end_of(2);
}

void collect_records(Checker& checker, int fd, std::atomic<std::uint64_t>& progress) {
  std::string pending;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
      checker.record(std::string_view(pending).substr(0, end));
    progress.fetch_add(1, std::memory_order_relaxed);
  }
}

void collect_errors(std::string& errors, int fd) {
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (errors.size() < (1 << 20)) errors.append(chunk, static_cast<std::size_t>(n));
  }
}

double seconds_since(const timespec& start) {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9;
}

void print_rules() {
  const bool wiped = g_config.rules == Rules::wiped;
  std::printf("soak: seed %llu; pages marked MADV_WIPEONFORK are %s in children%s: ",
              static_cast<unsigned long long>(g_config.seed), wiped ? "cleared" : "copied",
              g_config.advice_ignored ? " (a seccomp filter accepts the advice and acts on none, as qemu-user)"
              : g_config.force_copied ? " (as --rules copied says)"
                                      : "");
  if (wiped && !kUnderTsan) {
    std::printf("every fork kind at every moment, from any thread\n");
  } else {
    std::printf("fork() at any moment; _Fork, SYS_fork and clone only from a one-thread moment\n");
  }
  if (!wiped) {
    // Seen under qemu-user: a child of two fork() calls at once, whose host
    // child handler registered before the library's prints, waited for ever.
    std::printf(
        "soak: no two fork() calls at once in a process: in a child of one, a child handler registered "
        "before the library's that prints can find the writer's lock held for ever (a fault of the "
        "library's where pages are copied)\n");
  }
  if (kUnderTsan) {
    std::printf(
        "soak: under ThreadSanitizer: no handler-less child while threads print (the sanitizer does not "
        "know the kernel cleared the writer's page, and reports the parent's last writes to it as races), "
        "and no threads in a fork() child of a threaded moment (the sanitizer's die_after_fork); and fork() "
        "only: in a child made by _Fork or a raw system call it keeps the parent's threads' histories and "
        "reports races with them\n");
  }
  if (kUnderAsan) {
    std::printf(
        "soak: under AddressSanitizer: no threads or allocation in a fork() child of a threaded moment (it "
        "may find the sanitizer's quarantine lock held for ever), and no clone on a fresh stack (a stack "
        "the sanitizer does not know, whose reports it calls false)\n");
  }
  if (!g_config.children_start_threads) {
    std::printf(
        "soak: children start no threads here: a fork() child of a moment when other threads lived "
        "cannot (qemu-user aborts in it, and in its descendants: its table of CPUs keeps the parent's "
        "other threads), and in other children a new thread can wait for ever on a lock of qemu's own "
        "that its RCU thread held at the fork\n");
  }
  StallClock probe;
  probe.restart();
  if (probe.known) {
    std::printf(
        "soak: watchdogs count the time this run's CPUs sat idle (/proc/stat), and at most %u times their limit "
        "of wall time\n",
        kStarvedBound);
  } else {
    std::printf("soak: /proc/stat cannot be read: watchdogs count wall time\n");
  }
#ifndef SYS_fork
  std::printf("soak: this architecture has no SYS_fork system call: that kind is left out\n");
#endif
#if !KIV_SOAK_HAVE_UNDERSCORE_FORK
  std::printf("soak: this C library has no _Fork: that kind is left out\n");
#endif
  std::fflush(stdout);
}

int supervise() {
  print_rules();
  timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  if (g_config.seconds > 0) {
    g_config.deadline = start;
    g_config.deadline.tv_sec += static_cast<time_t>(g_config.seconds);
    g_config.deadline.tv_nsec +=
        static_cast<long>((g_config.seconds - static_cast<double>(static_cast<time_t>(g_config.seconds))) * 1e9);
    if (g_config.deadline.tv_nsec >= 1000000000) {
      g_config.deadline.tv_sec += 1;
      g_config.deadline.tv_nsec -= 1000000000;
    }
  }
  const Outlets o = open_outlets();
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);  // orphans of a process that died come here
  std::fflush(nullptr);
  const pid_t root = ::fork();
  if (root < 0) fail_setup("fork");
  if (root == 0) run_root(o);
  ::setpgid(root, root);
  for (int fd : {o.write[0], o.write[1], o.report[1], o.errors[1], o.library_copy}) ::close(fd);
  ::close(o.write[3]);

  Checker checker;
  std::atomic<std::uint64_t> progress{0};
  std::atomic<bool> writers_gone{false};
  std::string errors;
  std::vector<std::thread> collectors;
  collectors.emplace_back(collect, std::ref(checker), 0, o.read[0], false, std::ref(progress));
  collectors.emplace_back(collect, std::ref(checker), 1, o.read[1], true, std::ref(progress));
  collectors.emplace_back(collect, std::ref(checker), 3, o.read[3], false, std::ref(progress));
  std::thread records(collect_records, std::ref(checker), o.report[0], std::ref(progress));
  std::thread file(follow_file, std::ref(checker), o.read[2], std::cref(writers_gone), std::ref(progress));
  std::thread error_reader(collect_errors, std::ref(errors), o.errors[0]);

  // Every process has a watchdog of its own; this one catches what they cannot (a watchdog blocked).
  const double stall = g_config.watchdog + 3 * (kMaxDepth + 2);
  bool hung = false;
  int root_status = -1;
  std::uint64_t seen = 0;
  StallClock since_progress;
  since_progress.restart();
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid == root) root_status = status;
    if (pid < 0 && errno == ECHILD) break;
    if (pid > 0) continue;
    if (progress.load() != seen) {
      seen = progress.load();
      since_progress.restart();
    } else if (!hung && since_progress.past(stall)) {
      hung = true;
      ::kill(-root, SIGKILL);  // the tree's group: orphans stay in it
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (std::thread& c : collectors) c.join();
  records.join();
  writers_gone = true;
  file.join();
  error_reader.join();
  checker.ended("r", "the root", root_status < 0 ? 0 : root_status);

  Verdict v = checker.verdict();
  const double took = seconds_since(start);
  const Tally& t = v.tally;
  std::printf("soak: %llu lines (blocking pipe %llu, non-blocking pipe %llu, file %llu, socketpair %llu) in %.1f s\n",
              static_cast<unsigned long long>(v.lines), static_cast<unsigned long long>(v.lines_in[0]),
              static_cast<unsigned long long>(v.lines_in[1]), static_cast<unsigned long long>(v.lines_in[2]),
              static_cast<unsigned long long>(v.lines_in[3]), took);
  std::printf("soak: %llu processes; forks:", static_cast<unsigned long long>(t.processes));
  for (int k = 0; k < kForkKinds; ++k)
    std::printf(" %s %llu", kKindNames[k], static_cast<unsigned long long>(t.forks[k]));
  std::printf(
      "\nsoak: %llu signals delivered, %llu threads started, %llu cancelled, %llu loads of a second copy, "
      "%llu moves of fd 1\n",
      static_cast<unsigned long long>(t.signals), static_cast<unsigned long long>(t.threads),
      static_cast<unsigned long long>(t.cancels), static_cast<unsigned long long>(t.loads),
      static_cast<unsigned long long>(t.switches));
  if (hung)
    std::printf(
        "soak: no progress for %.0f s of idle CPU time (or %.0f s of wall time): the process "
        "tree was killed\n",
        stall, stall * kStarvedBound);
  if (v.passed() && !hung) {
    std::printf("soak: every line whole, once, in its writer's order, none lost; every process ended well\n");
    return 0;
  }
  for (const std::string& p : v.problems) std::printf("soak: %s\n", p.c_str());
  std::printf("soak: problems by kind:");
  for (const auto& [kind, n] : v.problem_kinds)
    std::printf(" %s %llu;", kind.c_str(), static_cast<unsigned long long>(n));
  std::printf("\n");
  if (v.problem_count > v.problems.size())
    std::printf("soak: and %llu problems more\n", static_cast<unsigned long long>(v.problem_count - v.problems.size()));
  if (!errors.empty()) std::printf("soak: the processes' standard error:\n%s", errors.substr(0, 6000).c_str());
  std::printf("soak: FAILED with seed %llu; replay: %s\n", static_cast<unsigned long long>(g_config.seed),
              g_config.replay);
  return 1;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: soak --seed N [--lines N] [--seconds S] [--watchdog S] [--library PATH] [--rules "
               "copied|ignored]\n");
  std::exit(2);
}

void parse_options(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 >= argc) usage();
    const char* value = argv[++i];
    char* end = nullptr;
    if (option == "--seed") {
      g_config.seed = std::strtoull(value, &end, 10);
    } else if (option == "--lines") {
      g_config.lines = std::strtoull(value, &end, 10);
    } else if (option == "--seconds") {
      g_config.seconds = std::strtod(value, &end);
    } else if (option == "--watchdog") {
      const unsigned long seconds = std::strtoul(value, &end, 10);
      if (seconds == 0 || seconds > 3600) usage();
      g_config.watchdog = static_cast<unsigned>(seconds);
    } else if (option == "--library") {
      g_config.library = value;
      end = const_cast<char*>("");
    } else if (option == "--rules" && std::string_view(value) == "copied") {
      g_config.force_copied = true;
      end = const_cast<char*>("");
    } else if (option == "--rules" && std::string_view(value) == "ignored") {
      g_config.advice_ignored = true;
      end = const_cast<char*>("");
    } else {
      usage();
    }
    if (end == nullptr || *end != '\0') usage();
  }
  Text<1024> replay;
#ifdef KIV_SOAK_EMULATOR
  replay.add(KIV_SOAK_EMULATOR).add(' ');
#endif
  replay.add(argv[0]).add(" --seed ").add(g_config.seed).add(" --lines ").add(g_config.lines);
  if (g_config.seconds > 0) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", g_config.seconds);
    replay.add(" --seconds ").add(seconds);
  }
  if (g_config.watchdog != kDefaultWatchdog) replay.add(" --watchdog ").add(std::uint64_t{g_config.watchdog});
  replay.add(" --library ").add(g_config.library);
  if (g_config.force_copied) replay.add(" --rules copied");
  if (g_config.advice_ignored) replay.add(" --rules ignored");
  std::memcpy(g_config.replay, replay.c_str(), replay.size + 1);
}

}  // namespace
}  // namespace kiv::soak

#if defined(KIV_SOAK_UNDER_TSAN)
// A fork() child made while the parent's printing threads had all ended,
// unjoined, keeps them in the sanitizer's books: it calls the child's
// re-making of its process record, which those threads wrote before the
// kernel's copy, a race, and the threads, which the child cannot join, leaked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:become_child\n"
         "thread:start_printer\n";
}
#endif

int main(int argc, char** argv) {
  using namespace kiv::soak;
  parse_options(argc, argv);
  // Before the probes below and the library's: every process of the tree inherits the filter.
  if (g_config.advice_ignored && !kiv::test::make_kernel_take(kiv::test::WipeAdvice::ignored))
    fail_setup("a seccomp filter for --rules ignored");
  g_config.rules = !g_config.force_copied && children_get_wiped_pages() ? Rules::wiped : Rules::copied;
  // Under the sanitizers such a child starts no thread anyway, and ThreadSanitizer would end it.
  g_config.children_start_threads = !kForkChildOfThreadsIsFull || threaded_fork_children_start_threads();
  return supervise();
}
