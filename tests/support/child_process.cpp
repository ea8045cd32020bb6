/*
 * Runs a test body in a forked child and gathers its output and how it ended into a ChildResult.
 * run_in_child makes the pipes and forks; the parent then reads with drain until the pipes end,
 * and reaps with reap_within. One deadline covers both steps, and missing it leads to killing the
 * child's process group and a second, short drain for what was already written.
 * children_get_wiped_pages forks a probe of its own and reaps it the same way.
 */
#include "child_process.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kiv::test {

bool ChildResult::aborted() const {
  return signal == SIGABRT;
}

namespace {

void make_pipe(int fds[2]) {
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::abort();
  }
}

using Clock = std::chrono::steady_clock;

// Never negative, since poll takes a negative timeout as no limit at all; less than a whole
// millisecond left counts as 0.
int milliseconds_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Reads both pipes until both reach end of file, so neither side can stall;
// false when the deadline came first.
bool drain(int out_fd, int err_fd, std::string& out, std::string& err, Clock::time_point deadline) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  // An uncaptured stdout comes in as -1: poll skips negative descriptors, so only stderr is
  // counted and awaited.
  int open_count = (out_fd >= 0) + (err_fd >= 0);
  while (open_count > 0) {
    const int ready = ::poll(fds, 2, milliseconds_until(deadline));
    if (ready == 0) return false;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up without data also sets revents; the read then returns 0, which closes that end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n > 0) {
        sinks[i]->append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

// Under qemu-user the emulator itself reports a fatal signal on the child's
// stderr; that note is the emulator's, not the library's, so drop it.
void drop_emulator_note(std::string& err) {
  const std::string marker = "qemu: uncaught target signal ";
  const std::size_t at = err.rfind(marker);
  // Only a note that starts a line and is the last line is cut: "x\nqemu: uncaught target signal
  // 6\n" becomes "x\n".
  if (at != std::string::npos && (at == 0 || err[at - 1] == '\n') && err.find('\n', at) == err.size() - 1) {
    err.erase(at);
  }
}

}  // namespace

int reap_within(int pid, std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    // WNOHANG keeps the wait from blocking, so the deadline is checked about every millisecond.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(1000);
  }
}

ChildResult run_in_child(const std::function<int()>& body, Stdout out, std::chrono::milliseconds watchdog) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  if (out == Stdout::captured_pipe) make_pipe(out_pipe);
  make_pipe(err_pipe);
  // Text still buffered here would be copied into the child and could be written twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::abort();
  }
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so the watchdog reaches whatever it forks
    if (out == Stdout::captured_pipe) {
      ::dup2(out_pipe[1], STDOUT_FILENO);
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
    }
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    ::_exit(body());
  }
  // The read ends see end of file only once every write end is closed, the parent's copies
  // included.
  if (out == Stdout::captured_pipe) ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::setpgid(pid, pid);  // also here, so the group exists before any kill
  ChildResult result;
  const Clock::time_point deadline = Clock::now() + watchdog;
  // A child may also hang after closing its pipes, so the wait has the same deadline.
  int status = -1;
  if (drain(out_pipe[0], err_pipe[0], result.out, result.err, deadline)) {
    status = reap_within(pid, std::chrono::milliseconds(milliseconds_until(deadline)));
  }
  if (status == -1) {
    ::kill(-pid, SIGKILL);
    result.timed_out = true;
    drain(out_pipe[0], err_pipe[0], result.out, result.err, Clock::now() + std::chrono::seconds(5));
    result.err +=
        "watchdog: the child was still running after " + std::to_string(watchdog.count()) + " ms and was killed\n";
    // When reap_within has already killed and reaped the child, waitpid fails and status stays 0;
    // exit_code is then 0, and timed_out alone keeps exited_ok false.
    status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  if (result.signal != 0) drop_emulator_note(result.err);
  return result;
}

bool under_valgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "vgpreload") != nullptr;
}

bool children_get_wiped_pages() {
  void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED || ::madvise(page, 4096, MADV_WIPEONFORK) != 0) return false;
  *static_cast<volatile char*>(page) = 1;
  const pid_t pid = ::fork();
  // The child reads the byte the parent set to 1: finding 0 means the page was wiped, and exit
  // code 0 reports that.
  if (pid == 0) ::_exit(*static_cast<volatile char*>(page) == 0 ? 0 : 1);
  const int status = reap_within(pid, std::chrono::seconds(5));
  ::munmap(page, 4096);
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kiv::test
