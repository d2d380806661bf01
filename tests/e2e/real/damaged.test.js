// Damaged, misplaced and leftover pieces of a data folder, against the built program: each
// damaged piece is shown where the user looks and keeps only itself out, nothing the program
// writes goes through a link out of the data folder, and a crash's leftovers of the program's
// own go at the next start while the user's look-alike files stay.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, newPage, prepareServer, fakeServerJar, until } = require('./lib.js');

// instance.json of a server folder × what the list says about it (the file is never touched).
const DAMAGED = [
  { name: 's-trunc', lay: (f) => fs.writeFileSync(f, '{\n  "name": "s-trunc",\n  "core": "van'), why: /不是有效的 JSON/ },
  { name: 's-garbage', lay: (f) => fs.writeFileSync(f, 'not json {'), why: /不是有效的 JSON/ },
  { name: 's-empty', lay: (f) => fs.writeFileSync(f, ''), why: /不是有效的 JSON/ },
  { name: 's-dir', lay: (f) => fs.mkdirSync(f), why: /是一个文件夹/ },
  { name: 's-link', lay: (f, home) => { const out = path.join(home, 'elsewhere.json'); fs.writeFileSync(out, JSON.stringify({ name: 's-link', core: 'vanilla' })); fs.symlinkSync(out, f); }, why: /链接/ },
  { name: 's-fifo', lay: (f) => execFileSync('mkfifo', [f]), why: /不是普通文件/ },
  { name: 's-badname', lay: (f) => fs.writeFileSync(f, JSON.stringify({ name: 'a/b', core: 'vanilla' })), why: /名字「a\/b」用不了/ },
  { name: 's-twin', lay: (f) => fs.writeFileSync(f, JSON.stringify({ name: 'good', core: 'vanilla', createdAt: '2020-01-01T00:00:00Z' })), why: /和文件夹 .*good 里的服务器重复了/ }
];

// What each piece looked like before the start, to show it was left as it was.
function shape(p) {
  const st = fs.lstatSync(p);
  if (st.isSymbolicLink()) return 'link:' + fs.readlinkSync(p);
  if (st.isDirectory()) return 'dir';
  if (st.isFIFO()) return 'fifo';
  return 'file:' + fs.readFileSync(p, 'latin1');
}

const MONTH = new Date().toISOString().slice(0, 7);
let prog, br, home, outside, fileRoot, goneDir, shapes = {};

// Leftovers a killed program leaves (removed) beside look-alikes of the user's (kept).
const LEFT = { ours: ['servers/good/mods/.quarvane-download-123.part', 'servers/good/mods/.quarvane-download-00000000000a1b2c.download',
  'servers/good/plugins/.quarvane-download-x1Y2z3.download', 'servers/good/.quarvane-download-9.part', 'servers/good/instance.json.tmp',
  'data/ai/sessions/.quarvane-write-3.tmp', 'data/ai/sessions/.quarvane-write-77.tmp'],
theirs: ['servers/good/mods/sodium.part', 'servers/good/mods/notes.download', 'servers/good/mods/quarvane-download-1.part',
  'data/ai/sessions/notes.json.tmp', 'servers/good/world.download'] };

test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      home = path.dirname(dir);
      outside = path.join(home, 'outside.txt');
      fs.writeFileSync(outside, 'not the program\'s\n');
      // a remembered folder of servers that is now a file, and a remembered server folder likewise
      fileRoot = path.join(home, 'was-a-root');
      fs.writeFileSync(fileRoot, 'x');
      goneDir = path.join(home, 'was-a-server');
      fs.writeFileSync(goneDir, 'x');
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [fileRoot], instanceDirs: [goneDir] }));
      prepareServer(dir, 'good');
      for (const d of DAMAGED) {
        const sdir = path.join(dir, 'servers', d.name);
        fs.mkdirSync(sdir, { recursive: true });
        fs.writeFileSync(path.join(sdir, 'server.properties'), 'server-port=0\n');
        d.lay(path.join(sdir, 'instance.json'), home);
        shapes[d.name] = shape(path.join(sdir, 'instance.json'));
      }
      // the cart's document replaced by a folder
      fs.mkdirSync(path.join(dir, 'data', 'modcart', 'cart.json'), { recursive: true });
      // this month's operation log is a link to a file outside the data folder
      fs.mkdirSync(path.join(dir, 'logs', 'ops'), { recursive: true });
      fs.symlinkSync(outside, path.join(dir, 'logs', 'ops', MONTH + '.jsonl'));
      for (const f of LEFT.ours.concat(LEFT.theirs)) {
        fs.mkdirSync(path.dirname(path.join(dir, f)), { recursive: true });
        fs.writeFileSync(path.join(dir, f), '');
      }
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
});

const list = () => prog.instances();

test('every damaged server folder is listed with its reason, its file left as it was', async () => {
  const rows = await list();
  const good = rows.find((i) => i.name === 'good' && !i.damaged);
  assert.ok(good, 'the sound server is listed');
  assert.equal(good.status, 'stopped');
  for (const d of DAMAGED) {
    const row = rows.find((i) => i.name === d.name);
    assert.ok(row, d.name + ' is listed');
    assert.match(row.damaged || '', d.why, d.name);
    assert.equal(row.status, 'stopped', d.name);
    assert.equal(row.dir, path.join(prog.dataDir, 'servers', d.name));
    assert.equal(shape(path.join(prog.dataDir, 'servers', d.name, 'instance.json')), shapes[d.name], d.name + ' untouched');
    // its routes say what is wrong with it, and never start it
    const start = await prog.api('/api/instances/' + encodeURIComponent(d.name) + '/start', { method: 'POST' });
    assert.notEqual(start.status, 200, d.name);
    assert.match(start.json.error, /instance\.json 用不了/, d.name);
    assert.doesNotMatch(start.json.error, /不存在/, d.name);
  }
  assert.equal(shape(path.join(prog.dataDir, 'servers', 's-twin', 'instance.json')), shapes['s-twin']);
});

