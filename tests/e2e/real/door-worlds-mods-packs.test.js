// Links in a server folder that lead out of it, through the built program: a world import whose
// control folder or world is behind one, the mod cart installing into a mods folder that is one,
// and a client modpack of a server whose jar and config files are ones. Nothing behind the links
// is written, read into an answer or packed, and each refusal says so in words.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, startFakes, tempDir, zip } = require('./lib.js');
const { levelDat, worldFiles, writeFiles } = require('./worlds.js');

const OUT_WRITE = '是指向服务器文件夹外面的链接，没有经过它写入任何文件';
const OUT_READ = '是指向服务器文件夹外面的链接，没有经过它读取';
const SECRET = 'outside-secret-9f2c';

function fabricServer(dir, name) {
  const d = prepareServer(dir, name);
  const inst = JSON.parse(fs.readFileSync(path.join(d, 'instance.json')));
  inst.core = 'fabric';
  inst.build = '0.15.11';
  fs.writeFileSync(path.join(d, 'instance.json'), JSON.stringify(inst, null, 2));
  return d;
}
const fabricJar = (id) => zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id, version: '1.0', name: id + ' mod' }) });

// Every file below a folder with its content, to tell that nothing changed there.
function snapshot(root) {
  const out = {};
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(root, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(root);
  return out;
}

let fakes, prog, outside, source, before;
test.before(async () => {
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  outside = tempDir('outside');
  source = tempDir('maps');
  writeFiles(source, worldFiles('New', { name: 'New world' }));
  writeFiles(outside, {
    'world/level.dat': levelDat({ name: 'Outside world' }),
    'world/region/r.0.0.mca': Buffer.alloc(100, 9),
    'secret.jar': fabricJar('secret'),
    'server.toml': 'motd = "' + SECRET + '"\n'
  });
  before = snapshot(outside);
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      // The world import's control folder leads out.
      const c = prepareServer(dir, 'C');
      writeFiles(c, { 'world/level.dat': levelDat({ name: 'Old' }) });
      fs.symlinkSync(outside, path.join(c, '.quarvane'));
      // The world is reached through a link that leads out.
      const l = prepareServer(dir, 'L');
      fs.appendFileSync(path.join(l, 'server.properties'), 'level-name=lnk/world\n');
      fs.symlinkSync(outside, path.join(l, 'lnk'));
      // The mods folder leads out.
      const m = fabricServer(dir, 'M');
      fs.symlinkSync(outside, path.join(m, 'mods'));
      // A jar and config files that lead out beside ones that do not.
      const p = fabricServer(dir, 'P');
      writeFiles(p, { 'mods/homemade.jar': fabricJar('homemade'), 'config/limits.toml': 'max = 1\n' });
      fs.symlinkSync(path.join(outside, 'secret.jar'), path.join(p, 'mods', 'secret.jar'));
      fs.symlinkSync(path.join(outside, 'server.toml'), path.join(p, 'config', 'server.toml'));
      fs.symlinkSync(outside, path.join(p, 'config', 'deep'));
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  for (const d of [outside, source]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

async function finished(taskId) {
  return prog.taskEnded(taskId, 120000, 'task ' + taskId);
}
async function planFor(inst) {
  const s = await prog.api('/api/world/scan', { method: 'POST', body: { path: path.join(source, 'New') } });
  assert.equal(s.status, 200, JSON.stringify(s.json));
  const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: s.json.data.id, candidate: s.json.data.candidates[0].id, inst } });
  assert.equal(p.status, 200, JSON.stringify(p.json));
  return p.json.data;
}

test('a world import writes nothing through a control folder or a world that leads out', async () => {
  // The control folder: the import stops before its first write and says why.
  const plan = await planFor('C');
  const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } });
  assert.equal(run.status, 200, JSON.stringify(run.json) + JSON.stringify(plan.issues));
  const t = await finished(run.json.data.taskId);
  assert.ok(t.error && t.error.includes('「.quarvane」' + OUT_WRITE), JSON.stringify(t));
  assert.ok(!JSON.stringify(t).includes(outside), 'the folder outside is not named');
  // The world behind a link: the plan blocks it with the door's sentence.
  const l = await planFor('L');
  const block = l.issues.filter((i) => i.sev === 'block' && i.msg.startsWith('「lnk」' + OUT_READ));
  assert.ok(block.length > 0 && block.every((i) => i.msg.includes('作为已有服务器添加')), JSON.stringify(l.issues));
  assert.ok(!JSON.stringify(l.issues).includes('别的程序占着'), JSON.stringify(l.issues));
  const refused = await prog.api('/api/world/import', { method: 'POST', body: { planId: l.id, confirm: 'replace', acknowledge: true } });
  assert.notEqual(refused.status, 200, JSON.stringify(refused.json));
  assert.deepEqual(snapshot(outside), before);
});

