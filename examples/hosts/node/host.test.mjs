// The trace lines the host's declarations produce, read with node:test. Each
// case runs in a child process (this file again, with KIV_TRACE_CASE naming
// the case) whose whole stdout is compared byte for byte.
//
// The child brackets each call with lines of its own, written with
// fs.writeSync(1), and ends with one more library line: fd 1 stays blocking
// and the child's lines land where they were written.
// console.log and process.stdout.write would not do: touching process.stdout
// makes fd 1 non-blocking, and once the reader falls behind (child_process
// gives a child a socket, which a 1 MiB line fills) their text is queued and
// written after library lines printed later.
//   LD_LIBRARY_PATH=PREFIX/lib node --test host.test.mjs
import { spawnSync } from 'node:child_process';
import { writeSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const fffd = Buffer.from([0xef, 0xbf, 0xbd]);
const mibName = Array.from({ length: 65536 }, (_, i) => i.toString(16).padStart(16, '0')).join('');

// name: [the call, given the declarations and an 8-byte buffer; what the library prints].
// Each maximal ill-formed subpart is one U+FFFD: E2 82 is a cut sequence, C0
// and AF two subparts, ED A0 80 a surrogate (three), F4 90 80 80 beyond
// U+10FFFF (four).
const cases = {
  'ill-formed name': [
    ({ send, cName }, buffer) =>
      send(cName(Buffer.from('a\xe2\x82b\xc0\xafc\xed\xa0\x80d\xf4\x90\x80\x80e\xff', 'latin1')), buffer, 4),
    Buffer.concat([Buffer.from('Sending 4 bytes on channel: a'), fffd, Buffer.from('b'), fffd, fffd,
      Buffer.from('c'), fffd, fffd, fffd, Buffer.from('d'), fffd, fffd, fffd, fffd, Buffer.from('e'), fffd,
      Buffer.from('\n')]),
  ],
  'well-formed name': [
    ({ recv }, buffer) => recv('café ☕ 𝄞', buffer, buffer.length, 250),
    'Receiving on channel: café ☕ 𝄞 (timeout: 250ms)\n',
  ],
  'len -1': [({ send }, buffer) => send('alpha', buffer, -1), 'Sending 18446744073709551615 bytes on channel: alpha\n'],
  'len INT32_MIN': [
    ({ send }, buffer) => send('alpha', buffer, -(2 ** 31)),
    'Sending 18446744071562067968 bytes on channel: alpha\n',
  ],
  'negative timeout': [
    ({ recv }, buffer) => recv('alpha', buffer, buffer.length, -250),
    'Receiving on channel: alpha (timeout: -250ms)\n',
  ],
  'timeout INT32_MIN': [
    ({ recv }, buffer) => recv('alpha', buffer, buffer.length, -(2 ** 31)),
    'Receiving on channel: alpha (timeout: -2147483648ms)\n',
  ],
  'line feed in the name': [
    ({ recv }, buffer) => recv('two\nlines', buffer, buffer.length, 5),
    'Receiving on channel: two\nlines (timeout: 5ms)\n',
  ],
  '1 MiB name': [({ send }, buffer) => send(mibName, buffer, 3), `Sending 3 bytes on channel: ${mibName}\n`],
  'refused calls print nothing': [
    ({ send, recv }, buffer) =>
      [send(null, buffer, 3), send('alpha', null, 3), recv(null, buffer, 8, 7), recv('alpha', null, 0, 7)]
        .every((result) => result === -1) ? 0 : 1,
    '',
  ],
};

// Writes all of text to fd 1, which is blocking: write(2) takes it whole or waits.
const out = (text) => {
  const bytes = Buffer.from(text);
  for (let done = 0; done < bytes.length;) done += writeSync(1, bytes, done);
};

if (process.env.KIV_TRACE_CASE !== undefined) {
  const [call] = cases[process.env.KIV_TRACE_CASE];
  out(`# ${process.env.KIV_TRACE_CASE}\n`);
  const kiv = await import('./kiv.mjs');
  const buffer = Buffer.alloc(8);
  const result = call(kiv, buffer);
  out(`# returned ${result}\n`);
  // A line of the library's after one of the child's: a child whose own line was queued would print it late.
  kiv.send('end', buffer, 0);
} else {
  const { test } = await import('node:test');
  const assert = await import('node:assert/strict');

  const firstDifference = (got, want) => {
    let i = 0;
    while (i < got.length && i < want.length && got[i] === want[i]) i++;
    const context = (b) => JSON.stringify(b.subarray(i, i + 24).toString('latin1'));
    return `${got.length} bytes, want ${want.length}; first difference at byte ${i}: ${context(got)}, want ${context(want)}`;
  };

  for (const [name, [, line]] of Object.entries(cases)) {
    test(name, () => {
      const env = { ...process.env, KIV_TRACE_CASE: name };
      delete env.NODE_TEST_CONTEXT; // the child is a host, not a test file of the runner's
      const child = spawnSync(process.execPath, [fileURLToPath(import.meta.url)], {
        env, stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20, timeout: 10_000, killSignal: 'SIGKILL',
      });
      assert.equal(child.error, undefined);
      assert.equal(child.stderr.toString(), '');
      assert.deepEqual([child.status, child.signal], [0, null]);
      const want = Buffer.concat([Buffer.from(`# ${name}\n`), Buffer.from(line), Buffer.from('# returned 0\n'),
        Buffer.from('Sending 0 bytes on channel: end\n')]);
      assert.ok(child.stdout.equals(want), firstDifference(child.stdout, want));
    });
  }
}
