// A 2 GiB world upload over loopback into the built program: the body is generated as it is
// sent (never held whole in this process either), the program streams it into its upload
// folder on the same disk, and its resident memory is sampled from /proc while it receives.
// Reports MB/s (to the answer, the scan of the stored file included) and the growth of the
// program's resident set over its size just before the upload.
//
//   QV_BINARY_DIR=<build folder> node bench/worldimport/upload_bench.js [MiB]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawn, execFileSync } = require('node:child_process');

const MIB = Number(process.argv[2] || 2048);
const bin = path.join(process.env.QV_BINARY_DIR || 'build-rel', 'quarvane');

function rss(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + pid + '/status', 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

async function main() {
  const home = fs.mkdtempSync(path.join(process.env.QV_BENCH_DIR || os.tmpdir(), 'qv-upload-bench-'));
  const data = path.join(home, 'data');
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
  const child = spawn(bin, ['-nogui', '-port', '0'], {
    env: Object.assign({}, process.env, { QUARVANE_DATA_DIR: data, HOME: home, XDG_CONFIG_HOME: path.join(home, 'cfg'), QUARVANE_CONNECT_TO: '' }),
    stdio: ['pipe', 'pipe', 'inherit']
  });
  let out = '';
  const start = await new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => {
      out += b;
      const m = /Quarvane 已启动: http:\/\/127\.0\.0\.1:(\d+)\/\?token=([0-9a-f]+)/.exec(out);
      if (m) resolve({ port: +m[1], token: m[2] });
    });
    child.on('exit', () => reject(new Error('quarvane ended: ' + out)));
  });
  // Dirty pages left by an earlier run would be written back during this one and throttle it:
  // start from a flushed disk so runs back to back measure the same thing.
  execFileSync('sync');
  await new Promise((r) => setTimeout(r, 1000));
  const base = rss(child.pid);
  let peak = base;
  const sampler = setInterval(() => { try { peak = Math.max(peak, rss(child.pid)); } catch (e) { /* gone */ } }, 50);

  const boundary = 'qvbench' + Date.now();
  const head = Buffer.from('--' + boundary + '\r\nContent-Disposition: form-data; name="file"; filename="big.zip"\r\n' +
    'Content-Type: application/zip\r\n\r\n');
  const tail = Buffer.from('\r\n--' + boundary + '--\r\n');
  const size = MIB * 1048576;
  const chunk = Buffer.alloc(1048576, 0x5a);
  const t0 = process.hrtime.bigint();
  const answer = await new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: start.port, path: '/api/world/upload', method: 'POST',
      headers: { 'X-Token': start.token, 'Content-Type': 'multipart/form-data; boundary=' + boundary, 'Content-Length': head.length + size + tail.length } },
    (res) => { let b = ''; res.on('data', (d) => { b += d; }); res.on('end', () => resolve({ status: res.statusCode, body: b })); });
    req.on('error', reject);
    req.write(head);
    let sent = 0;
    (function pump() {
      while (sent < size) {
        sent += chunk.length;
        if (!req.write(chunk)) { req.once('drain', pump); return; }
      }
      req.end(tail);
    })();
  });
  const secs = Number(process.hrtime.bigint() - t0) / 1e9;
  clearInterval(sampler);
  const mbps = size / 1e6 / secs;
  console.log(JSON.stringify({ status: answer.status, mib: MIB, seconds: +secs.toFixed(2), mbPerSec: +mbps.toFixed(1),
    rssBaseMiB: +(base / 1048576).toFixed(1), rssGrowthMiB: +((peak - base) / 1048576).toFixed(1) }));
  if (answer.status !== 200) console.error(answer.body.slice(0, 400));
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  fs.rmSync(home, { recursive: true, force: true });
}
main().catch((e) => { console.error(e); process.exit(1); });
