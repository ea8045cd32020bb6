// A JavaScript string is text, and the library reads bytes up to a NUL.
// koffi turns a string passed for a const char * into UTF-8 with a 0 after
// it, which is right for a text name ('consumer', 'café') but can never give
// a byte that is not UTF-8: "caf\xff" (U+00FF last) arrives as c3 bf, not ff.
// That is the usual mistake; the other is a Buffer with no 0 at its end, which
// the library reads past. Such a name is a Buffer of exactly its bytes and a 0
// (cName below). The calls are synchronous (the Buffers stay alive until they
// return: an async call would need them kept referenced until its callback),
// and both functions are declared with their C types, so -1 goes as an
// int32_t and the length as a size_t.
import koffi from 'koffi';

const kiv = koffi.load('libkiv_ipc.so.1'); // by SONAME, the name the runtime package installs
export const send = kiv.func('int32_t kiv_ipc_send(const char *channel, const void *data, int32_t len)');
export const recv = kiv.func(
  'int32_t kiv_ipc_recv(const char *channel, void *buf, size_t buf_len, int32_t timeout_ms)');

/** A name given as bytes, with the 0 the library stops at. */
export const cName = (bytes) => Buffer.concat([Buffer.from(bytes), Buffer.of(0)]);
