// Calls one operation repeatedly inside probe_measured() so that
// `valgrind --tool=callgrind --toggle-collect=probe_measured` counts exactly
// its instructions, libc's included.
//   instruction_probe [--second-thread] [--number N] OPERATION CALLS [NAME_KIND NAME_BYTES]
// With --second-thread an idle thread exists, so the writer takes its lock as
// in any multi-threaded host; without, the process has one thread. --number
// gives send's count and recv's timeout (128 and 250 otherwise).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "bench_names.h"
#include "kiv_ipc.h"

namespace {

char g_payload[128];
std::string g_name = "alpha";
int g_send_count = 128;
int g_recv_timeout = 250;

enum class Operation { send, recv, printf_fflush, cout_endl };

__attribute__((noinline)) void probe_measured(Operation operation, int calls) {
  for (int i = 0; i < calls; ++i) {
    switch (operation) {
      case Operation::send:
        kiv_ipc_send(g_name.c_str(), g_payload, g_send_count);
        break;
      case Operation::recv:
        kiv_ipc_recv(g_name.c_str(), g_payload, sizeof g_payload, g_recv_timeout);
        break;
      case Operation::printf_fflush:
        std::printf("Sending %d bytes on channel: %s\n", 128, g_name.c_str());
        std::fflush(stdout);
        break;
      case Operation::cout_endl:
        std::cout << "Sending " << 128 << " bytes on channel: " << g_name << std::endl;
        break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool second_thread = argc > 1 && std::strcmp(argv[1], "--second-thread") == 0;
  if (second_thread) {
    --argc;
    ++argv;
  }
  if (argc > 2 && std::strcmp(argv[1], "--number") == 0) {
    g_send_count = g_recv_timeout = std::atoi(argv[2]);
    argc -= 2;
    argv += 2;
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: instruction_probe [--second-thread] [--number N] send|recv|printf|cout CALLS"
                 " [ascii|three_byte|half_ill_formed BYTES]\n");
    return 2;
  }
  std::thread idle;
  if (second_thread) idle = std::thread([] { pause(); });
  const std::string op = argv[1];
  Operation operation;
  if (op == "send") {
    operation = Operation::send;
  } else if (op == "recv") {
    operation = Operation::recv;
  } else if (op == "printf") {
    operation = Operation::printf_fflush;
  } else if (op == "cout") {
    operation = Operation::cout_endl;
  } else {
    std::fprintf(stderr, "instruction_probe: unknown operation '%s' (send, recv, printf, cout)\n", op.c_str());
    return 2;
  }
  const int calls = std::atoi(argv[2]);
  if (argc >= 5) g_name = kiv::bench::make_name(argv[3], std::strtoul(argv[4], nullptr, 10));
  probe_measured(operation, 1);  // first use creates the writer and warms caches
  probe_measured(operation, calls);
  if (second_thread) std::_Exit(0);  // the idle thread never ends
  return 0;
}
