// Floods from callers without the run token or a session, from this machine and from a device of
// the LAN (a network namespace joined to the program's by a veth pair): page requests with bodies
// that dribble, MCP requests (MCP switched on, a local Host) without the bearer token or with a
// wrong one, login bodies that never end, and connections that keep asking for the page's files
// at the connection cap. Throughout each, the owner's GET /api/app and PUT /api/config are
// answered (within a bound that tells a stall of many seconds from a busy machine; the tight
// figures are for the benchmarks), and afterwards the program and a running game server are
// alive.
//
// The program runs in a namespace of its own with 256 open files (so the cap is reached with a
// few hundred connections); the owner's calls are made on that namespace's loopback. The LAN
// cases need root (for `ip netns`), as CI has; without it they are reported under a name that
// says so, and the loopback cases run with the program in the machine's own network.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const netlab = require('./netlab.js');
const { startProgram, prepareServer, fakeServerJar, tempDir, until, pacedBound } = require('./lib.js');

const NS_SRV = 'qvf' + process.pid + 's', NS_CLI = 'qvf' + process.pid + 'c';
const NET = '10.79.' + (process.pid % 250) + '.';
const SRV_IP = NET + '1';
// The LAN device has several addresses, so its connections can reach the program's total cap
// past the cap of 48 per address.
const CLI_IPS = [2, 3, 4, 5, 6, 7, 8, 9].map((n) => NET + n);
const PASSWORD = 'flood-s3cret';

const netns = netlab.canNetns();

const jarMissing = fakeServerJar() ? false : 'the fake server jar is not built';
let prog, made = false, dir;

const runScript = (...a) => netlab.runScript(dir, ...a);

// The attacker: keeps `conns` connections doing `kind` for `ms`, each opened again when the
// program closes it; prints how many answers of each status came back, and how long after
// its request the program closed a connection at the latest.
const ATTACK = `
const net = require('node:net');
const { kind, host, port, hostHeader, conns, ms, from } = JSON.parse(process.argv[2]);
const end = Date.now() + ms;
const statuses = {};
let opened = 0, slowestClose = 0;
function one(i) {
  if (Date.now() > end) return;
  opened++;
  const s = net.connect({ host, port, localAddress: from ? from[i % from.length] : undefined });
  let got = '', timers = [], sentAt = 0, counted = false;
  const count = () => {
    if (counted || got.length < 12) return;
    counted = true;
    const st = got.slice(9, 12);
    statuses[st] = (statuses[st] || 0) + 1;
  };
  s.on('data', (b) => { got += b.toString('latin1'); count(); if (got.length > 4096) got = got.slice(0, 4096); });
  s.on('error', () => {});
  s.on('close', () => {
    count();
    if (sentAt) slowestClose = Math.max(slowestClose, Date.now() - sentAt);
    for (const t of timers) clearInterval(t);
    // Closed connections come back at once; those closed at the cap after a short rest, as a
    // client does that opens again what was closed (at once it would be a flood of connects,
    // which costs the machine whatever the program does).
    setTimeout(() => one(i), kind === 'page-conns' ? 250 : 20);
  });
  s.on('connect', () => {
    const write = (t) => { if (!s.destroyed) s.write(t); };
    const head = (m, p, extra) => m + ' ' + p + ' HTTP/1.1\\r\\nHost: ' + hostHeader + '\\r\\n' + (extra || '') + '\\r\\n';
    sentAt = Date.now();
    if (kind === 'page-bodies') {
      // The page, a font, a background image and MCP: bodies declared and then dribbled.
      const which = i % 4;
      if (which === 0) write(head('GET', '/', 'Content-Length: 8388608\\r\\n'));
      if (which === 1) write(head('GET', '/fonts/x.woff2', 'Transfer-Encoding: chunked\\r\\n'));
      if (which === 2) write(head('GET', '/bg/x.png', 'Content-Length: 8388608\\r\\n'));
      // MCP is switched on and the Host is the program's own: only the bearer check refuses
      // these, without one or with a wrong one.
      if (which === 3) write('POST /mcp HTTP/1.1\\r\\nHost: 127.0.0.1:' + port + '\\r\\nContent-Type: application/json\\r\\n' + (i % 8 === 3 ? 'Authorization: Bearer wrong-bearer-token\\r\\n' : '') + 'Content-Length: 8388608\\r\\n\\r\\n');
      timers.push(setInterval(() => write(which === 1 ? '1\\r\\nx\\r\\n' : 'x'), 1000));
    } else if (kind === 'logins') {
      // Login bodies that never end: chunked and growing, or declared and dribbled. The growing
      // one is past the size limit (4 KiB) with its first write, however busy the machine.
      if (i % 2 === 0) {
        const piece = '40\\r\\n' + ' '.repeat(64) + '\\r\\n';
        write(head('POST', '/api/login', 'Content-Type: application/json\\r\\nTransfer-Encoding: chunked\\r\\n') + '1\\r\\n{\\r\\n' + piece.repeat(64));
        timers.push(setInterval(() => write(piece), 50));
      } else {
        write(head('POST', '/api/login', 'Content-Type: application/json\\r\\nContent-Length: 4000\\r\\n') + '{');
        timers.push(setInterval(() => write(' '), 500));
      }
    } else if (kind === 'page-conns') {
      // The page's files, asked for again and again on connections kept open.
      write(head('GET', '/'));
      timers.push(setInterval(() => write(head('GET', '/fonts/missing-' + i + '.woff2')), 4000));
    }
  });
}
for (let i = 0; i < conns; i++) setTimeout(() => one(i), Math.floor(i / 50) * 10);
setTimeout(() => { process.stdout.write(JSON.stringify({ statuses, opened, slowestClose })); process.exit(0); }, ms + 200);
`;

