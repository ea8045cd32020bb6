/* The public header as a host of any dialect includes it: built as C89, C99,
 * C11 and, as C++, C++98, C++11 and C++20 by check_header_dialects.cmake,
 * with -pedantic -Werror and nothing else of the build's flags. Its version
 * macros must be the project's, which the check passes as KIV_EXPECTED_*. */
#include "kiv_ipc.h"

#if KIV_IPC_VERSION_MAJOR != KIV_EXPECTED_MAJOR || KIV_IPC_VERSION_MINOR != KIV_EXPECTED_MINOR || \
    KIV_IPC_VERSION_PATCH != KIV_EXPECTED_PATCH
#error "kiv_ipc.h names another release than the project's version"
#endif
#if KIV_IPC_VERSION != KIV_EXPECTED_VERSION
#error "KIV_IPC_VERSION is not MAJOR * 10000 + MINOR * 100 + PATCH"
#endif

int32_t (*kiv_dialect_send)(const char*, const void*, int32_t) = kiv_ipc_send;
int32_t (*kiv_dialect_recv)(const char*, void*, size_t, int32_t) = kiv_ipc_recv;
