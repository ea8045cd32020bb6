// A JavaScript string is text, and the library reads bytes up to a NUL.
// koffi turns a string passed for a const char * into UTF-8 with a 0 after
// it, which is right for a text name ('consumer', 'café') but can never give
// a byte that is not UTF-8: "caf\xff" (U+00FF last) arrives as c3 bf, not ff.
// That is the usual mistake; the other is a Buffer with no 0 at its end, which
// the library reads past. Here the odd name is a Buffer of exactly its bytes
// and a 0, the calls are synchronous (the Buffers stay alive until they
// return: an async call would need them kept referenced until its callback),
// and both functions are declared with their C types, so -1 goes as an
// int32_t and the length as a size_t.
//
// Run with LD_LIBRARY_PATH naming the library's folder when it is not
// installed where the dynamic loader looks. Prints nothing itself: the trace
// lines are the library's, on fd 1.
import koffi from 'koffi';

const kiv = koffi.load('libkiv_ipc.so.1');
const send = kiv.func('int32_t kiv_ipc_send(const char *channel, const void *data, int32_t len)');
const recv = kiv.func('int32_t kiv_ipc_recv(const char *channel, void *buf, size_t buf_len, int32_t timeout_ms)');

// 0xff is no UTF-8 a string can encode to; the library shows it as U+FFFD.
const oddName = Buffer.from([0x63, 0x61, 0x66, 0xff, 0x00]);
const buffer = Buffer.alloc(8);
const checks = [
  ['send', send(oddName, buffer, -1), 0],
  ['recv', recv('consumer', buffer, buffer.length, -5), 0],
  ['send with no name', send(null, buffer, 3), -1],
  ['recv with no buffer', recv('consumer', null, 0, 7), -1],
];
const wrong = checks.filter(([, got, want]) => got !== want);
for (const [call, got, want] of wrong) console.error(`node host: ${call} returned ${got}, not ${want}`);
process.exitCode = wrong.length === 0 ? 0 : 1;
