// An upload the built program refuses from its first part (a handover package that is no
// .qvpack) is answered before its body is all sent. A client that the machine holds back still
// sends the rest and meets an orderly end: the program reads on to the body's declared end while
// it keeps coming, where it used to close after a fixed half second, so that a busy machine's
// client met a reset (fetch fails with "write EPIPE", and may never see the answer).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startProgram, until } = require('./lib.js');

let prog;

test.before(async () => { prog = await startProgram(); });
test.after(async () => { if (prog) await prog.stop(); });

test('an upload refused from its first part is answered to a client still sending it', { timeout: 60000 }, async () => {
  const boundary = 'qvEarlyAnswer';
  const first = Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="file"; filename="notes.txt"\r\n' +
    'Content-Type: application/octet-stream\r\n\r\n' + 'a'.repeat(1024));
  const rest = Buffer.concat([Buffer.alloc(512 << 10, 0x61), Buffer.from('\r\n--' + boundary + '--\r\n')]);
  // As an HTTP client is, it is still sending when the program has said all it will.
  const s = net.connect({ host: '127.0.0.1', port: prog.port, allowHalfOpen: true });
  let got = '', failed = null;
  s.on('data', (b) => { got += b.toString('utf8'); });
  s.on('error', (e) => { failed = e; });
  const ended = new Promise((resolve) => s.on('close', resolve));
  s.write('POST /api/transfer/upload HTTP/1.1\r\nHost: 127.0.0.1:' + prog.port + '\r\nX-Token: ' + prog.token +
    '\r\nContent-Type: multipart/form-data; boundary=' + boundary + '\r\nContent-Length: ' + (first.length + rest.length) + '\r\n\r\n');
  s.write(first);
  await until(() => got.includes('只支持 .qvpack 交接包'), 30000, 'the answer to the first part');
  // Held back past the half second the program used to wait before closing.
  await new Promise((r) => setTimeout(r, 1500));
  // In pieces, each once the last is handed over: a piece that meets a connection the program
  // has closed is answered with a reset, which the next one finds.
  for (let at = 0; at < rest.length && !failed; at += 64 << 10) {
    await new Promise((resolve) => s.write(rest.subarray(at, at + (64 << 10)), (e) => { if (e && !failed) failed = e; resolve(); }));
  }
  s.end();
  await ended;
  assert.equal(failed, null, 'the rest of the body met ' + (failed && failed.message));
  assert.match(got, /^HTTP\/1\.1 400 /);
  assert.match(got, /"error":"只支持 \.qvpack 交接包（收到 notes\.txt）"/);
  // The program is none the worse for it.
  assert.equal((await prog.api('/api/app')).status, 200);
});
