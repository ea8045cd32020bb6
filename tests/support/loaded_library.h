// The real shared object, loaded by path with dlopen as hosts do.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::test {

struct LoadedLibrary {
  using Send = std::int32_t (*)(const char*, const void*, std::int32_t);
  using Recv = std::int32_t (*)(const char*, void*, std::size_t, std::int32_t);

  void* handle = nullptr;
  Send send = nullptr;
  Recv recv = nullptr;

  // Aborts the (child) process when the object or a symbol is missing.
  static LoadedLibrary open();
  void close();
};

}  // namespace kiv::test
