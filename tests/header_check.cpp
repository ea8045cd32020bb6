// The public header must stand alone as strict C++, with these prototypes.
#include "kiv_ipc.h"

#include <type_traits>

static_assert(std::is_same_v<decltype(&kiv_ipc_send), int32_t (*)(const char*, const void*, int32_t) noexcept>);
static_assert(std::is_same_v<decltype(&kiv_ipc_recv), int32_t (*)(const char*, void*, size_t, int32_t) noexcept>);
