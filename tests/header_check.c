/* The public header must stand alone as strict C99, with these prototypes. */
/* With KIV_IPC_WERROR, the header's own warnings fail the build, not the command line's. */
#ifdef KIV_HEADER_WARNINGS_ARE_ERRORS
#pragma GCC diagnostic error "-Wall"
#pragma GCC diagnostic error "-Wextra"
#pragma GCC diagnostic error "-Wpedantic"
#pragma GCC diagnostic error "-Wincompatible-pointer-types"
#endif
#include "kiv_ipc.h"

int32_t (*const kiv_header_check_send)(const char*, const void*, int32_t) = kiv_ipc_send;
int32_t (*const kiv_header_check_recv)(const char*, void*, size_t, int32_t) = kiv_ipc_recv;
