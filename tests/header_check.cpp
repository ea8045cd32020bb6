// The public header must stand alone as strict C++, with these prototypes.
// With KIV_IPC_WERROR, the header's own warnings fail the build, not the command line's.
#ifdef KIV_HEADER_WARNINGS_ARE_ERRORS
#pragma GCC diagnostic error "-Wall"
#pragma GCC diagnostic error "-Wextra"
#pragma GCC diagnostic error "-Wpedantic"
#endif
#include "kiv_ipc.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&kiv_ipc_send), int32_t (*)(const char*, const void*, int32_t) noexcept>);
static_assert(std::is_same_v<decltype(&kiv_ipc_recv), int32_t (*)(const char*, void*, size_t, int32_t) noexcept>);
