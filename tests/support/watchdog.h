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

namespace kiv::test {

class Watchdog {
 public:
  Watchdog(const char* where, std::chrono::seconds limit = std::chrono::seconds(10))
      : thread_([this, where, limit] {
          // No signal handler runs here, so a handler that hangs cannot stop the watchdog.
          sigset_t all;
          sigfillset(&all);
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: still waiting after %lld s: %s\n", static_cast<long long>(limit.count()),
                         where);
            std::_Exit(3);
          }
        }) {}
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
};

}  // namespace kiv::test
