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

#if defined(__GNUC__)
#define KIV_IPC_API __attribute__((visibility("default")))
#else
#define KIV_IPC_API
#endif

#if defined(__cplusplus)
#define KIV_IPC_NOEXCEPT noexcept
extern "C" {
#else
#define KIV_IPC_NOEXCEPT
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
