/* An example host: loads the library with dlopen, as real hosts do, and calls
 * both entry points, from several threads and with invalid pointers.
 *
 *   example_host [path/to/libkiv_ipc.so]
 *
 * With no argument it loads libkiv_ipc.so.1 by its SONAME: from the build
 * tree the library next to it, once installed the system's.
 */
#include <dlfcn.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef int32_t (*send_fn)(const char*, const void*, int32_t);
typedef int32_t (*recv_fn)(const char*, void*, size_t, int32_t);

static send_fn kiv_send;
static recv_fn kiv_recv;
static int failures;

/* The host's own lines go through stdio; flush so they stay in order with the library's. */
static void report(const char* call, int32_t got, int32_t expected) {
  printf("host: %s returned %d\n", call, (int)got);
  fflush(stdout);
  if (got != expected) failures++;
}

enum { THREADS = 4, LINES_PER_THREAD = 3 };

static void* worker(void* arg) {
  char channel[32];
  char buffer[16];
  int id = (int)(intptr_t)arg;
  snprintf(channel, sizeof channel, "worker-%d", id);
  for (int i = 0; i < LINES_PER_THREAD; i++) {
    if (kiv_send(channel, buffer, i) != 0 || kiv_recv(channel, buffer, sizeof buffer, 10 * i) != 0) return (void*)1;
  }
  return NULL;
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : "libkiv_ipc.so.1";
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "host: cannot load %s: %s\n", path, dlerror());
    return 2;
  }
  kiv_send = (send_fn)dlsym(library, "kiv_ipc_send");
  kiv_recv = (recv_fn)dlsym(library, "kiv_ipc_recv");
  if (kiv_send == NULL || kiv_recv == NULL) {
    fprintf(stderr, "host: missing entry point: %s\n", dlerror());
    return 2;
  }

  char payload[128] = {0};
  char buffer[64];
  report("kiv_ipc_send(\"alpha\", payload, 128)", kiv_send("alpha", payload, 128), 0);
  report("kiv_ipc_recv(\"alpha\", buffer, 64, 250)", kiv_recv("alpha", buffer, sizeof buffer, 250), 0);
  report("kiv_ipc_send(\"caf\\xC3\\xA9\", payload, -1)", kiv_send("caf\xC3\xA9", payload, -1), 0);
  report("kiv_ipc_recv(\"bad\\xFF\", buffer, 0, -1)", kiv_recv("bad\xFF", buffer, 0, -1), 0);
  report("kiv_ipc_send(NULL, payload, 5)", kiv_send(NULL, payload, 5), -1);
  report("kiv_ipc_send(\"alpha\", NULL, 5)", kiv_send("alpha", NULL, 5), -1);
  report("kiv_ipc_recv(NULL, buffer, 64, 250)", kiv_recv(NULL, buffer, sizeof buffer, 250), -1);
  report("kiv_ipc_recv(\"alpha\", NULL, 64, 250)", kiv_recv("alpha", NULL, sizeof buffer, 250), -1);

  pthread_t threads[THREADS];
  for (int i = 0; i < THREADS; i++) pthread_create(&threads[i], NULL, worker, (void*)(intptr_t)i);
  for (int i = 0; i < THREADS; i++) {
    void* result;
    pthread_join(threads[i], &result);
    if (result != NULL) failures++;
  }
  printf("host: %d threads sent %d lines each; %d unexpected results\n", THREADS, 2 * LINES_PER_THREAD, failures);
  return failures == 0 ? 0 : 1;
}