test.before(async () => {
  dir = tempDir('flood');
  let wrap = ['prlimit', '--nofile=256'];
  if (netns) {
    netlab.makeLan(NS_SRV, NS_CLI, SRV_IP, CLI_IPS);
    made = true;
    wrap = ['ip', 'netns', 'exec', NS_SRV].concat(wrap);
  }
  if (jarMissing) return;
  // The older SHA-256 form of the access password is enough to switch LAN mode on.
  const hash = crypto.createHash('sha256').update(PASSWORD).digest('hex');
  prog = await startProgram({
    wrap,
    prepare: (d) => {
      fs.writeFileSync(path.join(d, 'config.json'),
        JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: netns, accessPasswordHash: hash }));
      prepareServer(d, 'A');
    }
  });
  assert.equal((await ownerApi('/api/instances/A/start', 'POST')).status, 200);
  assert.equal((await ownerApi('/api/mcp', 'PUT', '{"enabled": true}')).status, 200);
  await until(async () => (await ownerApi('/api/instances')).json.data.find((i) => i.name === 'A').status === 'running', 90000, 'server A running');
});

test.after(async () => {
  if (prog) await prog.stop();
  if (made) netlab.removeLan(NS_SRV, NS_CLI);
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// A call with the token on the program's own loopback, for set-up and checks.
async function ownerApi(p, method, body) {
  const script = `const [u, i] = JSON.parse(process.argv[2]); fetch(u, i).then(async (r) => process.stdout.write(JSON.stringify({ status: r.status, text: await r.text() })), (e) => process.stdout.write(JSON.stringify({ status: 0, text: String(e) })));`;
  const r = await runScript(netns ? NS_SRV : null, 'api', script,
    ['http://127.0.0.1:' + prog.port + p, { method: method || 'GET', headers: { 'X-Token': prog.token, 'Content-Type': 'application/json' }, body: body || (method === 'POST' ? '{}' : undefined) }]);
  let json = null;
  try { json = JSON.parse(r.text); } catch (e) { /* not JSON */ }
  return { status: r.status, json };
}

// One flood while the owner calls; returns what the attacker saw. The owner's bound is its own
// slowest call just before the flood times 15, at least 3 s: a busy machine stretches it, and a
// stall of many seconds (the owner held with the other callers took 4.6 s and more) still goes
// past it. Every call is answered rightly; one may pass the bound, when the machine's other work
// took the program's cores for a moment (seen once: 3.4 s among 36 calls), while an owner held
// with the flood is held at each call: two late, and few calls in all.
async function flood(t, kind, lan, conns) {
  const ms = 14000;
  const target = lan
    ? { host: SRV_IP, hostHeader: SRV_IP + ':' + prog.port, from: CLI_IPS }
    : { host: '127.0.0.1', hostHeader: '127.0.0.1:' + prog.port };
  const calls = [{ method: 'GET', path: '/api/app', headers: { 'X-Token': prog.token } },
    { method: 'PUT', path: '/api/config', headers: { 'X-Token': prog.token }, body: '{"backupKeep": 7}' }];
  const { bound, pace } = await netlab.ownerBound(runScript, netns ? NS_SRV : null,
    { host: '127.0.0.1', port: prog.port, calls }, { floor: 3000, factor: 15 });
  const attack = runScript(lan ? NS_CLI : (netns ? NS_SRV : null), 'attack-' + kind, ATTACK,
    Object.assign({ kind, port: prog.port, conns, ms }, target));
  // The owner starts once the flood is under way and stops before it ends.
  await new Promise((r) => setTimeout(r, 2000));
  const owner = await runScript(netns ? NS_SRV : null, 'owner-' + kind, netlab.PROBE, {
    host: '127.0.0.1', port: prog.port, ms: 10000, bound, calls
  });
  const seen = await attack;
  t.diagnostic(`figures: owner slowest ${owner.slowest} ms over ${owner.calls} calls (at most ${bound} ms: the slowest before was ${pace} ms)`);
  assert.ok(owner.calls >= 10, `the owner made ${owner.calls} calls`);
  assert.deepEqual(owner.wrong, [], `the owner's calls during the flood (slowest ${owner.slowest} ms)`);
  assert.ok(owner.bad.length <= 1, `the owner's calls during the flood: ${JSON.stringify(owner.bad)}`);
  // Alive afterwards: the program answers and the game server still runs.
  assert.equal(prog.child.exitCode, null);
  const list = await ownerApi('/api/instances');
  assert.equal(list.status, 200);
  assert.equal(list.json.data.find((i) => i.name === 'A').status, 'running');
  return seen;
}

const sources = [['from this machine', false], [netns ? 'from a LAN device' : 'from a LAN device (not run: needs root for network namespaces)', true]];

for (const [where, lan] of sources) {
  const skip = jarMissing || (lan && !netns ? 'needs root for network namespaces' : false);

  test(`page, font, image and MCP requests with dribbled bodies are refused from their headers, ${where}`, { skip, timeout: 120000 }, async (t) => {
    const seen = await flood(t, 'page-bodies', lan, 24);
    // 400 for the page's files, 401/403 for MCP; nothing of any body waited for.
    const other = Object.keys(seen.statuses).filter((s) => !['400', '401', '403'].includes(s));
    assert.deepEqual(other, [], JSON.stringify(seen));
    assert.ok(seen.statuses['400'] > 0, JSON.stringify(seen));
    // Closed at once; cores others keep busy stretch that, the machine's pace says how far.
    const bound = await pacedBound(4000, 150);
    assert.ok(seen.slowestClose < bound, `a connection stayed ${seen.slowestClose} ms (bound ${bound} ms): ${JSON.stringify(seen)}`);
  });

  test(`login bodies that never end are cut within 5 s and hold no worker, ${where}`, { skip, timeout: 120000 }, async (t) => {
    const seen = await flood(t, 'logins', lan, 40);
    const other = Object.keys(seen.statuses).filter((s) => !['408', '413', '503'].includes(s));
    assert.deepEqual(other, [], JSON.stringify(seen));
    assert.ok(seen.statuses['413'] > 0 && seen.statuses['408'] > 0, JSON.stringify(seen));
    // The 5 s deadline and what the machine's pace adds to it.
    const bound = 5000 + await pacedBound(2000, 75);
    assert.ok(seen.slowestClose < bound, `a login stayed ${seen.slowestClose} ms (bound ${bound} ms): ${JSON.stringify(seen)}`);
  });

  test(`connections that only ask for the page's files make room at the cap, ${where}`, { skip, timeout: 120000 }, async (t) => {
    // 200 connections against a cap of 128 (256 open files): the count that shut the owner out.
    const seen = await flood(t, 'page-conns', lan, 200);
    // Far more were opened than fit under the cap: the program closed the oldest to make room.
    assert.ok(seen.opened > 400, JSON.stringify(seen));
  });
}