test('the mod cart installs nothing into a mods folder that leads out', async () => {
  const fd = new FormData();
  fd.append('inst', 'M');
  fd.append('file', new Blob([fabricJar('mine')]), 'mine.jar');
  const up = await fetch(prog.base + '/api/modcart/local', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  assert.equal(up.status, 200, await up.text());
  let r = await prog.api('/api/modcart', { method: 'POST', body: { inst: 'M', projectIds: ['LITH0001'] } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const deps = await prog.api('/api/modcart/deps?inst=M');
  assert.equal(deps.status, 200, JSON.stringify(deps.json));
  const expectLocal = deps.json.data.local.map((l) => l.sha1);
  r = await prog.api('/api/instances/M/modcart/install', { method: 'POST', body: { withDeps: false, expect: ['LITH0001'], expectLocal } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const t = await finished(r.json.data.taskId);
  const said = JSON.stringify(t);
  assert.ok(said.includes('「mods」' + OUT_WRITE), said);
  assert.ok(!said.includes('secret'), 'the jar outside is not named: ' + said);
  assert.deepEqual(snapshot(outside), before);
});

test('a client modpack leaves out and names the jar and config files that lead out', async () => {
  const req = { inst: 'P', includeConfig: true };
  const p = await prog.api('/api/toolbox/mrpack/preview', { method: 'POST', body: req });
  assert.equal(p.status, 200, JSON.stringify(p.json));
  assert.deepEqual(p.json.data.overrides.map((o) => o.packPath), ['overrides/mods/homemade.jar', 'overrides/config/limits.toml']);
  for (const named of ['mods/secret.jar', 'config/deep', 'config/server.toml']) {
    assert.ok(p.json.data.warnings.includes('「' + named + '」是指向服务器文件夹外面的链接，没有打进包'), JSON.stringify(p.json.data.warnings));
  }
  const b = await prog.api('/api/toolbox/mrpack/build', { method: 'POST', body: req });
  assert.equal(b.status, 200, JSON.stringify(b.json));
  const res = await fetch(prog.base + '/api/toolbox/mrpack/download/' + b.json.data.downloadId + '?token=' + prog.token);
  assert.equal(res.status, 200);
  const pack = Buffer.from(await res.arrayBuffer());
  assert.ok(!pack.includes('secret.jar') && !pack.includes('server.toml'), 'nothing behind the links is packed');
  assert.deepEqual(snapshot(outside), before);
});

test('the mods list names a jar that leads out and reads nothing from it', async () => {
  for (const q of ['', '?detail=true']) {
    const r = await prog.api('/api/instances/P/mods' + q);
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const rows = r.json.data.mods;
    assert.deepEqual(rows.map((m) => m.file), ['homemade.jar', 'secret.jar'], JSON.stringify(rows));
    assert.equal(rows[0].id, 'homemade');
    // The row says what the link is and where it leads, never what is behind it.
    assert.ok(rows[1].linkNote.startsWith('mods/secret.jar 是一个链接，指向服务器文件夹外面的'), JSON.stringify(rows[1]));
    assert.ok(!JSON.stringify(rows[1]).includes('secret mod') && rows[1].id === undefined, JSON.stringify(rows[1]));
  }
});
