// Floods from many addresses of the LAN (a network namespace holding 10.x.y.2-254 on one veth)
// and from many loopback addresses of this machine, with LAN mode on and a password: slow login
// bodies, wrong passwords without pause, one logged-in device dribbling uploads and settings
// bodies, and answers to the page's files that are never read. Throughout each, the owner on this computer (run token) is answered, the page's files
// come, and the owner logging in from another address of the LAN gets in.
//
// The bounds here tell a stall (the faults were 10 s and more) from a busy machine; the tight
// figures (the owner and the page's files within 1 s, the LAN login within 3 s) are what
// bench/startup/lan_gate_bench.py holds a Release build to, through these same floods with the
// bounds set by QV_GATE_OWNER_BOUND and QV_GATE_LOGIN_BOUND. Each case reports its slowest
// answers as a diagnostic line. The LAN cases need
// root (for `ip netns`), as CI has; without it they are reported as skipped under a name that
// says so, and the loopback cases run with the program in the machine's own network.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const netlab = require('./netlab.js');
const { startProgram, tempDir, until } = require('./lib.js');

const NS_SRV = 'qvg' + process.pid + 's', NS_CLI = 'qvg' + process.pid + 'c';
const NET = '10.77.' + (process.pid % 250) + '.';
const SRV_IP = NET + '1';
const OWNER_LAN = NET + '2';
// The attackers' addresses: every other one of the /24.
const LAN_ADDRS = Array.from({ length: 252 }, (_, i) => NET + (i + 3));
const LOOP_ADDRS = Array.from({ length: 252 }, (_, i) => '127.0.' + (1 + (i >> 7)) + '.' + (2 + (i & 127)));
const OWNER_LOOP = '127.0.9.9';
const PASSWORD = 'gate-s3cret';
// What the CI bounds are: a stall of many seconds fails, a busy two-core machine does not. The
// owner's bound is the slowest of the owner's calls just before each flood times PACE_FACTOR, at
// least OWNER_FLOOR (the owner held in the lane of LAN callers stalled 4.6 s and more).
const OWNER_FIXED = Number(process.env.QV_GATE_OWNER_BOUND || 0);
const OWNER_FLOOR = 3000, PACE_FACTOR = 15;
// A LAN login checks its password with bcrypt while the flood's wrong ones are checked too: on two
// busy cores with sanitizers that took 6.4 s, where the stall it guards against took 38 s.
const LOGIN_BOUND = Number(process.env.QV_GATE_LOGIN_BOUND || 10000);
// The wait after a wrong password, and the workers that check logins: a wait held on a worker
// makes a wave of N fresh addresses take at least N × 700 ms / 4.
const FAIL_DELAY = 700, LOGIN_WORKERS = 4;

const netns = netlab.canNetns();

let prog, made = false, dir;

const runScript = (...a) => netlab.runScript(dir, ...a);

const PROBE = netlab.PROBE;

// Logins sent at once, each from its own address; with `last`, that one is sent once all the
// others are written. Prints every answer's status and, for `last`, how many answers that did
// not let in came before its own.
const ORDER = `
const net = require('node:net');
const { host, port, logins, last } = JSON.parse(process.argv[2]);
const statuses = {};
let refused = 0, written = 0, before = -1, lastStatus = 0;
function send(l, isLast) {
  return new Promise((resolve) => {
    const s = net.connect({ host, port, localAddress: l.from });
    let got = '', done = false;
    const finish = () => {
      if (done) return;
      done = true;
      const st = got.slice(9, 12) || 'none';
      if (isLast) { before = refused; lastStatus = st; } else statuses[st] = (statuses[st] || 0) + 1;
      if (!isLast && st !== '200') refused++;
      s.destroy();
      resolve();
    };
    s.setTimeout(60000, finish);
    s.on('data', (b) => { got += b.toString('latin1'); if (got.length >= 12) finish(); });
    s.on('error', finish);
    s.on('close', finish);
    s.on('connect', () => {
      const body = JSON.stringify({ password: l.password });
      s.write('POST /api/login HTTP/1.1\\r\\nHost: ' + host + ':' + port + '\\r\\nContent-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n\\r\\n' + body,
        () => { if (++written === logins.length && last) all.push(send(last, true)); });
    });
  });
}
const all = logins.map((l) => send(l, false));
(async () => {
  for (let i = 0; i < all.length; i++) await all[i];
  process.stdout.write(JSON.stringify({ statuses, before, lastStatus }));
})();
`;

