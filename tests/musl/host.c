/* A host linked with musl, as tests/musl_hosts.sh runs it: each mode drives
   the library one way and leaves the judging of fd 1 and fd 2 to the script.
     host consumer | fork | handler | full | broken_pipe | closed | strerror N */
#define _GNU_SOURCE
#include <errno.h>
#include <kiv_ipc.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

enum { kThreads = 4, kLines = 500 };
static char payload[8];
static volatile sig_atomic_t go;

static void* print_lines(void* name) {
  while (!go) {
  }
  for (int i = 0; i < kLines; ++i) kiv_ipc_send(name, payload, i);
  return NULL;
}

/* Children made by fork() and by _Fork() while threads of the parent print;
   each child prints at once and exits. */
static int forks(void) {
  static const char* const names[kThreads] = {"t0", "t1", "t2", "t3"};
  pthread_t threads[kThreads];
  kiv_ipc_send("parent", payload, 0);
  for (int t = 0; t < kThreads; ++t)
    if (pthread_create(&threads[t], NULL, print_lines, (void*)names[t]) != 0) return 1;
  go = 1;
  int failures = 0;
  for (int i = 0; i < 20; ++i) {
    const pid_t child = (i % 2 == 0) ? fork() : _Fork();
    if (child < 0) return 1;
    if (child == 0) {
      kiv_ipc_send(i % 2 == 0 ? "fork" : "_Fork", payload, i);
      _exit(0);
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  for (int t = 0; t < kThreads; ++t) pthread_join(threads[t], NULL);
  return failures;
}

static void print_from_handler(int signal_number) {
  const int saved = errno;
  kiv_ipc_recv("handler", payload, 0, signal_number);
  errno = saved;
}

/* A timer's signals interrupt the main thread's prints; the handler prints too. */
static int handler(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = print_from_handler;
  action.sa_flags = SA_RESTART;
  if (sigaction(SIGALRM, &action, NULL) != 0) return 1;
  const struct itimerval every = {{0, 200}, {0, 200}};
  if (setitimer(ITIMER_REAL, &every, NULL) != 0) return 1;
  for (int i = 0; i < 20000; ++i) kiv_ipc_send("main", payload, i);
  const struct itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &off, NULL);
  return 0;
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  if (strcmp(mode, "consumer") == 0) {
    /* The consumer's calls: "caf" and a lone 0xff byte, a length of -1. */
    int failures = kiv_ipc_send("caf\xff", payload, -1) != 0;
    failures += kiv_ipc_recv("consumer", payload, sizeof payload, -5) != 0;
    failures += kiv_ipc_send(NULL, payload, 3) != -1;
    failures += kiv_ipc_recv("consumer", NULL, 0, 7) != -1;
    return failures;
  }
  if (strcmp(mode, "fork") == 0) return forks();
  if (strcmp(mode, "handler") == 0) return handler();
  if (strcmp(mode, "full") == 0 || strcmp(mode, "broken_pipe") == 0) { /* ENOSPC, EPIPE: the library aborts */
    int fds[2];
    if (strcmp(mode, "broken_pipe") == 0) {
      signal(SIGPIPE, SIG_IGN);
      if (pipe(fds) != 0 || close(fds[0]) != 0 || dup2(fds[1], 1) != 1) return 1;
    }
    kiv_ipc_send("alpha", payload, 5);
    return 0;
  }
  if (strcmp(mode, "closed") == 0) { /* EBADF: discarded, and both calls succeed */
    close(1);
    return kiv_ipc_send("alpha", payload, 5) != 0 || kiv_ipc_recv("alpha", payload, 1, 1) != 0;
  }
  if (strcmp(mode, "strerror") == 0 && argc > 2) { /* this C library's own text */
    printf("%s\n", strerror(atoi(argv[2])));
    return 0;
  }
  fprintf(stderr, "host: unknown mode '%s'\n", mode);
  return 2;
}
