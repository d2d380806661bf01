// One port, one server: a start takes its game port when it is asked, so a second server on that
// port is refused at once, in the words of a port another server of the person holds, whether
// the second start comes 0.3 s later (before the first JVM has bound the port) or at the same
// moment; the port is free again once its server has stopped or its start failed. Against the
// built program with the fake server's real JVM.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, freePort, fakeServerJar, until } = require('./lib.js');

const skip = fakeServerJar() ? false : 'the fake server jar is not built';
let prog, port;
test.before(async () => {
  if (skip) return;
  port = await freePort();
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      for (const name of ['A', 'B', 'C']) prepareServer(dir, name, { port });
      // one whose start fails before its JVM runs: its Java is not there
      prepareServer(dir, 'D', { port, javaPath: path.join(dir, 'no-such-java', 'bin', 'java') });
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

const start = (name) => prog.api('/api/instances/' + name + '/start', { method: 'POST' });
const status = async (name) => (await prog.instances()).find((i) => i.name === name).status;
async function stopped(name) {
  const r = await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  await until(async () => (await status(name)) === 'stopped', 60000, name + ' stopped');
}
// Refused as a port held by another server of the person is: the sentence, and the busy port the
// page shows in its box.
async function refusedFor(name, r, owner) {
  assert.equal(r.status, 400, JSON.stringify(r.json));
  assert.equal(r.json.error, `端口 ${port} 被你的服务器「${owner}」占着，先停掉它，或者给这台换个端口`, JSON.stringify(r.json));
  const listed = (await prog.instances()).find((i) => i.name === name);
  assert.equal(listed.startPortBusy.port, port, JSON.stringify(listed));
  assert.equal(listed.startPortBusy.owner, owner, JSON.stringify(listed));
}

test('a second start on a port a start has taken is refused at once, 0.3 s later or at the same moment', { skip, timeout: 240000 }, async () => {
  // 0.3 s apart: the first JVM has not bound the port yet.
  const a = await start('A');
  assert.equal(a.status, 200, JSON.stringify(a.json));
  await new Promise((r) => setTimeout(r, 300));
  await refusedFor('B', await start('B'), 'A');
  await until(async () => (await status('A')) === 'running', 60000, 'A running');
  assert.equal(await status('B'), 'stopped');
  await stopped('A');

  // At the same moment: the one the program took first starts, the other is refused naming it.
  const [b, c] = await Promise.all([start('B'), start('C')]);
  const [won, lost] = b.status === 200 ? [['B', b], ['C', c]] : [['C', c], ['B', b]];
  assert.equal(won[1].status, 200, JSON.stringify({ b: b.json, c: c.json }));
  await refusedFor(lost[0], lost[1], won[0]);
  await until(async () => (await status(won[0])) === 'running', 60000, won[0] + ' running');
  assert.equal(await status(lost[0]), 'stopped');

  // Stopped, its server gives the port back.
  await stopped(won[0]);
  const again = await start(lost[0]);
  assert.equal(again.status, 200, JSON.stringify(again.json));
  await until(async () => (await status(lost[0])) === 'running', 60000, lost[0] + ' running');
  await stopped(lost[0]);
});

test('a start that fails gives its port back', { skip, timeout: 120000 }, async () => {
  const d = await start('D');
  assert.notEqual(d.status, 200, JSON.stringify(d.json));
  assert.match(d.json.error, /找不到这台服务器用的 Java/);
  const a = await start('A');
  assert.equal(a.status, 200, JSON.stringify(a.json));
  await refusedFor('D', await start('D'), 'A');
  await until(async () => (await status('A')) === 'running', 60000, 'A running');
  await stopped('A');
});
