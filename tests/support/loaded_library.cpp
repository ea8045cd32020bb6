/*
 * Loads the shared object and looks up its two entry points; close empties the struct, so sending
 * again needs a new open.
 */
#include "loaded_library.h"

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

namespace kiv::test {

LoadedLibrary LoadedLibrary::open() {
  LoadedLibrary library;
  library.handle = ::dlopen(KIV_IPC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library.handle != nullptr) {
    library.send = reinterpret_cast<Send>(::dlsym(library.handle, "kiv_ipc_send"));
    library.recv = reinterpret_cast<Recv>(::dlsym(library.handle, "kiv_ipc_recv"));
  }
  // A failed dlopen leaves both pointers null, so this test covers it too.
  if (library.send == nullptr || library.recv == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", KIV_IPC_LIBRARY_PATH, ::dlerror());
    std::abort();
  }
  return library;
}

void LoadedLibrary::close() {
  ::dlclose(handle);
  *this = {};
}

}  // namespace kiv::test
