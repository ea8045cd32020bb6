// What a host that prints from a signal handler brings along: the handler
// itself, and a second thread that does nothing but exist.
#pragma once

#include <pthread.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include "loaded_library.h"

namespace kiv::test {

namespace printing_handler {
inline char payload[8];
inline LoadedLibrary::Recv recv = nullptr;
inline volatile std::sig_atomic_t lines = 0;

inline void print(int) {
  const int saved = errno;
  recv("handler", payload, 0, lines);
  lines = lines + 1;
  errno = saved;
}
}  // namespace printing_handler

// Installs, for `signal`, a handler without SA_RESTART that prints through
// `library`: its lines are receive lines on "handler" with timeouts 0, 1, 2...
inline bool install_printing_handler(int signal, const LoadedLibrary& library) {
  printing_handler::recv = library.recv;
  struct sigaction action = {};
  action.sa_handler = printing_handler::print;
  return ::sigaction(signal, &action, nullptr) == 0;
}

// How many lines the handler has printed so far.
inline int handler_lines() {
  return printing_handler::lines;
}

// SIGALRM every 200 us, for a printing handler installed for it, until stop_alarms().
inline bool start_alarms_every_200us() {
  const itimerval every_200us = {{0, 200}, {0, 200}};
  return ::setitimer(ITIMER_REAL, &every_200us, nullptr) == 0;
}

// The timer off and SIGALRM blocked, so that no alarm still pending prints afterwards.
inline void stop_alarms() {
  const itimerval off = {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
}

// Started with `signal` blocked, so that it never runs the handler: the
// process merely has a second thread, and its C library locks accordingly.
// It never ends.
inline bool start_idle_thread_blocking(int signal) {
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, signal);
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  pthread_t idle;
  const int started = ::pthread_create(
      &idle, nullptr,
      [](void*) -> void* {
        for (;;) ::pause();
      },
      nullptr);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return started == 0;
}

}  // namespace kiv::test
