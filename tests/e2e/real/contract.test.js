// One contract between the page and the built program: every API call in the page's scripts has a
// route in the program's route table, except the calls of an optional part that is switched off
// (its routes are not all there, so the page shows none of its entry points).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const lib = require('./lib.js');
const { UI, pageCalls, answers } = require('./page-calls.js');
const core = require('../../../src/web/ui/app.js');

let prog, routes;
test.before(async () => {
  prog = await lib.startProgram();
  const r = await prog.api('/api/routes');
  assert.equal(r.status, 200);
  routes = r.json.data;
});
test.after(async () => { if (prog) await prog.stop(); });

test('every call of the page has a route in the built program', () => {
  assert.ok(routes.includes('GET /api/instances') && routes.includes('POST /api/instances/{name}/start'), routes.join(', '));
  const optional = Object.entries(core.FEATURE_ROUTES);
  const calls = pageCalls();
  assert.ok(calls.length > 50, 'found only ' + calls.length + ' calls');
  const bad = [];
  for (const c of calls) {
    if (!c.method || !c.path) { bad.push(c.file + ':' + c.line + ' cannot tell which route this calls: ' + c.raw); continue; }
    if (routes.some((r) => answers(r, c.method, c.path))) continue;
    const off = optional.find(([name, rs]) => !core.featureOn(routes, name) && rs.some((r) => answers(r, c.method, c.path)));
    if (off) continue;
    bad.push(c.file + ':' + c.line + ' ' + c.method + ' ' + c.path);
  }
  assert.deepEqual(bad, [], 'calls without a route:\n' + bad.join('\n'));
});

test('an optional part is on only when the program has every route it names', () => {
  // What the page believes matches what the program answers: a listed route is served and an
  // operation route left out is not.
  for (const [name, rs] of Object.entries(core.FEATURE_ROUTES)) {
    const have = rs.filter((r) => routes.includes(r));
    assert.equal(core.featureOn(routes, name), have.length === rs.length, name);
  }
  assert.equal(core.featureOn(routes, 'no-such-part'), false);
});

test('the program answers the routes it lists and not the operation routes it leaves out', async () => {
  // A route listed for a missing operation would be a dead end; a listed GET route answers
  // with something other than "no such route".
  const r = await prog.api('/api/tunnels');
  assert.equal(routes.includes('GET /api/tunnels'), r.status !== 404, JSON.stringify(r.json));
  for (const p of ['/api/app', '/api/instances', '/api/tasks', '/api/javas', '/api/cores', '/api/ops/log']) {
    assert.ok(routes.includes('GET ' + p), p);
    assert.equal((await prog.api(p)).status, 200, p);
  }
});

test('the page requests no file it does not have', () => {
  const html = fs.readFileSync(path.join(UI, 'index.html'), 'utf8');
  const refs = [...html.matchAll(/(?:src|href)="([^"#:]+)"/g)].map((m) => m[1]);
  assert.ok(refs.includes('app.js'));
  const missing = refs.filter((f) => !fs.existsSync(path.join(UI, f)));
  assert.deepEqual(missing, []);
});