// The attackers: `perAddr` connections from each address doing `kind` for `ms`, each opened
// again when the program closes it; prints how many answers of each status came back.
const ATTACK = `
const fs = require('node:fs');
const net = require('node:net');
const { kind, host, port, hostHeader, from, perAddr, ms, cookie, readyFile, sentFile, stopFile, file, depth } = JSON.parse(process.argv[2]);
const start = Date.now(), end = start + ms;
const statuses = {};
const answered = new Set();
let opened = 0, ending = false, begun = 0, sent = 0, whole = 0, cut = 0;
const unread = [];
function one(addr) {
  if (ending || Date.now() > end) return;
  opened++;
  const opts = { host, port, localAddress: addr };
  // An answer never read: what first arrives of it is taken, to know it has begun, and nothing
  // more until the end, when the first answer is read whole, or as far as the program still has
  // it (one it ended early closes before).
  let s;
  if (kind === 'unread') {
    const r = { got: 0, want: Infinity, head: '' };
    opts.onread = { buffer: Buffer.alloc(65536), callback: (n, buf) => {
      if (r.got === 0) {
        r.head = buf.toString('latin1', 0, Math.min(n, 4096));
        const m = /\\r\\ncontent-length: *(\\d+)/i.exec(r.head), e = r.head.indexOf('\\r\\n\\r\\n');
        if (m && e >= 0) r.want = e + 4 + Number(m[1]);
        if (++begun === from.length * perAddr && readyFile) fs.writeFileSync(readyFile, '');
      }
      r.got += n;
      if (!ending) return false;
      if (r.got >= r.want && !r.done) { r.done = true; whole++; s.destroy(); }
      return true;
    } };
    unread.push([() => s, r]);
  }
  s = net.connect(opts);
  let got = '', timer = null, counted = false;
  const count = () => {
    if (counted || got.length < 12) return;
    counted = true;
    const st = got.slice(9, 12);
    statuses[st] = (statuses[st] || 0) + 1;
    // Ready once every address had an answer: from then on each one's attempts are its
    // later ones, as in a flood that has been going on for a while.
    answered.add(addr);
    if (readyFile && answered.size === from.length) fs.writeFileSync(readyFile, '');
  };
  s.on('data', (b) => { got += b.toString('latin1'); count(); if (got.length > 4096) got = got.slice(0, 4096); });
  s.on('error', () => {});
  s.on('close', () => {
    count();
    clearInterval(timer);
    const rec = unread.find(([get]) => get() === s);
    if (rec && !rec[1].done) { rec[1].done = true; cut++; }
    setTimeout(() => one(addr), 20);
  });
  s.on('connect', () => {
    const write = (t) => { if (!s.destroyed) s.write(t); };
    // Told once every connection has sent its first request.
    if (++sent === from.length * perAddr && sentFile) setImmediate(() => fs.writeFileSync(sentFile, ''));
    const head = (m, p, extra) => m + ' ' + p + ' HTTP/1.1\\r\\nHost: ' + hostHeader + '\\r\\n' + (extra || '') + '\\r\\n';
    const session = cookie ? 'Cookie: ' + cookie + '\\r\\n' : '';
    if (kind === 'slow-logins') {
      // A login declaring 4 KiB, then one byte a second.
      write(head('POST', '/api/login', 'Content-Type: application/json\\r\\nContent-Length: 4096\\r\\n') + '{');
      timer = setInterval(() => write(' '), 1000);
    } else if (kind === 'wrong-logins') {
      // A wrong password, again at once after each answer.
      const body = '{"password":"wrong-pass"}';
      write(head('POST', '/api/login', 'Content-Type: application/json\\r\\nConnection: close\\r\\nContent-Length: ' + body.length + '\\r\\n') + body);
    } else if (kind === 'unread') {
      write(head('GET', file).repeat(depth));
    } else if (kind === 'session-uploads') {
      // A logged-in device's upload of 100 MiB, one byte every 2 s.
      write(head('POST', '/api/transfer/upload', session + 'Content-Type: application/octet-stream\\r\\nContent-Length: 104857600\\r\\n') + 'x');
      timer = setInterval(() => write('x'), 2000);
    } else if (kind === 'session-configs') {
      // The same device's settings of 8 MiB, one byte a second.
      write(head('PUT', '/api/config', session + 'Content-Type: application/json\\r\\nContent-Length: 8388608\\r\\n') + '{');
      timer = setInterval(() => write(' '), 1000);
    }
  });
}
let k = 0;
for (const a of from) for (let j = 0; j < perAddr; j++) setTimeout(() => one(a), Math.floor(k++ / 50) * 10);
const finish = () => { ending = true; setTimeout(() => { process.stdout.write(JSON.stringify({ statuses, opened, whole, cut })); process.exit(0); }, 200); };
// An unread answer is taken a receive buffer's worth (4 KiB) every 5 s: far more seldom than
// anything holds it in the program, and often enough that however long a busy machine makes the
// test, no connection reaches the program's deadline for a client that takes nothing (30 s).
if (kind === 'unread') {
  setInterval(() => {
    if (ending) return;
    for (const [get, r] of unread) if (r.got > 0 && !r.done) get().resume();
  }, 5000);
}
// Unread answers are read at the end: every first answer whole, or its connection closed early.
const drain = () => {
  ending = true;
  for (const [get, r] of unread) {
    if (r.got >= r.want && !r.done) { r.done = true; whole++; get().destroy(); } else get().resume();
  }
  const poll = setInterval(() => {
    if (whole + cut >= unread.length || Date.now() > end) { clearInterval(poll); finish(); }
  }, 100);
};
if (stopFile) {
  // Told to stop, it still goes on for 14 s from its own start (slow bodies are cut from 10 s),
  // unless it only holds unread answers.
  const least = kind === 'unread' ? 0 : 14000;
  const poll = setInterval(() => {
    if ((fs.existsSync(stopFile) && Date.now() >= start + least) || Date.now() > end) { clearInterval(poll); (kind === 'unread' ? drain : finish)(); }
  }, 100);
} else {
  setTimeout(finish, ms);
}
`;

