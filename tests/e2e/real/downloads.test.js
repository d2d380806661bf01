// Large downloads through the built program, by every route that sends a file: a background
// picture, a mod pack and a skin pack of the toolbox's download cache, and a handover package the
// program exported, 200 MiB each, asked for by the owner (run token) and by a device logged in
// with the access password. Connections that never read cost the program no copy of the file
// (its resident memory, read from /proc, stays within 100 MiB of idle; a copy per answer grew it
// by gigabytes), and a download read whole is the file, byte for byte.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const path = require('node:path');
const { startProgram, prepareServer, until } = require('./lib.js');

const MIB = 1 << 20;
const SIZE = 200 * MIB;
const PASSWORD = 'dl-s3cret';
const ID = 'a1b2c3d4e5f60718293a4b5c';
const SKIN_ID = 'b2c3d4e5f60718293a4b5c6d';

// Each route that sends a file: its path, the file it must send whole, and how it names it.
let prog, sha, DOWNLOADS;

// The file's bytes: pseudo-random, each MiB different, so that a piece out of place shows.
function layFile(file) {
  const fd = fs.openSync(file, 'w');
  const hash = crypto.createHash('sha256');
  const block = crypto.createHash('sha512').update('seed').digest();
  const piece = Buffer.alloc(MIB);
  for (let i = 0; i < piece.length; i += block.length) block.copy(piece, i);
  for (let m = 0; m < SIZE / MIB; m++) {
    piece.writeUInt32LE(m, 0);
    hash.update(piece);
    fs.writeSync(fd, piece);
  }
  fs.closeSync(fd);
  return hash.digest('hex');
}

test.before(async () => {
  prog = await startProgram({
    // Memory the program frees goes back to its allocator at once, so what is measured is what
    // it holds.
    env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0' },
    prepare: (d) => {
      fs.writeFileSync(path.join(d, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true,
        accessPasswordHash: crypto.createHash('sha256').update(PASSWORD).digest('hex') }));
      fs.mkdirSync(path.join(d, 'bg'));
      sha = layFile(path.join(d, 'bg', 'big.png'));
      const cache = path.join(d, 'cache', 'toolbox', 'downloads');
      fs.mkdirSync(cache, { recursive: true });
      fs.copyFileSync(path.join(d, 'bg', 'big.png'), path.join(cache, ID + '.bin'));
      fs.writeFileSync(path.join(cache, ID + '.meta.json'), JSON.stringify({ id: ID, fileName: '整合包.mrpack', path: '',
        size: SIZE, sha1: '', at: '2026-01-02T03:04:05Z' }));
      fs.linkSync(path.join(d, 'bg', 'big.png'), path.join(cache, SKIN_ID + '.bin'));
      fs.writeFileSync(path.join(cache, SKIN_ID + '.meta.json'), JSON.stringify({ id: SKIN_ID, fileName: '皮肤包.zip', path: '',
        size: SIZE, sha1: '', at: '2026-01-02T03:04:05Z' }));
      // A server whose handover package is as large: the file is stored, not compressed.
      const server = prepareServer(d, 'H');
      fs.mkdirSync(path.join(server, 'config'));
      fs.linkSync(path.join(d, 'bg', 'big.png'), path.join(server, 'config', 'big.bin'));
    }
  });
  const dest = path.join(prog.home, 'exports');
  fs.mkdirSync(dest);
  const ex = await prog.api('/api/instances/H/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest } });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const task = ex.json.data.taskId;
  const done = await prog.taskEnded(task, 180000, 'the export');
  assert.ok(!done.error, done.error);
  assert.ok(fs.statSync(done.result).size > SIZE, 'the package holds the big file');
  DOWNLOADS = [
    { path: '/bg/big.png', sha },
    { path: '/api/toolbox/mrpack/download/' + ID, sha, name: '整合包.mrpack' },
    { path: '/api/toolbox/skin-pack/download/' + SKIN_ID, sha, name: '皮肤包.zip' },
    { path: '/api/transfer/export/' + task + '/download', sha: await fileSha(done.result), name: path.basename(done.result) }
  ];
});

test.after(async () => {
  if (prog) await prog.stop();
});

