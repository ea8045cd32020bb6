// Threads the process's C library did not start: a second copy of it, loaded
// in a namespace of its own, starts them, so the first copy, whose functions
// the library calls, still believes that the process has one thread.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "repeated_runs.h"

namespace kiv::test {
namespace {

char g_payload[8];
LoadedLibrary g_library;

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using PthreadJoin = int (*)(pthread_t, void**);

constexpr int kThreads = 4;
constexpr int kLines = 2000;
const char* const kThreadNames[kThreads] = {"t0", "t1", "t2", "t3"};
std::atomic<bool> g_go{false};

// Allocates nothing: the first C library's malloc takes no lock either.
void* print_lines_when_told(void* name) {
  while (!g_go.load(std::memory_order_acquire)) {
  }
  for (int i = 0; i < kLines; ++i) g_library.send(static_cast<const char*>(name), g_payload, i);
  return nullptr;
}

// The second copy's threads print at once with the main thread, whose first
// line has created the writer beforehand.
TEST(ForeignThreads, LinesOfThreadsAnotherCLibraryStartedArriveWholeOnce) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "a second copy of the C library in a namespace of its own is glibc's dlmopen of libc.so.6";
#else
  constexpr int kRuns = 20;
  std::vector<LineSource> writers{sends("main", kLines)};
  for (const char* name : kThreadNames) writers.push_back(sends(name, kLines));
  const auto one_run = [&](int) {
    const ChildResult child = run_in_child(
        [] {
          g_library = LoadedLibrary::open();
          CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);
          void* other_libc = ::dlmopen(LM_ID_NEWLM, "libc.so.6", RTLD_NOW | RTLD_LOCAL);
          if (other_libc == nullptr) std::fprintf(stderr, "dlmopen: %s\n", ::dlerror());
          CHILD_CHECK(other_libc != nullptr);
          const auto create = reinterpret_cast<PthreadCreate>(::dlsym(other_libc, "pthread_create"));
          const auto join = reinterpret_cast<PthreadJoin>(::dlsym(other_libc, "pthread_join"));
          CHILD_CHECK(create != nullptr && join != nullptr && create != &::pthread_create);
          pthread_t threads[kThreads];
          for (int t = 0; t < kThreads; ++t) {
            CHILD_CHECK(create(&threads[t], nullptr, print_lines_when_told, const_cast<char*>(kThreadNames[t])) == 0);
          }
          g_go.store(true, std::memory_order_release);
          for (int i = 1; i < kLines; ++i) g_library.send("main", g_payload, i);
          for (pthread_t thread : threads) CHILD_CHECK(join(thread, nullptr) == 0);
          return 0;
        },
        Stdout::captured_pipe, std::chrono::seconds(10));
    return judged(child, writers);
  };
  EXPECT_TRUE(every_run_passes(kRuns, one_run));
#endif
}

}  // namespace
}  // namespace kiv::test
