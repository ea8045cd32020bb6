// Two builds of the library in one process, timed in alternating batches, so
// that a change's cost is a ratio measured side by side. Run with standard
// output on /dev/null:
//   compare_objects BASELINE.so CHANGED.so [--second-thread | --threads N] > /dev/null
// prints, on standard error, the median of CHANGED/BASELINE per operation,
// or for N threads printing at once, of their wall times. In place of an
// object, a peer a host might write instead prints the same line, preformatted:
// "@floor" with a bare write(2), "@mutex" under a mutex, "@mutex-nocancel"
// with cancellation disabled around it too.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Send = std::int32_t (*)(const char*, const void*, std::int32_t);
using Recv = std::int32_t (*)(const char*, void*, std::size_t, std::int32_t);

struct Object {
  Send send;
  Recv recv;
};

char g_payload[128];

constexpr std::string_view kSendLine = "Sending 128 bytes on channel: alpha\n";
constexpr std::string_view kRecvLine = "Receiving on channel: alpha (timeout: 250ms)\n";

void write_whole(std::string_view line) {
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

std::mutex g_line_mutex;

template <bool kLocked, bool kUncancellable>
void write_line(std::string_view line) {
  if constexpr (kLocked) {
    int previous = 0;
    if constexpr (kUncancellable) ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous);
    {
      const std::lock_guard<std::mutex> hold(g_line_mutex);
      write_whole(line);
    }
    if constexpr (kUncancellable) ::pthread_setcancelstate(previous, nullptr);
  } else {
    write_whole(line);
  }
}

template <bool kLocked, bool kUncancellable>
Object peer() {
  return {[](const char*, const void*, std::int32_t) -> std::int32_t {
            write_line<kLocked, kUncancellable>(kSendLine);
            return 0;
          },
          [](const char*, void*, std::size_t, std::int32_t) -> std::int32_t {
            write_line<kLocked, kUncancellable>(kRecvLine);
            return 0;
          }};
}

Object load(const char* path) {
  if (std::strcmp(path, "@floor") == 0) return peer<false, false>();
  if (std::strcmp(path, "@mutex") == 0) return peer<true, false>();
  if (std::strcmp(path, "@mutex-nocancel") == 0) return peer<true, true>();
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "%s\n", ::dlerror());
    std::exit(2);
  }
  return {reinterpret_cast<Send>(::dlsym(handle, "kiv_ipc_send")),
          reinterpret_cast<Recv>(::dlsym(handle, "kiv_ipc_recv"))};
}

template <typename Call>
double time_batch(Call call) {
  constexpr int kBatch = 200;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kBatch; ++i) call();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of changed/baseline over alternating rounds; which goes first alternates too.
template <typename Call>
double paired_median(Call baseline, Call changed) {
  constexpr int kRounds = 4000;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    double a, b;
    if (round % 2 == 0) {
      a = time_batch(baseline);
      b = time_batch(changed);
    } else {
      b = time_batch(changed);
      a = time_batch(baseline);
    }
    ratios.push_back(b / a);
  }
  std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
  return ratios[kRounds / 2];
}

// Wall time for `threads` threads to print 500 lines each, from a common start.
double time_threads(const Object& object, int threads) {
  std::vector<std::thread> pool;
  std::atomic<bool> go{false};
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) object.send("alpha", g_payload, 128);
    });
  }
  const auto start = std::chrono::steady_clock::now();
  go.store(true, std::memory_order_release);
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double paired_threads(const Object& baseline, const Object& changed, int threads) {
  constexpr int kRounds = 41;
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) {
    const bool baseline_first = round % 2 == 0;
    const double first = time_threads(baseline_first ? baseline : changed, threads);
    const double second = time_threads(baseline_first ? changed : baseline, threads);
    ratios.push_back(baseline_first ? second / first : first / second);
  }
  std::nth_element(ratios.begin(), ratios.begin() + kRounds / 2, ratios.end());
  return ratios[kRounds / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: compare_objects BASELINE.so CHANGED.so [--second-thread | --threads N] > /dev/null\n");
    return 2;
  }
  const Object baseline = load(argv[1]);
  const Object changed = load(argv[2]);
  if (argc > 4 && std::strcmp(argv[3], "--threads") == 0) {
    const int threads = std::atoi(argv[4]);
    std::fprintf(stderr, "%d threads: %.3f\n", threads, paired_threads(baseline, changed, threads));
    return 0;
  }
  std::thread idle;
  const bool second_thread = argc > 3 && std::strcmp(argv[3], "--second-thread") == 0;
  if (second_thread) idle = std::thread([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
  const auto send = [](const Object& object) { return [&object] { object.send("alpha", g_payload, 128); }; };
  const auto recv = [](const Object& object) {
    return [&object] { object.recv("alpha", g_payload, sizeof g_payload, 250); };
  };
  std::fprintf(stderr, "send: %.3f\nrecv: %.3f\n", paired_median(send(baseline), send(changed)),
               paired_median(recv(baseline), recv(changed)));
  if (second_thread) idle.detach();
  return 0;
}