test('a remembered folder that is now a file is named to the page, the start goes on', async () => {
  const app = (await prog.api('/api/app')).json.data;
  const roots = app.unreadableRoots || [];
  const root = roots.find((p) => p.path === fileRoot);
  assert.ok(root, JSON.stringify(roots));
  assert.match(root.reason, /是一个文件，不是文件夹/);
  // a remembered server folder is listed as an unavailable server of its own
  const gone = (await list()).find((i) => i.dir === goneDir);
  assert.ok(gone, 'the remembered server folder is listed');
  assert.match(gone.unavailable, /是一个文件，不是文件夹/);
});

test('a cart document that is a folder keeps the cart closed with a sentence, not the program', async () => {
  const r = await prog.api('/api/modcart?inst=good');
  assert.notEqual(r.status, 200);
  assert.match(r.json.error, /cart\.json/);
  assert.match(r.json.error, /文件夹/);
  assert.ok(fs.statSync(path.join(prog.dataDir, 'data', 'modcart', 'cart.json')).isDirectory());
});

test('the sound server starts and stops; its records never go through the link out of the data folder', { skip: !fakeServerJar() && 'the fake server is not built', timeout: 120000 }, async () => {
  const start = await prog.api('/api/instances/good/start', { method: 'POST' });
  assert.equal(start.status, 200, JSON.stringify(start.json));
  await until(async () => (await list()).find((i) => i.name === 'good' && !i.damaged).status === 'running', 60000, 'good running');
  assert.equal((await prog.api('/api/instances/good/stop', { method: 'POST' })).status, 200);
  await until(async () => (await list()).find((i) => i.name === 'good' && !i.damaged).status === 'stopped', 60000, 'good stopped');
  assert.equal(fs.readFileSync(outside, 'utf8'), 'not the program\'s\n');
  const ops = path.join(prog.dataDir, 'logs', 'ops');
  const month = path.join(ops, MONTH + '.jsonl');
  assert.ok(fs.lstatSync(month).isFile(), 'the month has a file of its own');
  assert.match(fs.readFileSync(month, 'utf8'), /"op":"instance.start"/);
  // the link itself is kept, under another name
  const kept = fs.readdirSync(ops).filter((n) => n.startsWith(MONTH + '.jsonl.broken-'));
  assert.equal(kept.length, 1, fs.readdirSync(ops).join(','));
  assert.equal(fs.readlinkSync(path.join(ops, kept[0])), outside);
});

test('leftovers of the program\'s own are gone after the start, look-alikes of the user\'s stay', async () => {
  for (const f of LEFT.ours) assert.equal(fs.existsSync(path.join(prog.dataDir, f)), false, f);
  for (const f of LEFT.theirs) assert.equal(fs.existsSync(path.join(prog.dataDir, f)), true, f);
});

test('the servers page shows each damaged server with its reason and the unreadable folder', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/instances');
  const card = page.locator('[data-role=damaged]', { hasText: 's-dir' });
  await card.waitFor();
  assert.match(await card.innerText(), /是一个文件夹/);
  assert.equal(await card.locator('button').count(), 0, 'nothing to start');
  assert.equal(await page.locator('[data-role=damaged]').count(), DAMAGED.length);
  assert.match(await page.locator('[data-role=unreadable-root]').first().innerText(), /读不出来/);
  await page.locator('.inst-card', { hasText: 'good' }).locator('button', { hasText: '启动' }).waitFor();
  // the page of a damaged server says why instead of drawing an empty server
  await page.goto(prog.url + '#/inst/s-garbage');
  await page.locator('.errbox', { hasText: 'instance.json 用不了' }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Folders and files the program cannot read: as root every file is readable, so this start
// runs the program as an unprivileged user on a data folder of that user's.
test('an unreadable servers folder and an unreadable instance.json keep only themselves out', { skip: process.getuid() !== 0 && 'needs root to switch to another user', timeout: 120000 }, async () => {
  let extra, locked;
  const p2 = await startProgram({
    wrap: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'],
    prepare: (dir) => {
      const h2 = path.dirname(dir);
      extra = path.join(h2, 'more-servers');
      locked = path.join(h2, 'locked-servers');
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [locked, extra] }));
      prepareServer(dir, 'ok');
      const u = path.join(dir, 'servers', 'unreadable');
      fs.mkdirSync(u);
      fs.writeFileSync(path.join(u, 'instance.json'), JSON.stringify({ name: 'unreadable', core: 'vanilla' }));
      fs.mkdirSync(locked);
      fs.mkdirSync(extra);
      const okDir = prepareServer(dir, 'elsewhere');
      fs.renameSync(okDir, path.join(extra, 'elsewhere'));
      execFileSync('chown', ['-R', '65534:65534', h2]);
      fs.chmodSync(path.join(u, 'instance.json'), 0o000);
      fs.chmodSync(locked, 0o000);
    }
  });
  try {
    const rows = (await p2.api('/api/instances')).json.data;
    assert.ok(rows.find((i) => i.name === 'ok' && !i.damaged));
    assert.ok(rows.find((i) => i.name === 'elsewhere' && !i.damaged), 'the folder after the unreadable one still loads');
    assert.match(rows.find((i) => i.name === 'unreadable').damaged, /没有读写权限/);
    const roots = (await p2.api('/api/app')).json.data.unreadableRoots || [];
    assert.match((roots.find((p) => p.path === locked) || {}).reason || '', /没有读写权限/, JSON.stringify(roots));
  } finally {
    await p2.stop();
  }
});
