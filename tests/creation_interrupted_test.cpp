// The real object with the C library's registration of fork handlers
// interposed by this executable: the writer's creation, which the first line
// of a process makes, registers one, so a signal raised there arrives at a
// known point inside the creation.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <string>

#include "case_label.h"
#include "child_checks.h"
#include "child_process.h"
#include "line_order.h"
#include "loaded_library.h"
#include "trace_lines.h"

namespace {

enum class RaiseAt { nowhere, before_registering, after_registering };
std::atomic<RaiseAt> g_raise_at{RaiseAt::nowhere};
std::atomic<int> g_raised{0};

void raise_if(RaiseAt point) {
  RaiseAt armed = point;
  if (g_raise_at.compare_exchange_strong(armed, RaiseAt::nowhere)) {
    ::pthread_kill(::pthread_self(), SIGUSR1);  // on this thread, and at once even under a sanitizer
    g_raised.fetch_add(1);
  }
}

using RegisterAtfork = int (*)(void (*)(), void (*)(), void (*)(), void*);

}  // namespace

// pthread_atfork is a static stub in the C library's non-shared part, so a
// shared object reaches the C library through this name.
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(), void* dso_handle) {
  static const auto real = reinterpret_cast<RegisterAtfork>(::dlsym(RTLD_NEXT, "__register_atfork"));
  raise_if(RaiseAt::before_registering);
  const int result = real(prepare, parent, child, dso_handle);
  raise_if(RaiseAt::after_registering);
  return result;
}

namespace kiv::test {
namespace {

char g_payload[8];
LoadedLibrary g_library;

void print_from_handler(int) {
  const int saved = errno;
  g_library.recv("handler", g_payload, 0, 0);
  errno = saved;
}

struct InterruptedCreationCase {
  const char* label;
  RaiseAt raise_at;
  bool idle_second_thread;
};
void PrintTo(const InterruptedCreationCase& c, std::ostream* os) {
  *os << c.label;
}

class InterruptedCreation : public ::testing::TestWithParam<InterruptedCreationCase> {};

// The handler prints while its own thread is inside the process's first
// print, creating the writer. Deterministic, so one run per case.
TEST_P(InterruptedCreation, HandlerLineAndInterruptedLineArriveWholeOnce) {
  const InterruptedCreationCase& c = GetParam();
  const ChildResult child = run_in_child(
      [&] {
        g_library = LoadedLibrary::open();
        if (c.idle_second_thread) {  // the C library then locks; the signal goes to this thread all the same
          pthread_t idle;
          CHILD_CHECK(::pthread_create(
                          &idle, nullptr,
                          [](void*) -> void* {
                            for (;;) ::pause();
                          },
                          nullptr) == 0);
        }
        struct sigaction action = {};
        action.sa_handler = print_from_handler;
        CHILD_CHECK(::sigaction(SIGUSR1, &action, nullptr) == 0);
        g_raise_at = c.raise_at;
        CHILD_CHECK(g_library.send("main", g_payload, 0) == 0);
        CHILD_CHECK(g_raised == 1);  // the signal did come from inside the creation
        return 0;
      },
      Stdout::captured_pipe, std::chrono::seconds(10));
  ASSERT_TRUE(child.exited_ok()) << "exit " << child.exit_code << " signal " << child.signal << ": " << child.err;
  EXPECT_TRUE(lines_whole_once_in_order(child.out, {{"handler", [](int) { return recv_line("handler", 0); }, 1},
                                                    {"main", [](int) { return send_line(0, "main"); }, 1}}));
}

INSTANTIATE_TEST_SUITE_P(
    Points, InterruptedCreation,
    ::testing::Values(InterruptedCreationCase{"before_registering_one_thread", RaiseAt::before_registering, false},
                      InterruptedCreationCase{"after_registering_one_thread", RaiseAt::after_registering, false},
                      InterruptedCreationCase{"before_registering_second_thread", RaiseAt::before_registering, true},
                      InterruptedCreationCase{"after_registering_second_thread", RaiseAt::after_registering, true}),
    ByLabel());

}  // namespace
}  // namespace kiv::test
