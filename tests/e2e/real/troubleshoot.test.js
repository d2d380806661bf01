// The troubleshooting routes of the built program over HTTP, with the fake server in the real JVM:
// restart, the Java switch, the port suggestion and check.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, freePort, until } = require('./lib.js');


let prog, portA;
test.before(async () => {
  portA = await freePort();
  prog = await startProgram({
    prepare: (dataDir) => {
      prepareServer(dataDir, 'alpha', { port: portA });
      prepareServer(dataDir, 'beta', { port: portA + 1 < 65535 ? portA + 1 : portA - 1 });
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

async function status(name) {
  const r = await prog.api('/api/instances');
  const row = r.json.data.find((x) => x.name === name);
  return row && row.status;
}

test('port routes: malformed ports are refused at once, suggestions and checks reach the catalog', async () => {
  for (const p of ['/api/ports/abc', '/api/ports/1.5', '/api/ports/suggest?from=x']) {
    const r = await prog.api(p);
    assert.equal(r.status, 400, p);
    assert.deepEqual(r.json, { ok: false, error: '端口不对' }, p);
  }
  // out of range parses, and the operation's own check refuses it
  assert.equal((await prog.api('/api/ports/70000')).status, 400);

  const sug = await prog.api('/api/ports/suggest');
  assert.equal(sug.status, 200, JSON.stringify(sug.json));
  assert.equal(sug.json.data.from, 25565);
  assert.ok(sug.json.data.used.some((u) => u.instance === 'alpha' && u.port === portA));

  const from = await prog.api('/api/ports/suggest?from=' + portA + '&except=beta');
  assert.equal(from.json.data.usedBy, 'alpha');
  assert.notEqual(from.json.data.port, portA);
  const exceptAlpha = await prog.api('/api/ports/suggest?from=' + portA + '&except=alpha');
  assert.equal(exceptAlpha.json.data.usedBy, undefined);

  const chk = await prog.api('/api/ports/+' + portA + '?proto=tcp');
  assert.equal(chk.status, 200, JSON.stringify(chk.json));
  assert.equal(chk.json.data.port, portA);
  assert.ok(chk.json.data.tcp);
  assert.equal(chk.json.data.udp, undefined);
  assert.deepEqual(chk.json.data.instances, [{ instance: 'alpha', status: 'stopped' }]);
});

test('the Java route acts on the server of the path whatever the body names', async () => {
  const scan = await prog.api('/api/javas/scan', { method: 'POST' });
  assert.equal(scan.status, 200, JSON.stringify(scan.json));
  const list = scan.json.data;
  assert.ok(list.length, 'no Java found on this machine');
  const java = list[0];
  const major = java.major;
  const before = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'beta', 'instance.json'), 'utf8'));
  const r = await prog.api('/api/instances/alpha/java', { method: 'PUT', body: { inst: 'beta', major, path: java.path } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.data.java, java.path);
  const alpha = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'alpha', 'instance.json'), 'utf8'));
  assert.equal(alpha.javaMajor, major);
  assert.equal(alpha.javaPath, java.path);
  const after = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'beta', 'instance.json'), 'utf8'));
  assert.deepEqual(after, before);

  // no body at all: the end-of-input text, after the caller check
  const res = await fetch(prog.base + '/api/instances/alpha/java', { method: 'PUT', headers: { 'X-Token': prog.token } });
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error, 'EOF');
});

test('restart stops and starts a running server', async () => {
  const notRunning = await prog.api('/api/instances/alpha/restart', { method: 'POST' });
  assert.equal(notRunning.status, 400, JSON.stringify(notRunning.json));

  assert.equal((await prog.api('/api/instances/alpha/start', { method: 'POST' })).status, 200);
  await until(async () => (await status('alpha')) === 'running', 60000, 'alpha running');
  const r = await prog.api('/api/instances/alpha/restart', { method: 'POST' });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  await until(async () => (await status('alpha')) === 'running', 60000, 'alpha running again');
  const log = fs.readFileSync(path.join(prog.dataDir, 'servers', 'alpha', 'logs', 'latest.log'), 'utf8');
  assert.match(log, /Done \(/);
  // two starts in the kept console lines
  const tail = await until(async () => {
    const starts = await consoleStarts('alpha');
    return starts >= 2 ? starts : null;
  }, 30000, 'two start lines');
  assert.ok(tail >= 2);
  assert.equal((await prog.api('/api/instances/alpha/stop', { method: 'POST' })).status, 200);
  await until(async () => (await status('alpha')) === 'stopped', 60000, 'alpha stopped');
});

// Counts the start lines in the console stream's backlog.
async function consoleStarts(name) {
  const ctl = new AbortController();
  const res = await fetch(prog.base + '/api/instances/' + name + '/console?token=' + prog.token, { headers: { 'X-Token': prog.token }, signal: ctl.signal });
  const reader = res.body.getReader();
  let text = '';
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    const t = setTimeout(() => ctl.abort(), 1500);
    let chunk;
    try { chunk = await reader.read(); } catch (e) { break; } finally { clearTimeout(t); }
    if (chunk.done) break;
    text += Buffer.from(chunk.value).toString();
    if (/Done \(/.test(text.split('[Quarvane] 启动:').slice(2).join(''))) break;
  }
  ctl.abort();
  return text.split('[Quarvane] 启动:').length - 1;
}
