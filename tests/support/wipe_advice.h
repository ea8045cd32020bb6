// How the kernel takes MADV_WIPEONFORK from now on, in this process and in
// every child it makes: honoured, refused as before Linux 4.14, or accepted
// and acted on nowhere, as qemu-user does. A seccomp filter answers madvise
// for that advice alone, so it holds for the library's own calls, under the
// sanitizers too, whose runtimes own the madvise symbol.
#pragma once

#include <ostream>

namespace kiv::test {

enum class WipeAdvice { honoured, refused, ignored };

// False where the kernel cannot be made to take it so: no filter can be
// installed (qemu-user refuses them), or, for honoured, which needs none,
// the advice is ignored (qemu-user again).
bool make_kernel_take(WipeAdvice advice);

// Why a test skips where make_kernel_take is false.
inline constexpr char kKernelCannotTakeIt[] =
    "this kernel cannot be made to act so here (qemu-user refuses seccomp filters and ignores the advice)";

const char* advice_label(WipeAdvice advice);

inline void PrintTo(WipeAdvice advice, std::ostream* os) {
  *os << advice_label(advice);
}

}  // namespace kiv::test