test.before(async () => {
  dir = tempDir('lanflood');
  let wrap = [];
  if (netns) {
    netlab.makeLan(NS_SRV, NS_CLI, SRV_IP, [OWNER_LAN].concat(LAN_ADDRS));
    made = true;
    wrap = ['ip', 'netns', 'exec', NS_SRV];
  }
  // The older SHA-256 form of the access password is enough to switch LAN mode on; the first
  // login turns it into bcrypt, so later ones cost what the real owner's do.
  const hash = crypto.createHash('sha256').update(PASSWORD).digest('hex');
  prog = await startProgram({
    wrap,
    // Memory the program frees goes back to its allocator at once, so what is measured is what
    // it holds.
    env: { ASAN_OPTIONS: 'detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0' },
    prepare: (d) => {
      fs.writeFileSync(path.join(d, 'config.json'),
        JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: netns, accessPasswordHash: hash }));
    }
  });
});

test.after(async () => {
  if (prog) await prog.stop();
  if (made) netlab.removeLan(NS_SRV, NS_CLI);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Where attacks come from and where the owner's LAN device logs in from.
function side(lan) {
  return lan
    ? { ns: netns ? NS_CLI : null, host: SRV_IP, hostHeader: SRV_IP + ':' + prog.port, addrs: LAN_ADDRS, ownerFrom: OWNER_LAN }
    : { ns: netns ? NS_SRV : null, host: '127.0.0.1', hostHeader: '127.0.0.1:' + prog.port, addrs: LOOP_ADDRS, ownerFrom: OWNER_LOOP };
}
const LOGIN = (from) => ({ method: 'POST', path: '/api/login', from, body: JSON.stringify({ password: PASSWORD }) });
const OWNER_CALLS = () => [
  { method: 'GET', path: '/api/app', headers: { 'X-Token': prog.token } },
  { method: 'PUT', path: '/api/config', headers: { 'X-Token': prog.token }, body: '{"backupKeep": 7}' }
];

// One attack while the owner calls (and, when given, the LAN device logs in); returns what the
// attackers saw. With `firstWave`, the right password is also sent once right behind every
// address's first try: it waits for their checks, at what a check costs now (the middle one of
// three right logins just before the flood, shared by the cores the checks run on), but not for
// the waits after them, which held on the workers would add firstWave × FAIL_DELAY /
// LOGIN_WORKERS; it must be answered within three quarters of both together. The logins measured
// after every address has failed must then be no slower than that wave, or than the checks of as
// many as the workers take at once and its own.
async function attack(t, lan, kind, addrs, perAddr, checks) {
  const s = side(lan);
  const ownerCalls = OWNER_CALLS().concat(checks.page ? [{ method: 'GET', path: '/fonts/geist-latin-400-normal.woff2' }] : []);
  const owner0 = await netlab.ownerBound(runScript, netns ? NS_SRV : null, { host: '127.0.0.1', port: prog.port, calls: ownerCalls },
    { floor: OWNER_FLOOR, factor: PACE_FACTOR, fixed: OWNER_FIXED });
  const file = (what) => path.join(dir, 'attack-' + kind + '-' + lan + '.' + what);
  const readyFile = checks.ready ? file('ready') : undefined;
  const sentFile = checks.firstWave ? file('sent') : undefined;
  const stopFile = file('stop');
  let check = 0, waveBound = 0;
  if (checks.firstWave) {
    const cost = await runScript(s.ns, 'cost-' + kind, PROBE, { host: s.host, port: prog.port, ms: 0, bound: LOGIN_BOUND, calls: [1, 2, 3].map(() => LOGIN(s.ownerFrom)) });
    assert.deepEqual(cost.bad, [], 'the right logins before the flood');
    check = cost.times.sort((a, b) => a - b)[1] / Math.min(LOGIN_WORKERS, os.availableParallelism());
    waveBound = Math.round(0.75 * checks.firstWave * (FAIL_DELAY / LOGIN_WORKERS + check));
  }
  const flood = runScript(s.ns, 'attack-' + kind, ATTACK,
    { kind, host: s.host, port: prog.port, hostHeader: s.hostHeader, from: s.addrs.slice(0, addrs), perAddr, ms: 100000, cookie: checks.cookie, readyFile, sentFile, stopFile });
  const started = Date.now();
  let loginBound = checks.loginBound || LOGIN_BOUND, wave = null;
  if (sentFile) {
    await until(() => fs.existsSync(sentFile), 60000, 'every attacking address sending its first try');
    wave = await runScript(s.ns, 'wave-' + kind, PROBE, { host: s.host, port: prog.port, ms: 0, bound: waveBound, calls: [LOGIN(s.ownerFrom)] });
    // Once every address has failed, their tries wait behind the right one's: it is never slower
    // than behind the first wave. That it comes before theirs is told by the order of answers
    // (the wrong-password test), which a timing cannot tell on a busy machine: two pinned cores
    // shared with other loads took 2.8 s after a wave of 7.5 s, and 1.1 s after one of 0.6 s.
    loginBound = Math.min(loginBound, Math.max(wave.slowest, Math.round(2 * (LOGIN_WORKERS + 1) * check)));
  }
  if (readyFile) {
    await until(() => fs.existsSync(readyFile), 60000, 'an answer to every attacking address');
    t.diagnostic(`every attacking address had an answer after ${Date.now() - started} ms`);
  } else {
    await new Promise((r) => setTimeout(r, 3000));
  }
  const probes = [runScript(netns ? NS_SRV : null, 'owner-' + kind, PROBE,
    { host: '127.0.0.1', port: prog.port, ms: 9000, bound: owner0.bound, calls: ownerCalls })];
  if (checks.login) {
    probes.push(runScript(s.ns, 'login-' + kind, PROBE, { host: s.host, port: prog.port, ms: 9000, bound: loginBound, calls: [LOGIN(s.ownerFrom)] }));
  }
  const [owner, login] = await Promise.all(probes);
  fs.writeFileSync(stopFile, '');
  const seen = await flood;
  t.diagnostic(`figures: owner${checks.page ? ' and page files' : ''} slowest ${owner.slowest} ms over ${owner.calls} calls ` +
    `(${owner.bad.length} failed or over ${owner0.bound} ms${owner0.pace === null ? '' : `: ${PACE_FACTOR} × the slowest, ${owner0.pace} ms, before, at least ${OWNER_FLOOR}`})` +
    (wave ? `; the right password behind the first wave ${wave.slowest} ms (at most ${waveBound}: a check ${Math.round(check)} ms a core)` : '') +
    (login ? `; LAN login slowest ${login.slowest} ms over ${login.calls} tries (${login.bad.length} failed or over ${loginBound} ms${login.bad.length ? ', first: ' + login.bad[0] : ''})` : ''));
  if (wave) assert.deepEqual(wave.bad, [], `the right password behind the first wave: ${JSON.stringify(seen)}`);
  assert.ok(owner.calls >= 6, `the owner made ${owner.calls} calls`);
  assert.deepEqual(owner.bad, [], `the owner's calls during the flood (slowest ${owner.slowest} ms): ${JSON.stringify(seen)}`);
  if (login) {
    assert.ok(login.calls >= 3, `the LAN device tried ${login.calls} times`);
    assert.deepEqual(login.bad, [], `the LAN device's logins (slowest ${login.slowest} ms): ${JSON.stringify(seen)}`);
  }
  assert.equal(prog.child.exitCode, null);
  return seen;
}

// The program's resident memory in KiB.
function rssKiB() {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync('/proc/' + prog.child.pid + '/status', 'utf8'));
  return Number(m[1]);
}

// The largest of the page's files, as the program serves it.
function largestPageFile() {
  const ui = path.join(__dirname, '../../../src/web/ui');
  let best = { size: -1, rel: '' };
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const f = path.join(d, e.name);
      if (e.name.startsWith('.')) continue;
      if (e.isDirectory()) walk(f);
      else if (fs.statSync(f).size > best.size) best = { size: fs.statSync(f).size, rel: path.relative(ui, f) };
    }
  };
  walk(ui);
  return '/' + best.rel.split(path.sep).join('/');
}

