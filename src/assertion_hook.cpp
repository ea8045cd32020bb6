// The C++ library's assertion hook, defined in the object itself: a build
// with _GLIBCXX_ASSERTIONS keeps its checks and still needs only the C library.
#include <cstdlib>  // declares the hook, when the assertions are on

#include "diagnostics.h"

#if defined(_GLIBCXX_ASSERTIONS)
namespace std {
// libstdc++'s name and signature (noreturn from its declaration); the version script keeps it local.
void __glibcxx_assert_fail(const char* file, int line, const char* function, const char* condition) noexcept {
  kiv::ipc::die_assertion_failed(file, line, function, condition);
}
}  // namespace std
#endif
