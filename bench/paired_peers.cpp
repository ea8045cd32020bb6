// Builds of the library against what a host would write instead, paired in
// one process: each round times every contender once, in an order that
// rotates from round to round, so that a shared machine's drifts hit all
// alike. Run with standard output on /dev/null:
//   paired_peers --threads main|idle|N --rounds R --lines L --out FILE NAME=OBJECT... > /dev/null
// "main" prints from the only thread the process ever has, "idle" from the
// main thread beside a second one that sleeps, N from N threads at once.
// FILE gets a header of the contenders' names, then one line per round of
// each one's wall time in seconds for L lines in all (L / N per thread).
#include <dlfcn.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Send = std::int32_t (*)(const char*, const void*, std::int32_t);

char g_payload[128];
constexpr char kLine[] = "Sending 128 bytes on channel: alpha\n";
constexpr std::size_t kLineBytes = sizeof kLine - 1;

void write_whole(const char* bytes, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

std::mutex g_line_mutex;

// The peers write the line the library would print, already formatted
// (printf formats the number and name, as a host would).
void floor_write() {
  write_whole(kLine, kLineBytes);
}

void mutex_write() {
  std::lock_guard<std::mutex> hold(g_line_mutex);
  write_whole(kLine, kLineBytes);
}

// What a host needs for the library's promise that a cancelled thread
// finishes its line and releases the lock.
void mutex_write_no_cancel() {
  int state;
  ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
  {
    std::lock_guard<std::mutex> hold(g_line_mutex);
    write_whole(kLine, kLineBytes);
  }
  ::pthread_setcancelstate(state, nullptr);
}

void fputs_flockfile() {
  ::flockfile(stdout);
  std::fputs(kLine, stdout);
  std::fflush(stdout);
  ::funlockfile(stdout);
}

void printf_fflush() {
  std::printf("Sending %d bytes on channel: %s\n", 128, "alpha");
  std::fflush(stdout);
}

struct Contender {
  std::string name;
  Send send = nullptr;       // a build of the library
  void (*peer)() = nullptr;  // or a peer
  void run(int lines) const {
    if (send != nullptr) {
      for (int i = 0; i < lines; ++i) send("alpha", g_payload, 128);
    } else {
      for (int i = 0; i < lines; ++i) peer();
    }
  }
};

Send load(const char* path) {
  void* handle = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "paired_peers: %s\n", ::dlerror());
    std::exit(2);
  }
  auto send = reinterpret_cast<Send>(::dlsym(handle, "kiv_ipc_send"));
  if (send == nullptr) {
    std::fprintf(stderr, "paired_peers: %s has no kiv_ipc_send\n", path);
    std::exit(2);
  }
  return send;
}

// Anything but /dev/null would time the reader, not the writers.
bool stdout_is_dev_null() {
  struct stat out, null;
  return ::fstat(STDOUT_FILENO, &out) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(out.st_mode) &&
         out.st_rdev == null.st_rdev;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// N workers made once, released together for each contender's turn.
class Pool {
 public:
  Pool(int threads, int lines_each) : start_(threads + 1), end_(threads + 1), lines_each_(lines_each) {
    for (int t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~Pool() {
    current_ = nullptr;
    start_.arrive_and_wait();
    for (std::thread& worker : workers_) worker.join();
  }
  double time(const Contender& contender) {
    current_ = &contender;
    const auto start = std::chrono::steady_clock::now();
    start_.arrive_and_wait();
    end_.arrive_and_wait();
    return seconds_since(start);
  }

 private:
  void work() {
    for (;;) {
      start_.arrive_and_wait();
      const Contender* contender = current_;
      if (contender == nullptr) return;
      contender->run(lines_each_);
      end_.arrive_and_wait();
    }
  }
  std::barrier<> start_;
  std::barrier<> end_;
  const int lines_each_;
  const Contender* current_ = nullptr;  // written before the start barrier, read after it
  std::vector<std::thread> workers_;
};

int usage() {
  std::fprintf(
      stderr, "usage: paired_peers --threads main|idle|N --rounds R --lines L --out FILE NAME=OBJECT... > /dev/null\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string threads_arg, out_path;
  int rounds = 0, lines = 0;
  std::vector<Contender> contenders;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 < argc && arg == "--threads") {
      threads_arg = argv[++i];
    } else if (i + 1 < argc && arg == "--rounds") {
      rounds = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--lines") {
      lines = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--out") {
      out_path = argv[++i];
    } else if (const auto equals = arg.find('='); equals != std::string::npos) {
      contenders.push_back({arg.substr(0, equals), load(arg.c_str() + equals + 1), nullptr});
    } else {
      return usage();
    }
  }
  if (threads_arg.empty() || rounds <= 0 || lines <= 0 || out_path.empty() || contenders.empty()) return usage();
  if (!stdout_is_dev_null()) {
    std::fprintf(stderr, "paired_peers: standard output must be /dev/null\n");
    return 2;
  }
  const bool one_thread = threads_arg == "main" || threads_arg == "idle";
  const int threads = one_thread ? 1 : std::atoi(threads_arg.c_str());
  if (threads < 1) return usage();
  // Bare writes from several threads are not serialised, so the floor is a
  // floor for one thread only.
  if (one_thread) contenders.push_back({"floor", nullptr, floor_write});
  contenders.push_back({"mutex", nullptr, mutex_write});
  contenders.push_back({"mutex_no_cancel", nullptr, mutex_write_no_cancel});
  contenders.push_back({"fputs_flockfile", nullptr, fputs_flockfile});
  contenders.push_back({"printf_fflush", nullptr, printf_fflush});

  // Each contender's first line creates its state (the writer's page, stdio's buffer).
  for (const Contender& contender : contenders) contender.run(1);

  std::thread idle;
  std::atomic<bool> idle_stop{false};
  if (threads_arg == "idle") {
    idle = std::thread([&idle_stop] {
      while (!idle_stop.load()) idle_stop.wait(false);
    });
  }
  const int lines_each = std::max(1, lines / threads);
  std::vector<std::vector<double>> times(rounds, std::vector<double>(contenders.size()));
  {
    std::unique_ptr<Pool> pool;
    if (!one_thread) pool = std::make_unique<Pool>(threads, lines_each);
    const std::size_t count = contenders.size();
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < count; ++k) {
        // Rotated each round, and backwards every other one, so each contender follows each other.
        const std::size_t step = round % 2 == 0 ? k : count - 1 - k;
        const std::size_t index = (step + static_cast<std::size_t>(round / 2)) % count;
        if (pool) {
          times[round][index] = pool->time(contenders[index]);
        } else {
          const auto start = std::chrono::steady_clock::now();
          contenders[index].run(lines_each);
          times[round][index] = seconds_since(start);
        }
      }
    }
  }
  if (idle.joinable()) {
    idle_stop.store(true);
    idle_stop.notify_all();
    idle.join();
  }

  std::FILE* out = std::fopen(out_path.c_str(), "w");
  if (out == nullptr) {
    std::perror(out_path.c_str());
    return 2;
  }
  std::fprintf(out, "lines_per_thread=%d threads=%d\n", lines_each, threads);
  for (std::size_t k = 0; k < contenders.size(); ++k)
    std::fprintf(out, "%s%s", k ? "\t" : "", contenders[k].name.c_str());
  std::fprintf(out, "\n");
  for (const std::vector<double>& row : times) {
    for (std::size_t k = 0; k < row.size(); ++k) std::fprintf(out, "%s%.9f", k ? "\t" : "", row[k]);
    std::fprintf(out, "\n");
  }
  return std::fclose(out) == 0 ? 0 : 2;
}
