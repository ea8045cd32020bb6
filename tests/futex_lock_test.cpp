// The writer's lock: one holder at a time, waiters woken, the holder's own
// signal handler sees it as held by its thread, and a forked child can free it.
#include "futex_lock.h"

#include <gtest/gtest.h>

#include <sys/time.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "watchdog.h"

namespace kiv::ipc {
namespace {

bool another_thread_gets(FutexLock& lock) {
  bool got = false;
  std::thread([&] {
    got = lock.try_lock();
    if (got) lock.unlock();
  }).join();
  return got;
}

TEST(FutexLockTest, HeldUntilUnlockedAndThenFreeForOthers) {
  const test::Watchdog watchdog("the lock's hold and release");
  FutexLock lock;
  ASSERT_TRUE(lock.try_lock());
  EXPECT_TRUE(lock.held_by_this_thread());
  EXPECT_FALSE(lock.try_lock()) << "a second take by the holder must not succeed as a new hold";
  EXPECT_FALSE(another_thread_gets(lock));
  lock.unlock();
  EXPECT_FALSE(lock.held_by_this_thread());
  EXPECT_TRUE(another_thread_gets(lock));
}

// Waiters that spin first, and waiters that sleep at once.
class Contended : public ::testing::TestWithParam<int> {};

TEST_P(Contended, SerialisesManyThreadsAndWakesSleepers) {
  const test::Watchdog watchdog("eight threads taking the lock");
  const int spins = GetParam();
  FutexLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (!lock.try_lock()) lock.lock_contended(spins);
        ++counter;
        lock.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8L * 20000);
}

INSTANTIATE_TEST_SUITE_P(Spins, Contended, ::testing::Values(0, 1000),
                         [](const auto& info) { return "spins_" + std::to_string(info.param); });

// The lock keeps its waiter bit in bit 0 of the holder's identity and tells
// holders apart by the rest, on every target's thread pointer or pthread_t.
TEST(ThreadIdentityTest, NonzeroEvenAndDistinctAmongLiveThreads) {
  const test::Watchdog watchdog("sixteen threads alive at once");
  constexpr int kThreads = 16;
  std::vector<std::uintptr_t> ids(kThreads + 1);
  ids[kThreads] = current_thread();
  std::latch all_alive(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = current_thread();
      all_alive.arrive_and_wait();  // none ends, and hands its identity on, before all have one
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::uintptr_t id : ids) {
    EXPECT_NE(id, 0U) << "zero is the free lock";
    EXPECT_EQ(id & 1U, 0U) << "bit 0 is the waiter bit: 0x" << std::hex << id;
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "two live threads share an identity";
}

FutexLock* g_lock = nullptr;
std::atomic<int> g_seen_held{0};
std::atomic<int> g_handled{0};

// What a printing signal handler does first: is the lock its own thread's?
void note_holder(int) {
  if (g_lock->held_by_this_thread()) g_seen_held.fetch_add(1, std::memory_order_relaxed);
  g_handled.fetch_add(1, std::memory_order_relaxed);
}

// The moment right after the word is taken, where a lock with a separate
// owner field would not know its owner yet.
TEST(FutexLockWindow, HandlerRightAfterTheTakeSeesItsOwnThread) {
  const test::Watchdog watchdog("a handler inside the hold");
  FutexLock lock;
  g_lock = &lock;
  g_seen_held = 0;
  std::signal(SIGUSR1, note_holder);
  ASSERT_TRUE(lock.try_lock());
  std::raise(SIGUSR1);
  lock.unlock();
  std::raise(SIGUSR1);  // after the release: not held
  std::signal(SIGUSR1, SIG_DFL);
  EXPECT_EQ(g_seen_held.load(), 1);
}

// Handlers at random points of many takes and releases, each taking the lock
// unless its own thread holds it: none may wait for its own thread.
TEST(FutexLockWindow, HandlersAtRandomPointsNeverMistakeTheHolder) {
  const test::Watchdog watchdog("takes and releases under a signal storm");
  FutexLock lock;
  g_lock = &lock;
  g_handled = 0;
  std::thread other([&] {  // keeps the lock contended now and then
    for (int i = 0; i < 20000; ++i) {
      if (!lock.try_lock()) lock.lock_contended(100);
      lock.unlock();
    }
  });
  struct sigaction action = {};
  action.sa_handler = [](int) {
    const int saved = errno;  // the futex wait may set it
    // As a printing handler does: its own thread's hold is left alone; any
    // other hold is waited for, which never ends if the handler mistook its
    // own thread's hold for another's.
    if (!g_lock->held_by_this_thread()) {
      if (!g_lock->try_lock()) g_lock->lock_contended(100);
      g_lock->unlock();
    }
    g_handled.fetch_add(1, std::memory_order_relaxed);
    errno = saved;
  };
  sigaction(SIGALRM, &action, nullptr);
  const itimerval every_50us = {{0, 50}, {0, 50}};
  setitimer(ITIMER_REAL, &every_50us, nullptr);
  for (int i = 0; i < 200000; ++i) {
    if (!lock.try_lock()) lock.lock_contended(100);
    lock.unlock();
  }
  const itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  other.join();
  // Ignored, not the default: a tick sent before the timer stopped may still
  // be on its way (valgrind delivers late), and its default ends the program.
  std::signal(SIGALRM, SIG_IGN);
  EXPECT_GT(g_handled.load(), 0);
  EXPECT_TRUE(lock.try_lock()) << "the lock is free at the end";
}

}  // namespace
}  // namespace kiv::ipc
