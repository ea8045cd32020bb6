// One of the C++ library's own checks, failing: its text is what the
// object's hook must reproduce. Only this unit turns the checks on.
#define _GLIBCXX_ASSERTIONS 1
#include "cxx_library_assertion.h"

#include <string_view>

namespace kiv::test {

void fail_cxx_library_assertion() {
  volatile std::size_t past_the_end = 3;  // not folded: the check runs, and fails, at run time
  std::string_view text("ab");
  text.remove_prefix(past_the_end);
  static_cast<void>(text.size());
}

}  // namespace kiv::test
