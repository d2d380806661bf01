// The mod cart through the built program: the cart routes against the Modrinth fake (on its real
// host names), jars uploaded from the computer, the dependency check, the installation task into
// a fake-server folder, the offline check of installed mods, a damaged cart.json, and an upload
// cut off halfway.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const zlib = require('node:zlib');
const crypto = require('node:crypto');
const { startProgram, prepareServer, until, startFakes, tempDir, zip } = require('./lib.js');

function fabricJar(id, version, depends) {
  return zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id, version, name: id + ' mod', depends: depends || {} }) });
}
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');

function fabricServer(dir, name) {
  const d = prepareServer(dir, name);
  const inst = JSON.parse(fs.readFileSync(path.join(d, 'instance.json')));
  inst.core = 'fabric';
  fs.writeFileSync(path.join(d, 'instance.json'), JSON.stringify(inst, null, 2));
  return d;
}

let fakes, prog, dirA, spillDir;
const env = () => ({ QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: '' });
test.before(async () => {
  fakes = await startFakes();
  // the program's temporary folder, where large uploads spill
  spillDir = tempDir('spill');
  prog = await startProgram({
    env: Object.assign(env(), { TMPDIR: spillDir }),
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = fabricServer(dir, 'A');
      fabricServer(dir, 'B');
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  if (spillDir) fs.rmSync(spillDir, { recursive: true, force: true });
});

// A jar uploaded to a server's cart as the page sends it.
const upload = (inst, name, bytes) => prog.upload('/api/modcart/local', { inst }, [['file', bytes, name]]);
async function finished(taskId) {
  return prog.taskEnded(taskId, 120000, 'task ' + taskId);
}

test('cart routes: add, list, remove, clear, and search against Modrinth', async () => {
  let r = await prog.api('/api/modcart', { method: 'POST', body: { inst: 'B', projectIds: ['lithium', 'CARP0001', 'nope'] } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.deepEqual(r.json.data.items.map((i) => i.projectId), ['LITH0001', 'CARP0001']);
  assert.deepEqual(r.json.data.skipped, [{ projectId: 'nope', reason: 'Modrinth 上找不到这个项目' }]);
  r = await prog.api('/api/modcart', { method: 'POST', body: { cart: 'toolbox', projectIds: ['LITH0001'] } });
  assert.equal(r.status, 200);
  const doc = fs.readFileSync(path.join(prog.dataDir, 'data', 'modcart', 'cart.json'), 'utf8');
  assert.ok(doc.includes('"\\u003ctoolbox\\u003e"'), doc);
  r = await prog.api('/api/modcart', { method: 'POST', body: { inst: '<toolbox>', projectIds: ['LITH0001'] } });
  assert.equal(r.status, 404);
  r = await prog.api('/api/modcart/remove', { method: 'POST', body: { inst: 'B', projectId: 'lithium' } });
  assert.deepEqual(r.json.data.items.map((i) => i.projectId), ['CARP0001']);
  r = await prog.api('/api/modcart?inst=B');
  assert.equal(r.json.data.count, 1);
  assert.equal(r.json.data.total, 1);
  r = await prog.api('/api/modcart/clear', { method: 'POST', body: { cart: 'toolbox' } });
  assert.deepEqual(r.json.data.items, []);

  const s = await prog.api('/api/modcart/search?inst=B&q=&offset=39');
  assert.equal(s.status, 200, JSON.stringify(s.json));
  assert.equal(s.json.data.type, 'mod');
  assert.equal(s.json.data.offset, 20);
  const hits = await prog.api('/api/modcart/search?inst=B&category=utility');
  assert.deepEqual(hits.json.data.hits.map((h) => h.title).slice(0, 3), ['Fabric API', 'Carpet', 'Lithium']);
  const bad = await prog.api('/api/modcart/search?inst=B&category=economy');
  assert.equal(bad.status, 400);
  assert.match(bad.json.error, /^模组没有「economy」这个类别，能用的有：optimization、utility/);
  const off = await prog.api('/api/modcart/search?inst=B&offset=abc');
  assert.equal(off.status, 400);
  assert.equal(off.json.error, '参数 offset 应为整数');
});

test('uploads: a jar is staged by its hash; bad files and names are refused; the upload folder is left empty', async () => {
  const jar = fabricJar('needy', '1.0', { x: '>=1.2 <2' });
  let r = await upload('A', 'needy.jar', jar);
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.data.added.sha1, sha1(jar));
  assert.equal(r.json.data.duplicate, false);
  assert.equal(r.json.data.local[0].title, 'needy mod');
  const bucket = 'i-' + crypto.createHash('sha256').update('A').digest('hex').slice(0, 24);
  assert.ok(fs.existsSync(path.join(prog.dataDir, 'data', 'modcart', 'local', bucket, sha1(jar) + '.jar')));
  r = await upload('A', 'needy.jar', jar);
  assert.equal(r.json.data.duplicate, true);
  r = await upload('A', 'notzip.jar', Buffer.from('hello'));
  assert.equal(r.status, 400);
  assert.match(r.json.error, /打不开/);
  for (const [name, want] of [['PROGRA~1.jar', /这种名字/], ['con.jar', /不能用的字符/], ['a\u200bb.jar', /看不见的特殊字符/], ['x'.repeat(197) + '.jar', /太长/]]) {
    r = await upload('A', name, jar);
    assert.equal(r.status, 400, name);
    assert.match(r.json.error, want, name);
  }
  // Declared larger than 256 MiB: refused before the body is read.
  const status = await new Promise((resolve, reject) => {
    const u = new URL(prog.base);
    const req = http.request({ host: u.hostname, port: u.port, path: '/api/modcart/local', method: 'POST',
      headers: { 'X-Token': prog.token, 'Content-Type': 'multipart/form-data; boundary=XyZ', 'Content-Length': 268435456 + 2 * 1048576 } },
    (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.write('--XyZ\r\n');
  });
  assert.equal(status, 413);
  assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'cache', 'modcart-upload')), []);
});

test('an upload cut off halfway leaves no file behind and the cart as it was', async () => {
  const before = (await prog.api('/api/modcart?inst=B')).json.data;
  const spills = () => fs.readdirSync(spillDir).filter((n) => n.startsWith('quarvane-upload-'));
  const u = new URL(prog.base);
  const req = http.request({ host: u.hostname, port: u.port, path: '/api/modcart/local', method: 'POST',
    headers: { 'X-Token': prog.token, 'Content-Type': 'multipart/form-data; boundary=XyZ', 'Content-Length': 128 * 1048576 } });
  req.on('error', () => {});
  req.on('response', (res) => res.resume());
  req.write('--XyZ\r\nContent-Disposition: form-data; name="inst"\r\n\r\nB\r\n--XyZ\r\n' +
    'Content-Disposition: form-data; name="file"; filename="cut.jar"\r\nContent-Type: application/java-archive\r\n\r\n');
  // More than the part kept in memory, so the program has a spill file open when the sender goes.
  const chunk = Buffer.alloc(1048576, 7);
  for (let sent = 0; sent < 80 && spills().length === 0; sent++) {
    if (!req.write(chunk)) await new Promise((r) => req.once('drain', r));
  }
  await until(() => spills().length > 0, 30000, 'a spill file of the upload');
  req.destroy();
  await until(() => spills().length === 0, 30000, 'the spill file removed');
  const upDir = path.join(prog.dataDir, 'cache', 'modcart-upload');
  assert.ok(!fs.existsSync(upDir) || fs.readdirSync(upDir).length === 0);
  const after = (await prog.api('/api/modcart?inst=B')).json.data;
  assert.deepEqual(after.local, before.local);
  assert.equal(after.total, before.total);
});

test('dependency check and installation into a server: failed downloads keep the cart, taken names are never overwritten', async () => {
  let r = await prog.api('/api/modcart', { method: 'POST', body: { inst: 'A', projectIds: ['CARP0001', 'LITH0001', 'BADS0001'] } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const deps = await prog.api('/api/modcart/deps?inst=A');
  assert.equal(deps.status, 200, JSON.stringify(deps.json));
  assert.deepEqual(deps.json.data.files.map((f) => f.projectId), ['CARP0001', 'LITH0001', 'BADS0001', 'FAPI0001']);
  assert.equal(deps.json.data.files[3].dependencyOf, 'Carpet');
  assert.equal(deps.json.data.local.length, 1);
  // A same-named jar of other content is already in the server.
  fs.mkdirSync(path.join(dirA, 'mods'), { recursive: true });
  fs.writeFileSync(path.join(dirA, 'mods', 'needy.jar'), 'mine');
  const expect = ['CARP0001', 'LITH0001', 'BADS0001'];
  const expectLocal = [deps.json.data.local[0].sha1];
  r = await prog.api('/api/instances/A/modcart/install', { method: 'POST', body: { withDeps: true, expect: ['CARP0001'], expectLocal } });
  assert.equal(r.status, 409);
  r = await prog.api('/api/instances/A/modcart/install', { method: 'POST', body: { withDeps: true, expect, expectLocal } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const second = await prog.api('/api/instances/A/modcart/install', { method: 'POST', body: { withDeps: true, expect, expectLocal } });
  assert.equal(second.status, 409);
  assert.equal(second.json.error, '正在给「A」装模组，等这一批装完再装');
  const t = await finished(r.json.data.taskId);
  assert.ok(!t.error, t.error);
  const kinds = (t.warnings || []).map((w) => w.kind);
  assert.ok(kinds.includes('download-failed'), JSON.stringify(t.warnings));
  assert.ok(kinds.includes('local-not-overwritten'), JSON.stringify(t.warnings));
  const files = fs.readdirSync(path.join(dirA, 'mods')).sort();
  assert.deepEqual(files, ['carpet-1.0.jar', 'fabric-api-1.0.jar', 'lithium-1.0.jar', 'needy.jar']);
  assert.equal(fs.readFileSync(path.join(dirA, 'mods', 'needy.jar'), 'utf8'), 'mine');
  const cart = await prog.api('/api/modcart?inst=A');
  assert.equal(cart.json.data.count, 3);
  assert.equal(cart.json.data.local.length, 1);

  // The offline check: a jar needing x ">=1.2 <2" beside x 2.1.
  fs.writeFileSync(path.join(dirA, 'mods', 'needy.jar'), fabricJar('needy', '1.0', { x: '>=1.2 <2' }));
  fs.writeFileSync(path.join(dirA, 'mods', 'x.jar'), fabricJar('x', '2.1'));
  const check = await prog.api('/api/instances/A/mods/deps');
  assert.equal(check.status, 200, JSON.stringify(check.json));
  assert.deepEqual(check.json.data.stale, [{ id: 'x', range: '>=1.2 <2', have: '2.1', requiredBy: 'needy mod', file: 'needy.jar' }]);
});

test('a damaged cart.json blocks every change with the hint and stays as it was; a restart keeps a good cart', async () => {
  const first = await startProgram({
    env: env(),
    prepare: (dir) => {
      fs.mkdirSync(path.join(dir, 'data', 'modcart'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'modcart', 'cart.json'), '{');
      fabricServer(dir, 'C');
    }
  });
  try {
    const list = await first.api('/api/modcart?inst=C');
    assert.equal(list.status, 503);
    assert.match(list.json.error, /内容坏了/);
    assert.equal(list.json.hint, '清单的存档 cart.json 内容坏了。用记事本修好它，或者改名挪走后从空清单开始');
    for (const [p, body] of [['/api/modcart', { inst: 'C', projectIds: ['LITH0001'] }], ['/api/modcart/remove', { inst: 'C', projectId: 'x' }], ['/api/modcart/clear', { inst: 'C' }]]) {
      const r = await first.api(p, { method: 'POST', body });
      assert.equal(r.status, 503, p);
    }
    assert.equal(fs.readFileSync(path.join(first.dataDir, 'data', 'modcart', 'cart.json'), 'utf8'), '{');
  } finally {
    await first.stop();
  }
  const saved = fs.readFileSync(path.join(prog.dataDir, 'data', 'modcart', 'cart.json'));
  const again = await startProgram({
    env: env(),
    prepare: (dir) => {
      fs.mkdirSync(path.join(dir, 'data', 'modcart'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'modcart', 'cart.json'), saved);
      fabricServer(dir, 'A');
    }
  });
  try {
    const r = await again.api('/api/modcart?inst=A');
    assert.equal(r.status, 200);
    assert.deepEqual(r.json.data.items.map((i) => i.projectId), ['CARP0001', 'LITH0001', 'BADS0001']);
    // The uploaded jar's staged copy was not carried over, so its entry is dropped at load.
    assert.equal(r.json.data.local.length, 0);
  } finally {
    await again.stop();
  }
});
