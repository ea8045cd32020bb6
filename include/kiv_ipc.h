/* kiv_ipc: named-channel send and receive, trace-only build.
 *
 * Each call checks its pointers, writes one line describing the request to
 * standard output (file descriptor 1) and returns 0; a null pointer argument
 * returns -1 and writes nothing. Safe to call from any thread.
 *
 * Output that fails (other than a closed fd 1), or memory that runs out,
 * is not reported: a diagnostic goes to standard error and the process
 * is ended with abort(). */
#ifndef KIV_IPC_H
#define KIV_IPC_H

#include <stddef.h>
#include <stdint.h>

/* This header's release; KIV_IPC_VERSION orders releases as one number. */
#define KIV_IPC_VERSION_MAJOR 1
#define KIV_IPC_VERSION_MINOR 4
#define KIV_IPC_VERSION_PATCH 0
#define KIV_IPC_VERSION (KIV_IPC_VERSION_MAJOR * 10000 + KIV_IPC_VERSION_MINOR * 100 + KIV_IPC_VERSION_PATCH)

#if defined(__GNUC__)
#define KIV_IPC_API __attribute__((visibility("default")))
#else
#define KIV_IPC_API
#endif

/* noexcept came with C++11; a C++98 host sees the plain declarations. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KIV_IPC_NOEXCEPT noexcept
#else
#define KIV_IPC_NOEXCEPT
#endif

#if defined(__cplusplus)
extern "C" {
#endif

/* Traces "Sending <len> bytes on channel: <channel>". `data` is never read;
 * `len` is shown as an unsigned 64-bit count after sign extension. */
KIV_IPC_API int32_t kiv_ipc_send(const char* channel, const void* data, int32_t len) KIV_IPC_NOEXCEPT;

/* Traces "Receiving on channel: <channel> (timeout: <timeout_ms>ms)".
 * `buf` is never read or written and `buf_len` is never used. */
KIV_IPC_API int32_t kiv_ipc_recv(const char* channel, void* buf, size_t buf_len, int32_t timeout_ms) KIV_IPC_NOEXCEPT;

#if defined(__cplusplus)
}
#endif

#endif /* KIV_IPC_H */
