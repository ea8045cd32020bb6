// The writer's lock: the holder may take it again, others get it only after
// the holder's last unlock, and waiters are woken.
#include "reentrant_lock.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "watchdog.h"

namespace kiv::ipc {
namespace {

bool another_thread_gets(ReentrantLock& lock) {
  bool got = false;
  std::thread([&] {
    got = lock.try_lock();
    if (got) lock.unlock();
  }).join();
  return got;
}

TEST(ReentrantLockTest, HolderMayRelockAndOthersGetItAfterTheLastUnlock) {
  const test::Watchdog watchdog("the lock's relock and unlock");
  ReentrantLock lock;
  lock.lock();
  lock.lock();
  EXPECT_TRUE(lock.try_lock()) << "the holder takes it again";
  lock.unlock();
  lock.unlock();
  EXPECT_FALSE(another_thread_gets(lock)) << "one unlock of two must keep the lock";
  lock.unlock();
  EXPECT_TRUE(another_thread_gets(lock));
}

TEST(ReentrantLockTest, SerialisesManyThreads) {
  const test::Watchdog watchdog("eight threads taking the lock");
  ReentrantLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock();
        lock.lock();
        ++counter;
        lock.unlock();
        lock.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8L * 20000);
}

TEST(ReentrantLockTest, ForgettingTheHolderFreesIt) {
  ReentrantLock lock;
  std::thread([&] { lock.lock(); }).join();  // a holder that is gone, as in a forked child
  EXPECT_FALSE(lock.try_lock());
  lock.forget_holder();
  EXPECT_TRUE(another_thread_gets(lock));
}

}  // namespace
}  // namespace kiv::ipc