async function fileSha(file) {
  const hash = crypto.createHash('sha256');
  for await (const b of fs.createReadStream(file)) hash.update(b);
  return hash.digest('hex');
}

// The file name an attachment's Content-Disposition gives.
function attachmentName(header) {
  const m = /^attachment; (?:filename\*=utf-8''(.+)|filename="(.+)")$/.exec(header || '');
  assert.ok(m, 'not an attachment: ' + header);
  return m[1] !== undefined ? decodeURIComponent(m[1]) : m[2];
}

function rssKiB() {
  return Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + prog.child.pid + '/status', 'utf8'))[1]);
}

// A session of another device: logged in from a loopback address that is not 127.0.0.1.
function login() {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ password: PASSWORD });
    const req = http.request({ host: '127.0.0.1', port: prog.port, method: 'POST', path: '/api/login', localAddress: '127.0.6.6', agent: false,
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
      res.resume();
      const cookie = (res.headers['set-cookie'] || [])[0];
      if (res.statusCode !== 200 || !cookie) reject(new Error('login answered ' + res.statusCode));
      else resolve(cookie.split(';')[0]);
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The whole answer, hashed as it comes: status, headers, bytes and their SHA-256.
function download(p, headers) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: prog.port, path: p, agent: false, headers }, (res) => {
      const hash = crypto.createHash('sha256');
      let n = 0;
      res.on('data', (b) => { hash.update(b); n += b.length; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, bytes: n, sha: hash.digest('hex') }));
      res.on('error', reject);
    });
    req.on('error', reject);
  });
}

test('20 connections of the owner and of a logged-in device that never read a 200 MiB picture, mod pack, skin pack or handover package hold no copy of it; a download read whole is the file',
  { timeout: 240000 }, async (t) => {
    const cookie = await login();
    const auths = [{ 'X-Token': prog.token }, { Cookie: cookie }];
    // Every download answers both callers before the flood, so the idle figure includes
    // whatever a first answer sets up.
    for (const d of DOWNLOADS) {
      for (const a of auths) {
        const r = await download(d.path, Object.assign({ Range: 'bytes=0-0' }, a));
        assert.equal(r.status, 206, d.path);
      }
    }
    const idle = rssKiB();
    const conns = [];
    let begun = 0;
    const firsts = [];
    t.after(() => { for (const s of conns) s.destroy(); });
    // Each download gets connections of both callers.
    for (let i = 0; i < 20; i++) {
      const a = auths[i % 2];
      const head = Object.entries(a).map(([k, v]) => k + ': ' + v + '\r\n').join('');
      const s = net.connect({ host: '127.0.0.1', port: prog.port });
      s.on('error', () => {});
      s.once('data', (b) => { s.pause(); firsts.push(b.subarray(0, 12).toString()); begun++; });
      s.write('GET ' + DOWNLOADS[(i >> 1) % DOWNLOADS.length].path + ' HTTP/1.1\r\nHost: 127.0.0.1\r\n' + head + '\r\n');
      conns.push(s);
    }
    let peak = idle;
    await until(() => { peak = Math.max(peak, rssKiB()); return begun === 20; }, 120000, 'every answer begun');
    for (let i = 0; i < 20; i++) {
      peak = Math.max(peak, rssKiB());
      await new Promise((r) => setTimeout(r, 100));
    }
    t.diagnostic(`figures: idle ${idle >> 10} MiB, with 20 stalled 200 MiB downloads ${peak >> 10} MiB (+${(peak - idle) >> 10})`);
    assert.deepEqual([...new Set(firsts)], ['HTTP/1.1 200']);
    assert.ok(peak - idle < 100 * 1024, `the program grew by ${(peak - idle) >> 10} MiB`);
    for (const s of conns) s.destroy();
    // Read whole, each is the file, under its name.
    for (const [i, d] of DOWNLOADS.entries()) {
      const r = await download(d.path, auths[i % 2]);
      assert.equal(r.status, 200, d.path);
      assert.equal(Number(r.headers['content-length']), r.bytes, d.path);
      assert.ok(r.bytes >= SIZE, d.path);
      assert.equal(r.sha, d.sha, d.path);
      if (d.name) assert.equal(attachmentName(r.headers['content-disposition']), d.name, d.path);
    }
  });
