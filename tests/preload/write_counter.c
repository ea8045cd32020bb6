/* Preloaded with LD_PRELOAD, as a tracing tool would be: counts the calls
   of write on fd 1 that reach it, and says how many when the process ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

typedef ssize_t write_function(int, const void*, size_t);

static write_function* next_write;
static long calls_on_stdout;

ssize_t write(int fd, const void* bytes, size_t count) {
  if (next_write == NULL) next_write = (write_function*)dlsym(RTLD_NEXT, "write");
  if (fd == STDOUT_FILENO) __atomic_fetch_add(&calls_on_stdout, 1, __ATOMIC_RELAXED);
  return next_write(fd, bytes, count);
}

__attribute__((destructor)) static void report(void) {
  char message[64];
  const int length = snprintf(message, sizeof message, "preloaded write: %ld calls on fd 1\n",
                              __atomic_load_n(&calls_on_stdout, __ATOMIC_RELAXED));
  if (next_write == NULL) next_write = (write_function*)dlsym(RTLD_NEXT, "write");
  if (length > 0) next_write(STDERR_FILENO, message, (size_t)length);
}
