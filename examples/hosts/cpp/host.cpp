// C++'s usual mistakes with a C interface: a std::string_view's data() handed
// where the library reads up to a NUL (a view need not end in one), the
// c_str() of a temporary std::string kept past its statement, and a thread
// still using a buffer once the scope that owned it has gone. Here names are
// std::string objects that outlive the calls, the buffer belongs to main, and
// each call's thread is joined before its result is read. Nothing wraps the
// library in an object: it has no state to open or close.
//
// Built with CMake's find_package(kiv_ipc) (CMAKE_PREFIX_PATH naming the
// install when it is not a system one) and run with LD_LIBRARY_PATH naming its
// lib folder. Prints nothing itself: the trace lines are the library's, on fd 1.
// host_test.cpp checks them with GoogleTest (ctest --test-dir build).
#include <kiv_ipc.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <type_traits>

// The header's declarations are the C types this host calls with.
static_assert(
    std::is_same_v<decltype(&kiv_ipc_send), std::int32_t (*)(const char*, const void*, std::int32_t) noexcept>);
static_assert(
    std::is_same_v<decltype(&kiv_ipc_recv), std::int32_t (*)(const char*, void*, std::size_t, std::int32_t) noexcept>);

namespace {

// Makes one call on a thread of its own and waits for it, so the thread never outlives what the call uses.
template <typename Call>
std::int32_t on_own_thread(Call call) {
  std::int32_t result = -2;
  std::thread thread([&] { result = call(); });
  thread.join();
  return result;
}

struct check {
  const char* call;
  std::int32_t got;
  std::int32_t want;
};

}  // namespace

int main() {
  std::array<std::byte, 8> buffer{};
  const std::string odd_name = "caf\xff";  // 0xff is not UTF-8: the library shows it as U+FFFD
  const std::string name = "consumer";
  // Braced initialisers run in order, so the lines come out in this order.
  const check checks[] = {
      {"send", on_own_thread([&] { return kiv_ipc_send(odd_name.c_str(), buffer.data(), -1); }), 0},
      {"recv", on_own_thread([&] { return kiv_ipc_recv(name.c_str(), buffer.data(), buffer.size(), -5); }), 0},
      {"send with no name", kiv_ipc_send(nullptr, buffer.data(), 3), -1},
      {"recv with no buffer", kiv_ipc_recv(name.c_str(), nullptr, 0, 7), -1},
  };
  int failures = 0;
  for (const check& each : checks) {
    if (each.got == each.want) continue;
    std::fprintf(stderr, "cpp host: %s returned %d, not %d\n", each.call, static_cast<int>(each.got),
                 static_cast<int>(each.want));
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
