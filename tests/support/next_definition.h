// The C library's definition of a function this executable interposes.
#pragma once

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>

namespace kiv::test {

// Looked up under the symbol name the interposer itself was given, not the
// name in the source: the headers may bind a declaration to another symbol
// (with _FILE_OFFSET_BITS=64 on a 32-bit target mmap is mmap64; with
// _TIME_BITS=64 more are renamed), and the symbol of the source's name then
// takes other arguments. The executable exports its interposers
// (ENABLE_EXPORTS), so dladdr finds their names. Aborts when either is missing.
template <typename Function>
Function* next_definition(Function* interposer) {
  Dl_info ours{};
  if (::dladdr(reinterpret_cast<void*>(interposer), &ours) == 0 || ours.dli_sname == nullptr) {
    std::fprintf(stderr, "next_definition: the interposer at %p is not exported\n",
                 reinterpret_cast<void*>(interposer));
    std::abort();
  }
  void* const next = ::dlsym(RTLD_NEXT, ours.dli_sname);
  if (next == nullptr) {
    std::fprintf(stderr, "next_definition: no %s after this executable: %s\n", ours.dli_sname, ::dlerror());
    std::abort();
  }
  return reinterpret_cast<Function*>(next);
}

}  // namespace kiv::test
