// A C++ host that reads the C library's __libc_single_threaded itself, so its
// executable holds a copy of the flag (a copy relocation, which the test
// checks first), and that makes its one call with a cancel already pending.
// It prints the call's line, and its cleanup handler says where the cancel
// acted: after the call returned 0 (exit 0), or inside it (exit 4).
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

#include <cstring>

#include "kiv_ipc.h"

namespace {

char g_payload[8];
volatile int g_call_result = -2;

void say(const char* text) {
  static_cast<void>(!::write(STDERR_FILENO, text, std::strlen(text)));
}

void on_cancel(void*) {
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  say(g_call_result == 0 ? "cancelled after the call returned 0\n" : "cancelled inside the call\n");
  ::_exit(g_call_result == 0 ? 0 : 4);
}

}  // namespace

int main() {
  if (!__libc_single_threaded) {
    say("the host has more than one thread before its call\n");
    return 2;
  }
  pthread_cleanup_push(on_cancel, nullptr);
  ::pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
  ::pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
  ::pthread_cancel(::pthread_self());
  g_call_result = kiv_ipc_send("cancelled", g_payload, 3);
  ::pthread_testcancel();
  say("not cancelled at the cancellation point after the call\n");
  pthread_cleanup_pop(0);
  return 3;
}
