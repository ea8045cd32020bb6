// How the kernel takes MADV_WIPEONFORK from now on, in this process and in
// every child it makes: honoured, refused as before Linux 4.14, or accepted
// and acted on nowhere, as qemu-user does. A seccomp filter answers madvise
// for that advice alone, so it holds for the library's own calls, under the
// sanitizers too, whose runtimes own the madvise symbol.
#pragma once

#include <ostream>

namespace kiv::test {

enum class WipeAdvice { honoured, refused, ignored };

// False where no filter can be installed (qemu-user refuses them); honoured needs none.
bool make_kernel_take(WipeAdvice advice);

const char* advice_label(WipeAdvice advice);

inline void PrintTo(WipeAdvice advice, std::ostream* os) {
  *os << advice_label(advice);
}

}  // namespace kiv::test
