// The fake backend of the page tests (tests/e2e/ui/fake-backend.js) may only answer as the built
// program does: for the same requests, every key the fake sends exists in the program's answer
// with a value of the same kind, and the fake lists only routes the program has.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, freePort } = require('./lib.js');
const fake = require('../ui/fake-backend.js');

let prog, fk, aPort;
test.before(async () => {
  const port = aPort = await freePort();
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { port });
      fs.mkdirSync(path.join(dir, 'servers', 'A', 'world'));
      fs.writeFileSync(path.join(dir, 'servers', 'A', 'world', 'level.dat'), 'level');
      fs.writeFileSync(path.join(dir, 'servers', 'A', 'whitelist.json'), JSON.stringify([{ uuid: '069a79f4-44e9-4726-a5be-fca90e38aaf5', name: 'Steve' }]));
      fs.writeFileSync(path.join(dir, 'servers', 'A', 'ops.json'), JSON.stringify([{ uuid: '853c80ef-3c37-49fd-aa49-938b674adae6', name: 'Alex', level: 4, bypassesPlayerLimit: false }]));
    }
  });
  // a backup, so the list has an entry to compare
  assert.equal((await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '手动' } })).status, 200);
  await prog.api('/api/instances/A/policies', { method: 'PUT', body: { crashRestart: true, addSchedules: [{ type: 'restart', at: '04:00', args: '' }] } });
  fk = await new Promise((resolve) => fake.start({}, (srv, st, url) => resolve({ srv, st, url })));
});
test.after(async () => { if (fk) fk.srv.close(); if (prog) await prog.stop(); });

async function fakeGet(p, init) {
  init = init || {};
  const res = await fetch(fk.url + p, { method: init.method || 'GET', headers: { 'X-Token': fk.st.token, 'Content-Type': 'application/json' }, body: init.body ? JSON.stringify(init.body) : undefined });
  return { status: res.status, json: await res.json() };
}

function kind(v) { return v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v; }
// Differences of the fake's value from the program's: keys the program does not send, kinds that differ.
function diff(f, r, at, out) {
  if (f === null || r === null) return out; // a value the program may leave empty
  if (kind(f) !== kind(r)) { out.push(`${at}: fake ${kind(f)}, program ${kind(r)}`); return out; }
  if (kind(f) === 'array') { if (r.length) f.forEach((x, i) => diff(x, r[0], `${at}[${i}]`, out)); return out; }
  if (kind(f) === 'object') {
    for (const k of Object.keys(f)) {
      const opt = OPTIONAL[at.replace(/\[\d+\]/g, '[]')] || [];
      if (!(k in r)) { if (!opt.includes(k) && !opt.includes('*')) out.push(`${at}.${k}: the program has no such key`); continue; }
      diff(f[k], r[k], `${at}.${k}`, out);
    }
  }
  return out;
}
// Keys the program sends only when they apply (a failed start, a missing Java, an adopted folder…).
const OPTIONAL = {
  '/api/instances[]': ['lastStartError', 'startPortBusy', 'javaMissing', 'qvFiles', 'worldFrom'],
  '/api/ports/suggest': ['usedBy', 'fromBusy', 'fromProcess'],
  '/api/ports/{}': ['instances'],
  '/api/ports/{}.tcp': ['owners', 'note'],
  '/api/tasks[]': ['error', 'result', 'cancelled', 'kind'],
  // the stored settings hold only what was set
  '/api/app.config': ['*'],
  'PUT /api/config': ['*']
};

test('the fake answers in the shapes of the built program', async () => {
  const pairs = [
    ['/api/app', '/api/app'], ['/api/cores', '/api/cores'], ['/api/bg', '/api/bg'], ['/api/instances', '/api/instances'],
    ['/api/javas', '/api/javas'], ['/api/ports/suggest', '/api/ports/suggest'], ['/api/ports/25565', '/api/ports/' + aPort, '/api/ports/{}'],
    ['/api/instances/生存服/players', '/api/instances/A/players', 'players'], ['/api/instances/生存服/properties', '/api/instances/A/properties', 'properties'],
    ['/api/instances/生存服/backups', '/api/instances/A/backups', 'backups'], ['/api/instances/生存服/policies', '/api/instances/A/policies', 'policies']
  ];
  const bad = [];
  for (const [fp, rp, name] of pairs) {
    const f = await fakeGet(fp), r = await prog.api(rp);
    assert.equal(r.status, 200, rp + ' ' + JSON.stringify(r.json));
    assert.equal(f.status, 200, fp);
    diff(f.json.data, r.json.data, name || fp, bad);
  }
  const fc = await fakeGet('/api/config', { method: 'PUT', body: { webhookUrl: '' } });
  const rc = await prog.api('/api/config', { method: 'PUT', body: { webhookUrl: '' } });
  diff(fc.json.data, rc.json.data, 'PUT /api/config', bad);
  assert.deepEqual(bad, []);
});

test('the fake lists only routes the program has', async () => {
  const real = (await prog.api('/api/routes')).json.data;
  const listed = (await fakeGet('/api/routes')).json.data;
  assert.deepEqual(listed.filter((r) => !real.includes(r)), []);
});
