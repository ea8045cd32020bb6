/*
 * Settles how this process's kernel answers one madvise advice: either by testing that it is
 * honoured, or by a seccomp filter that fakes the answer and lets other calls through.
 */
#include "wipe_advice.h"

#include "child_process.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <cerrno>
#include <cstddef>
#include <iterator>

namespace kiv::test {
namespace {

// The advice is madvise's third argument; the filter reads its low 32 bits.
constexpr std::size_t kAdviceLow =
    offsetof(seccomp_data, args[2]) + (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? sizeof(__u32) : 0);

}  // namespace

bool make_kernel_take(WipeAdvice advice) {
  if (advice == WipeAdvice::honoured) return children_get_wiped_pages();  // qemu-user ignores the advice
  // SECCOMP_RET_ERRNO with 0 skips the call and returns 0: success, nothing done.
  const __u32 answer = SECCOMP_RET_ERRNO | (advice == WipeAdvice::refused ? EINVAL : 0);
  // Jump offsets count from the following instruction: the 3 at index 1 and the 1 at index 3 both
  // land on index 5, the allow, so adding a step means recounting them.
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_madvise, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kAdviceLow),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, MADV_WIPEONFORK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, answer),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(std::size(code)), code};
  // Without privileges the kernel refuses a filter unless no_new_privs is set first. Neither can
  // be undone, so a later call for honoured does not lift an earlier filter.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

const char* advice_label(WipeAdvice advice) {
  switch (advice) {
    case WipeAdvice::honoured:
      return "pages_cleared";
    case WipeAdvice::refused:
      return "advice_refused";
    case WipeAdvice::ignored:
      return "advice_ignored";
  }
  // Reached only by a value outside the enumerators.
  return "";
}

}  // namespace kiv::test
