// Ends the test program with a message when a scope is not left in time, so
// that a hang in the lock or in I/O fails at once, saying where it waited.
#pragma once

#include <pthread.h>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

namespace kiv::test {

class Watchdog {
 public:
  Watchdog(const char* where, std::chrono::seconds limit = std::chrono::seconds(10))
      : thread_(with_signals_blocked([this, where, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: still waiting after %lld s: %s\n", static_cast<long long>(limit.count()),
                         where);
            std::_Exit(3);
          }
        })) {}
  ~Watchdog() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: starts once the members it uses exist

  // The thread starts with every signal blocked, so no handler ever runs on
  // it, not even before its first instruction: a handler that hangs there
  // cannot stop the watchdog.
  template <typename Body>
  static std::thread with_signals_blocked(Body body) {
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
  }
};

}  // namespace kiv::test
