#include "direct_calls.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>

#include "errno_kept.h"

#if !KIV_IPC_STATIC_ARCHIVE && __has_include(<gnu/lib-names.h>)
#include <gnu/lib-names.h>  // LIBC_SO, glibc's name for itself
#endif

namespace kiv::ipc::detail {

std::atomic<bool> c_library_calls_at_load{false};

namespace {

#if !KIV_IPC_STATIC_ARCHIVE
#ifdef LIBC_SO
constexpr const char* kCLibrary = LIBC_SO;
#else
constexpr const char* kCLibrary = "libc.so";  // musl's loader gives itself for this name
#endif

// The address this object's calls resolve to, against the C library's own
// definition of the name: any interposer comes first in the lookup, so the two differ.
bool is_the_c_librarys(void* c_library, const char* name, void* resolved) noexcept {
  void* const own = ::dlsym(c_library, name);
  return own != nullptr && own == resolved;
}

// At load, not at creation: the dynamic linker takes a lock and may allocate,
// which creation must not (a signal handler's first print). The object is
// linked with -z now, so what its calls resolve to is fixed by then.
[[gnu::constructor]] void find_whether_calls_are_the_c_librarys() noexcept {
  const ErrnoKept kept;
  void* const c_library = ::dlopen(kCLibrary, RTLD_LAZY | RTLD_NOLOAD);
  if (c_library == nullptr) return;  // cannot tell: through the C library, as an interposer would need
  const bool own = is_the_c_librarys(c_library, "write", reinterpret_cast<void*>(&::write)) &&
                   is_the_c_librarys(c_library, "poll", reinterpret_cast<void*>(&::poll));
  ::dlclose(c_library);
  c_library_calls_at_load.store(own, std::memory_order_relaxed);
}
#endif

}  // namespace

// The system call instruction itself where its registers are written out
// below, which also leaves errno alone: 31 instructions fewer per send than
// syscall(2) with errno put back (x86-64, -O3, callgrind); elsewhere
// syscall(2), which is no cancellation point either, and errno is put back.
[[gnu::noinline]] Written write_stdout_directly(const void* bytes, std::size_t count) noexcept {
#if defined(__x86_64__) && defined(__LP64__)
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "0"(static_cast<long>(SYS_write)), "D"(static_cast<long>(STDOUT_FILENO)), "S"(bytes), "d"(count)
               : "rcx", "r11", "memory");
#elif defined(__aarch64__)
  register long x8 asm("x8") = SYS_write;
  register long x0 asm("x0") = STDOUT_FILENO;
  register const void* x1 asm("x1") = bytes;
  register std::size_t x2 asm("x2") = count;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2) : "memory", "cc");
  const long result = x0;
#else
  const int callers = errno;  // the direct path keeps errno where it may change
  const long result = ::syscall(SYS_write, static_cast<long>(STDOUT_FILENO), bytes, count);
  if (result < 0) {
    const int error = errno;
    errno = callers;
    return {0, error};
  }
#endif
  // The kernel returns -errno, from -4095 to -1, on failure.
  if (result >= 0) return {static_cast<std::size_t>(result), 0};
  return {0, static_cast<int>(-result)};
}

}  // namespace kiv::ipc::detail
