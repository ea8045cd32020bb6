/* The public header must stand alone as strict C99, with these prototypes. */
#include "kiv_ipc.h"

int32_t (*const kiv_header_check_send)(const char*, const void*, int32_t) = kiv_ipc_send;
int32_t (*const kiv_header_check_recv)(const char*, void*, size_t, int32_t) = kiv_ipc_recv;