// The page's largest file asked for by 1,000 connections from 50 addresses of the LAN (once on
// each, or 20 times at once) that never read the answers, short of a receive buffer's worth now
// and then: the program holds each connection, not a copy of the file, and the owner is answered
// meanwhile. The devices take the answers into
// receive buffers of 4 KiB and the program's side sends from buffers of 4 KiB, so that the
// system holds little of each, as when a flood of ten thousand has used up what it gives all
// connections. Read at the end, every answer comes whole: a program that copied the file per
// answer could keep copies for some fifty connections within its bound on what unread answers
// hold, and ended the others (944 of 1,000).
test(netns ? 'answers to the page\'s largest file that 1,000 connections of the LAN never read hold no copy of it'
  : 'answers that connections of the LAN never read (not run: needs root for network namespaces)',
{ skip: netns ? false : 'needs root for network namespaces', timeout: 240000 }, async (t) => {
  const s = side(true);
  const file = largestPageFile(), addrs = 50, perAddr = 20;
  const owner0 = await netlab.ownerBound(runScript, NS_SRV, { host: '127.0.0.1', port: prog.port, calls: OWNER_CALLS() },
    { floor: OWNER_FLOOR, factor: PACE_FACTOR, fixed: OWNER_FIXED });
  const rmem = netlab.sysctl(NS_CLI, 'net.ipv4.tcp_rmem', '4096 4096 4096');
  t.after(() => netlab.sysctl(NS_CLI, 'net.ipv4.tcp_rmem', rmem));
  // The program's side too: otherwise the system takes a whole answer of the file into the
  // connection's send buffer at once, and a copy made for it would be gone before it counted.
  const wmem = netlab.sysctl(NS_SRV, 'net.ipv4.tcp_wmem', '4096 4096 4096');
  t.after(() => netlab.sysctl(NS_SRV, 'net.ipv4.tcp_wmem', wmem));
  for (const depth of [1, 20]) {
    const tag = 'unread-' + depth;
    const readyFile = path.join(dir, tag + '.ready'), stopFile = path.join(dir, tag + '.stop');
    const before = rssKiB();
    const flood = runScript(s.ns, 'attack-' + tag, ATTACK, { kind: 'unread', file, depth, host: s.host, port: prog.port, hostHeader: s.hostHeader,
      from: s.addrs.slice(0, addrs), perAddr, ms: 150000, readyFile, stopFile });
    await until(() => fs.existsSync(readyFile), 90000, 'every answer begun');
    const grown = rssKiB() - before;
    const owner = await runScript(NS_SRV, 'owner-' + tag, PROBE, { host: '127.0.0.1', port: prog.port, ms: 3000, bound: owner0.bound, calls: OWNER_CALLS() });
    fs.writeFileSync(stopFile, '');
    const seen = await flood;
    t.diagnostic(`figures: ${depth} request(s) for ${file} on each of ${addrs * perAddr} connections grew the program by ${grown} KiB ` +
      `(then read: ${seen.whole} first answers whole, ${seen.cut} connections ended early); ` +
      `owner slowest ${owner.slowest} ms over ${owner.calls} calls`);
    assert.ok(grown < addrs * perAddr * 40, `the program grew by ${grown} KiB`);
    // What the program may hold of unread answers in all is far less than a copy of the file for
    // each (it ends the connections whose answers waited longest to stay within it): holding
    // none, it kept every connection, and every answer comes whole once read.
    assert.deepEqual([seen.whole, seen.cut], [addrs * perAddr, 0], 'first answers read whole, connections ended early');
    assert.deepEqual(owner.bad, [], `the owner's calls while the answers waited (slowest ${owner.slowest} ms)`);
  }
});

