// A failing check of the C++ library, made with its own headers (libstdc++'s
// _GLIBCXX_ASSERTIONS), so the test names nothing internal to that library.
#pragma once

namespace kiv::test {

// Returns only where the C++ library has no such checks.
void fail_cxx_library_assertion();

// Whether the C++ library the tests are built with checks that way.
#if defined(__GLIBCXX__)
inline constexpr bool kCxxLibraryAssertions = true;
#else
inline constexpr bool kCxxLibraryAssertions = false;
#endif

}  // namespace kiv::test
