/* A host that loads the library by its SONAME, as language runtimes do, and
 * asks for both functions at the interface's symbol version. */
#define _GNU_SOURCE /* dlvsym */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>

typedef int32_t (*send_fn)(const char*, const void*, int32_t);
typedef int32_t (*recv_fn)(const char*, void*, size_t, int32_t);

int main(void) {
  void* library = dlopen("libkiv_ipc.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  send_fn send = (send_fn)dlvsym(library, "kiv_ipc_send", "KIV_IPC_1");
  recv_fn recv = (recv_fn)dlvsym(library, "kiv_ipc_recv", "KIV_IPC_1");
  if (send == NULL || recv == NULL) {
    fprintf(stderr, "dlvsym: no kiv_ipc_send or kiv_ipc_recv at KIV_IPC_1\n");
    return 1;
  }
  /* The loader gives an unversioned symbol for any version asked; a versioned
   * one only for its own. So a version that does not exist must find nothing. */
  if (dlvsym(library, "kiv_ipc_send", "KIV_IPC_0") != NULL) {
    fprintf(stderr, "dlvsym: kiv_ipc_send is not versioned\n");
    return 1;
  }
  char buffer[4] = {0};
  int failures = (send("caf\xff", buffer, -1) != 0) + (recv("consumer", buffer, sizeof buffer, -5) != 0);
  return failures;
}