const sides = [['from this machine', false], [netns ? 'from the LAN' : 'from the LAN (not run: needs root for network namespaces)', true]];

for (const [where, lan] of sides) {
  const skip = lan && !netns ? 'needs root for network namespaces' : false;

  for (const addrs of lan ? [16, 64, 250] : [64]) {
    test(`${addrs} addresses holding slow login bodies keep no one from logging in, ${where}`, { skip, timeout: 120000 }, async (t) => {
      const seen = await attack(t, lan, 'slow-logins', Math.min(addrs, 252), addrs > 64 ? 2 : 4, { login: true });
      // The slow ones were cut or turned away, and nothing else came back.
      const other = Object.keys(seen.statuses).filter((st) => !['408', '503'].includes(st));
      assert.deepEqual(other, [], JSON.stringify(seen));
      assert.ok(seen.statuses['408'] > 0, JSON.stringify(seen));
    });
  }

  test(`200 addresses sending wrong passwords without pause hold up neither the page's files nor the right password, ${where}`, { skip, timeout: 300000 }, async (t) => {
    // The first tries of the flood's addresses are as new as the owner's device and wait in one
    // line with it: the right password sent behind them waits for their checks (seconds on two
    // busy cores), but not for the waits after them. Once each has failed, theirs come last.
    const seen = await attack(t, lan, 'wrong-logins', 200, 1,
      { login: true, page: true, ready: true, firstWave: 200 });
    assert.ok(seen.statuses['401'] > 0, JSON.stringify(seen));
    const other = Object.keys(seen.statuses).filter((st) => !['401', '429'].includes(st));
    assert.deepEqual(other, [], JSON.stringify(seen));

    // Once a device has failed, its tries wait behind those of devices that have not. Devices
    // that failed once, and may try again at once, each send a wrong password together, and the
    // right one comes behind them, while sixteen right passwords of other devices hold the four
    // login workers: theirs are answered after it. Were they in one line with it, the right one
    // would wait for the checks of the eight of them that may run at once, then answer after the
    // turned-away rest (a flood's steady tries are turned away too fast to show it).
    const s = side(lan);
    const spare = s.addrs.slice(200, 250);
    const held = spare.slice(0, 16), failed = spare.slice(16);
    const marked = await runScript(s.ns, 'mark', ORDER, { host: s.host, port: prog.port, logins: failed.map((from) => ({ from, password: 'wrong-pass' })) });
    assert.deepEqual(marked.statuses, { 401: failed.length });
    const order = await runScript(s.ns, 'order', ORDER, { host: s.host, port: prog.port,
      logins: held.map((from) => ({ from, password: PASSWORD })).concat(failed.map((from) => ({ from, password: 'wrong-pass' }))),
      last: { from: s.ownerFrom, password: PASSWORD } });
    t.diagnostic(`figures: the right password behind ${failed.length} devices that failed once came after ${order.before} of their answers: ${JSON.stringify(order.statuses)}`);
    assert.equal(order.lastStatus, '200');
    // A few of theirs may have found a worker free before the line formed.
    assert.ok(order.before < (failed.length - 8) / 2, `the right password was answered after ${order.before} of theirs: ${JSON.stringify(order)}`);
  });

  test(`one logged-in device dribbling uploads and settings cannot stall the owner, ${where}`, { skip, timeout: 120000 }, async (t) => {
    const s = side(lan);
    // Logged in from an address no earlier flood sent a wrong password from (those wait out a lockout).
    const login = await runScript(s.ns, 'session', PROBE, { host: s.host, port: prog.port, ms: 0, bound: LOGIN_BOUND, calls: [LOGIN(s.addrs[s.addrs.length - 1])] });
    assert.deepEqual(login.bad, []);
    assert.ok(login.cookie, 'a session cookie');
    // 40 uploads from one address and 12 settings bodies from four, all with the one session. Four
    // addresses' shares of the LAN callers' room leave none: the owner, were it one of them,
    // would wait until the bodies are cut (11 s and more; two addresses left it room).
    const uploads = runScript(s.ns, 'uploads', ATTACK,
      { kind: 'session-uploads', host: s.host, port: prog.port, hostHeader: s.hostHeader, from: [s.addrs[0]], perAddr: 40, ms: 20000, cookie: login.cookie });
    const seen = await attack(t, lan, 'session-configs', 4, 3, { cookie: login.cookie });
    await uploads;
    // The settings bodies did not come at a modest rate: they were cut.
    assert.ok(seen.statuses['408'] > 0, JSON.stringify(seen));
  });
}
