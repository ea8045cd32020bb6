// The library beside the write(2) floor and the usual alternatives, from one
// thread (paired_peers measures threads). Run with standard output on
// /dev/null and results in a file:
//   kiv_ipc_bench --benchmark_out=results.json > /dev/null
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <unistd.h>
#include <cstdio>
#include <iostream>
#include <string>

#include "bench_names.h"
#include "kiv_ipc.h"

namespace {

// Times the library's send and receive calls with Google Benchmark, beside plain write(2) of the
// same line and beside printf and cout. The simple loops time one contender each. The *_over_*
// benchmarks time two in turn through paired_ratio and report a ratio, and the name benchmarks are
// registered at run time from a table of kinds and lengths. Everything prints to the one standard
// output, from a single thread.
char g_payload[128];
const std::string kShortName = "alpha";
// Has to stay byte for byte the line that kiv_send's arguments (alpha, 128) produce, or the floor
// would measure a different amount of output.
const std::string kSendLine = "Sending 128 bytes on channel: alpha\n";
const std::string kRecvLine = "Receiving on channel: alpha (timeout: 250ms)\n";

// A short write advances done and the loop sends the rest; an error or a zero return aborts, so no
// timing comes from a truncated line.
void write_whole(const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

void floor_send_line(benchmark::State& state) {
  for (auto _ : state) write_whole(kSendLine);
}
BENCHMARK(floor_send_line);

void floor_recv_line(benchmark::State& state) {
  for (auto _ : state) write_whole(kRecvLine);
}
BENCHMARK(floor_recv_line);

void kiv_send(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv_ipc_send(kShortName.c_str(), g_payload, 128));
}
BENCHMARK(kiv_send);

void kiv_recv(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv_ipc_recv(kShortName.c_str(), g_payload, sizeof g_payload, 250));
}
BENCHMARK(kiv_recv);

void printf_fflush(benchmark::State& state) {
  for (auto _ : state) {
    std::printf("Sending %d bytes on channel: %s\n", 128, kShortName.c_str());
    // Without the flush, stdio could gather many lines into one write, while the other contenders
    // hand over each line as it is made.
    std::fflush(stdout);
  }
}
BENCHMARK(printf_fflush);

void cout_endl(benchmark::State& state) {
  for (auto _ : state) std::cout << "Sending " << 128 << " bytes on channel: " << kShortName << std::endl;
}
BENCHMARK(cout_endl);

// Paired batches: each round times a batch of one call, then a batch of the
// other, and the median of the per-round ratios is reported, so that drifts of
// a shared machine hit both sides alike.
template <typename Measured, typename Baseline>
void paired_ratio(benchmark::State& state, Measured measured, Baseline baseline) {
  // 200 calls per clock pair make the cost of reading the clock small beside the work timed.
  constexpr int kBatch = 200;
  std::vector<double> ratios;
  const auto time_batch = [](auto call) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // One iteration is one pair of batches, so 2000 iterations give 2000 ratios and 400,000 calls to
  // each side. The time the framework itself reports covers both sides together; the result to
  // read is the counter.
  for (auto _ : state) {
    const double a = time_batch(measured);
    const double b = time_batch(baseline);
    ratios.push_back(a / b);
  }
  // Only the middle element needs its sorted place; for 2000 ratios that is index 1000, the upper
  // of the two middle ones.
  std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
  state.counters["ratio"] = ratios[ratios.size() / 2];
}

void send_over_floor(benchmark::State& state) {
  paired_ratio(
      state, [] { benchmark::DoNotOptimize(kiv_ipc_send(kShortName.c_str(), g_payload, 128)); },
      [] { write_whole(kSendLine); });
}
BENCHMARK(send_over_floor)->Iterations(2000);

void recv_over_floor(benchmark::State& state) {
  paired_ratio(
      state, [] { benchmark::DoNotOptimize(kiv_ipc_recv(kShortName.c_str(), g_payload, sizeof g_payload, 250)); },
      [] { write_whole(kRecvLine); });
}
BENCHMARK(recv_over_floor)->Iterations(2000);

// Here the library is the baseline, so a ratio above 1 means printf took longer.
void printf_over_send(benchmark::State& state) {
  paired_ratio(
      state,
      [] {
        std::printf("Sending %d bytes on channel: %s\n", 128, kShortName.c_str());
        std::fflush(stdout);
      },
      [] { benchmark::DoNotOptimize(kiv_ipc_send(kShortName.c_str(), g_payload, 128)); });
}
BENCHMARK(printf_over_send)->Iterations(2000);

void cout_over_send(benchmark::State& state) {
  paired_ratio(
      state, [] { std::cout << "Sending " << 128 << " bytes on channel: " << kShortName << std::endl; },
      [] { benchmark::DoNotOptimize(kiv_ipc_send(kShortName.c_str(), g_payload, 128)); });
}
BENCHMARK(cout_over_send)->Iterations(2000);

// Long names: the library against writing the identical line bytes.
const char* const kKinds[] = {"ascii", "three_byte", "half_ill_formed"};
const std::size_t kLengths[] = {64, 1024, 64 * 1024, 1024 * 1024};

void kiv_send_name(benchmark::State& state, std::string name) {
  for (auto _ : state) benchmark::DoNotOptimize(kiv_ipc_send(name.c_str(), g_payload, 128));
  // Counts the bytes of the name passed in, not of the line printed: a 64-byte half_ill_formed
  // name counts 64, though its decoded form has 32 + 32 * 3 = 128.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * name.size()));
}

void floor_send_name(benchmark::State& state, std::string line) {
  for (auto _ : state) write_whole(line);
}

// Replacing each 0xFF byte by itself is enough for make_name's pattern, where an ASCII letter
// separates them; it is no general UTF-8 decoder.
std::string decoded_line(const std::string& kind, const std::string& name) {
  std::string decoded = name;
  if (kind == "half_ill_formed") {
    decoded.clear();
    for (char c : name) decoded += c == '\xFF' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
  }
  return "Sending 128 bytes on channel: " + decoded + "\n";
}

// The initialiser runs before main, so these 3 * 4 * 2 = 24 benchmarks are registered by the time
// BENCHMARK_MAIN runs them.
const bool kRegistered = [] {
  for (const char* kind : kKinds) {
    for (std::size_t length : kLengths) {
      const std::string name = kiv::bench::make_name(kind, length);
      const std::string suffix = std::string(kind) + "/" + std::to_string(length);
      benchmark::RegisterBenchmark(("floor_name/" + suffix).c_str(), floor_send_name, decoded_line(kind, name));
      benchmark::RegisterBenchmark(("kiv_send_name/" + suffix).c_str(), kiv_send_name, name);
    }
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
