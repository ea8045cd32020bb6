// An example host: calls both functions through the declarations of kiv.mjs
// and checks what they return.
//
// Run with LD_LIBRARY_PATH naming the library's folder when it is not
// installed where the dynamic loader looks. Prints nothing itself: the trace
// lines are the library's, on fd 1. host.test.mjs checks them with node:test.
import { cName, recv, send } from './kiv.mjs';

// 0xff is no UTF-8 a string can encode to; the library shows it as U+FFFD.
const oddName = cName([0x63, 0x61, 0x66, 0xff]);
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
