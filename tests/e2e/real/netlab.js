// What the flood tests share: a pair of network namespaces joined by a veth, the program's side
// holding one address and the devices' side many, and node scripts run inside either, each
// printing its findings as JSON.
'use strict';
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

// Namespaces need root and the ip tool.
function canNetns() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  try { execFileSync('ip', ['-V'], { stdio: 'ignore' }); return true; } catch (e) { return false; }
}
function ip(args, input) { execFileSync('ip', args, { stdio: ['pipe', 'pipe', 'pipe'], input }); }

// Makes the namespaces `srv` (address srvIp on v0) and `cli` (every address of cliIps on v1).
function makeLan(srv, cli, srvIp, cliIps) {
  try {
    ip(['netns', 'add', srv]);
    ip(['netns', 'add', cli]);
    ip(['-n', srv, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1', 'netns', cli]);
    ip(['-n', srv, 'addr', 'add', srvIp + '/24', 'dev', 'v0']);
    ip(['-n', cli, '-batch', '-'], cliIps.map((a) => 'addr add ' + a + '/24 dev v1').join('\n') + '\n');
    for (const [ns, dev] of [[srv, 'v0'], [srv, 'lo'], [cli, 'v1'], [cli, 'lo']]) ip(['-n', ns, 'link', 'set', dev, 'up']);
  } catch (e) {
    removeLan(srv, cli);
    throw e;
  }
}
function removeLan(...names) {
  for (const ns of names) { try { ip(['netns', 'del', ns]); } catch (e) { /* gone */ } }
}

// Sets a network setting of a namespace (`net.ipv4.tcp_rmem`, …); returns the value it had.
function sysctl(ns, name, value) {
  const run = (args) => execFileSync('ip', ['netns', 'exec', ns, 'sysctl', ...args], { encoding: 'utf8' }).trim();
  const before = run(['-n', name]).replace(/\s+/g, ' ');
  run(['-q', '-w', name + '=' + value]);
  return before;
}

// Runs a script with node from `dir`, in a namespace when given; resolves what it printed as JSON.
function runScript(dir, ns, name, text, args) {
  const file = path.join(dir, name + '.js');
  fs.writeFileSync(file, text);
  const argv = (ns ? ['ip', 'netns', 'exec', ns] : []).concat([process.execPath, file, JSON.stringify(args)]);
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '', err = '';
  child.stdout.on('data', (b) => { out += b; });
  child.stderr.on('data', (b) => { err += b; });
  return new Promise((resolve, reject) => {
    child.on('exit', (code) => {
      try { resolve(JSON.parse(out)); } catch (e) { reject(new Error(`${name} ended (${code}): ${out.slice(0, 500)} ${err.slice(0, 2000)}`)); }
    });
  });
}

// A caller for the flood tests to run as a script: `calls` made one after another on fresh
// connections for `ms`, each from its own address when it names one; every answer that is not
// the one wanted or slower than `bound` is listed, with the slowest time and when its connection
// was made, and every call's time.
const PROBE = `
const http = require('node:http');
const { host, port, ms, bound, calls } = JSON.parse(process.argv[2]);
function call(c) {
  return new Promise((resolve) => {
    const t0 = Date.now();
    const body = c.body;
    const headers = Object.assign({ Connection: 'close' }, c.headers || {}, body ? { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } : {});
    let connected = -1;
    const req = http.request({ host: c.host || host, port, method: c.method, path: c.path, agent: false, localAddress: c.from, headers },
      (res) => { res.resume(); res.on('end', () => resolve({ status: res.statusCode, took: Date.now() - t0, connected, cookie: res.headers['set-cookie'] })); });
    req.on('socket', (s) => s.on('connect', () => { connected = Date.now() - t0; }));
    const limit = Math.max(20000, 2 * bound);
    req.setTimeout(limit, () => req.destroy(new Error('no answer within ' + limit + ' ms')));
    req.on('error', (e) => resolve({ status: String(e.code || e.message), took: Date.now() - t0, connected }));
    req.end(body);
  });
}
(async () => {
  const end = Date.now() + ms, bad = [], wrong = [], times = [];
  let n = 0, slowest = 0, cookie = null;
  do {
    for (const c of calls) {
      const r = await call(c);
      n++;
      times.push(r.took);
      slowest = Math.max(slowest, r.took);
      if (r.cookie) cookie = r.cookie[0].split(';')[0];
      const said = c.method + ' ' + c.path + ' from ' + (c.from || 'default') + ' -> ' + r.status + ' in ' + r.took + ' ms (connected after ' + r.connected + ' ms)';
      const right = r.status === (c.want || 200);
      if (!right) wrong.push(said);
      if (!right || r.took > bound) bad.push(said);
    }
    await new Promise((r) => setTimeout(r, 200));
  } while (Date.now() < end);
  process.stdout.write(JSON.stringify({ calls: n, slowest, bad, wrong, cookie, times }));
})();
`;

// The bound for the owner's calls during a flood: the slowest of the same calls on this machine
// in the moment just before it, times `factor`, and never below `floor`. A busy machine (a slow
// disk under the settings' writes, cores others use) stretches it; a stall of many seconds on a
// quiet one still goes past it. `fixed` (a benchmark's tight figure) replaces it when given.
async function ownerBound(run, ns, probe, { floor, factor, fixed }) {
  if (fixed) return { bound: fixed, pace: null };
  const r = await run(ns, 'pace', PROBE, Object.assign({ ms: 1500, bound: 60000 }, probe));
  return { bound: Math.max(floor, Math.round(factor * r.slowest)), pace: r.slowest };
}

module.exports = { canNetns, makeLan, removeLan, sysctl, runScript, ownerBound, PROBE };
