// Writes that fail, through the built program on a data folder that is a small tmpfs of the
// test's own: filled up, then made read-only. Every answer says which file could not be written
// and why (how much was needed and is left, which folder is read-only, which path is a folder)
// in a sentence, never the system's English text; an assistant message whose save failed is
// shown as not saved, in the answers and on the page, until a later save writes it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');
const { startProgram, prepareServer, until, launchBrowser, newPage, zip, startFakes, fillDisk } = require('./lib.js');
const { startAIFake } = require('./aifake.js');
const { levelDat, worldFiles, writeFiles } = require('./worlds.js');

let fake, fakes, prog, br, mounted = null, outsideWorlds;
const ENGLISH = /No space left|Permission denied|Read-only file system|Is a directory|rename |open |write:|mkdir /;

function mount(dir, opts) {
  const r = spawnSync('mount', ['-t', 'tmpfs', '-o', opts, 'tmpfs', dir], { encoding: 'utf8' });
  assert.equal(r.status, 0, 'mount tmpfs: ' + r.stderr);
}
function remount(opts) {
  const r = spawnSync('mount', ['-o', 'remount,' + opts, mounted], { encoding: 'utf8' });
  assert.equal(r.status, 0, 'remount: ' + r.stderr);
}

test.before(async () => {
  fake = await startAIFake();
  // the version list a world import places a world by, as the world import's own tests run it
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1';
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      mount(dir, 'size=24m,mode=0755');
      mounted = dir;
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
      prepareServer(dir, 'B');
      fs.mkdirSync(path.join(dir, 'servers', 'A', 'config'));
      fs.writeFileSync(path.join(dir, 'servers', 'A', 'config', 'qa.toml'), 'a = 1\n');
      writeFiles(path.join(dir, 'servers', 'A'), { 'world/level.dat': levelDat({ name: 'Old' }) });
      // a world to import, on a disk of its own that stays writable
      outsideWorlds = path.join(path.dirname(dir), 'worlds');
      writeFiles(outsideWorlds, worldFiles('MyMap', {}));
    }
  });
  const set = await prog.api('/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.http + '/v1', model: 'fake-model' } });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) {
    prog.child.kill('SIGTERM');
    await until(() => prog.child.exitCode !== null || prog.child.signalCode !== null, 30000, 'the program to end');
  }
  if (mounted) spawnSync('umount', [mounted]);
  if (prog) await prog.stop();
  if (fake) await fake.stop();
  if (fakes) await fakes.stop();
});

const view = async (id) => (await prog.api('/api/assistant/sessions/' + id)).json.data;
const idle = (id) => until(async () => { const v = await view(id); return !v.busy && v; }, 30000, 'the turn to end');
async function newSession() {
  const r = await prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: 'A' } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data;
}

test('a full disk: each write says which file and how much room it needed', { timeout: 120000 }, async () => {
  const sessions = path.join(prog.dataDir, 'data', 'ai', 'sessions');
  const s = await newSession();
  const free = fillDisk(prog.dataDir);
  try {
    const cases = [
      ['server.properties', () => prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'max-players', value: '7' }] } }),
        new RegExp('^写不了 ' + path.join(prog.dataDir, 'servers', 'A', 'server.properties') + '：磁盘空间不够了（还需要 \\d+ 字节，.+ 所在的磁盘只剩 0 字节）$')],
      ['a config file (its backup first)', () => prog.api('/api/instances/A/config', { method: 'PUT', body: { path: 'config/qa.toml', edits: [{ find: 'a = 1', replace: 'a = 2' }] } }),
        /^备份原文件失败，没有修改：写不了 .+config__qa\.toml~.+：磁盘空间不够了（还需要 \d+ 字节，.+ 所在的磁盘只剩 0 字节）$/],
      ['a new assistant session', () => prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: 'A' } }),
        new RegExp('^写会话文件失败：写不了 ' + sessions + '/s_[0-9a-f]{12}\\.json：磁盘空间不够了（还需要 .+，.+ 所在的磁盘只剩 0 字节）$')]
    ];
    for (const [what, send, want] of cases) {
      const r = await send();
      assert.ok(r.status >= 500, what + ': ' + r.status + ' ' + JSON.stringify(r.json));
      if (what === 'server.properties') assert.equal(r.status, 507, 'a full disk answers 507');
      assert.match(r.json.error, want, what);
      assert.doesNotMatch(r.json.error, ENGLISH, what);
    }
    assert.match(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'server.properties'), 'utf8'), /max-players=20/);
    assert.equal(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'config', 'qa.toml'), 'utf8'), 'a = 1\n');

    // A message on a full disk: answered, and then marked as not saved with the reason.
    await fake.script([{ text: ['收到'] }]);
    const sent = await prog.api('/api/assistant/sessions/' + s.id + '/messages', { method: 'POST', body: { text: '磁盘满了还能记住吗' } });
    assert.equal(sent.status, 200, JSON.stringify(sent.json));
    const v = await idle(s.id);
    assert.match(v.unsaved, /^这段对话没有保存到磁盘，重启 Quarvane 后最近的内容会丢失：写会话文件失败：写不了 .+：磁盘空间不够了/);
    assert.deepEqual(v.items.map((i) => [i.kind, !!i.unsaved]), [['user', true], ['assistant', true]]);
    assert.doesNotMatch(fs.readFileSync(path.join(sessions, s.id + '.json'), 'utf8'), /磁盘满了还能记住吗/);

    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    await page.waitForSelector('#main > *');
    await page.evaluate((x) => localStorage.setItem('qv_ai_sid', x), s.id);
    await page.click('#tb-ai');
    await page.locator('#ai-panel .ai-user .ai-unsaved').waitFor();
    assert.equal(await page.locator('#ai-panel .ai-asst .ai-unsaved').isVisible(), true);
    assert.match(await page.textContent('#ai-panel .ai-unsaved-why'), /^这段对话没有保存到磁盘/);

    // Room again: the next save writes everything and the marks go.
    free();
    await fake.script([{ text: ['这次记住了'] }]);
    await prog.api('/api/assistant/sessions/' + s.id + '/messages', { method: 'POST', body: { text: '现在呢' } });
    const after = await idle(s.id);
    assert.equal(after.unsaved, undefined);
    assert.ok(after.items.every((i) => !i.unsaved), JSON.stringify(after.items));
    const file = fs.readFileSync(path.join(sessions, s.id + '.json'), 'utf8');
    for (const t of ['磁盘满了还能记住吗', '收到', '现在呢', '这次记住了']) assert.ok(file.includes(t), t);
    await page.locator('#ai-panel .ai-unsaved-why').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#ai-panel .ai-unsaved:visible').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    if (fs.existsSync(path.join(prog.dataDir, 'filler.bin'))) free();
  }
  // No temporary file of a failed write is left behind.
  const left = spawnSync('find', [prog.dataDir, '-name', '*.tmp'], { encoding: 'utf8' }).stdout.trim();
  assert.equal(left, '');
});

test('a read-only disk and a folder where a file belongs: the folder and the path are named', { timeout: 60000 }, async () => {
  remount('ro');
  try {
    const cases = [
      ['server.properties', () => prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'max-players', value: '7' }] } }),
        new RegExp('^写不了 .+server\\.properties：文件夹 ' + path.join(prog.dataDir, 'servers', 'A') + ' 所在的磁盘是只读的$')],
      ['a new assistant session', () => prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: 'A' } }),
        /^写会话文件失败：写不了 .+\.json：文件夹 .+sessions 所在的磁盘是只读的$/]
    ];
    for (const [what, send, want] of cases) {
      const r = await send();
      assert.equal(r.status, 500, what + ': ' + JSON.stringify(r.json));
      assert.match(r.json.error, want, what);
      assert.doesNotMatch(r.json.error, ENGLISH, what);
    }
  } finally {
    remount('rw');
  }

  // config.json replaced by a folder while the program runs.
  const cfg = path.join(prog.dataDir, 'config.json');
  const kept = fs.readFileSync(cfg);
  fs.rmSync(cfg);
  fs.mkdirSync(cfg);
  try {
    const r = await prog.api('/api/config', { method: 'PUT', body: { webhookUrl: '' } });
    assert.equal(r.status, 500, JSON.stringify(r.json));
    assert.match(r.json.error, new RegExp('写不了 ' + cfg + '：' + cfg + ' 是一个文件夹，不是文件$'));
    assert.doesNotMatch(r.json.error, ENGLISH);
  } finally {
    fs.rmdirSync(cfg);
    fs.writeFileSync(cfg, kept);
  }
});

// Every path that writes what the user gave or made: an answer (or, for work that runs as a task,
// the task's error) in the shared sentence, never the system's text; a full disk answers 507.
async function finished(id) {
  return until(async () => { const t = (await prog.api('/api/tasks/' + id)).json.data; return t && t.ended && t; }, 120000, 'task ' + id);
}
async function outcome(r) {
  if (r.status === 200 && r.json && r.json.data && r.json.data.taskId) {
    const t = await finished(r.json.data.taskId);
    return { task: true, status: t.error ? 'failed' : 'done', error: t.error || '' };
  }
  return { task: false, status: r.status, error: (r.json && r.json.error) || JSON.stringify(r.json) };
}
async function upload(route, name, bytes, fields) {
  const fd = new FormData();
  for (const [k, v] of Object.entries(fields)) fd.append(k, v);
  fd.append('file', new Blob([bytes]), name);
  const res = await fetch(prog.base + route, { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  return { status: res.status, json: await res.json().catch(() => null) };
}
let backupFile = null, seq = 0;
const WRITES = [
  ['policies', () => prog.api('/api/instances/A/policies', { method: 'PUT', body: { crashRestart: true } })],
  ['a backup', () => prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '写' } })],
  ['a restore (the world backed up first)', () => prog.api('/api/instances/A/backups/restore', { method: 'POST', body: { file: backupFile } })],
  ['a restore into a server without a world', () => prog.api('/api/instances/B/backups/restore', { method: 'POST', body: { file: backupFile } })],
  ['a world import from a folder', async () => {
    const s = await prog.api('/api/world/scan', { method: 'POST', body: { path: outsideWorlds } });
    if (s.status !== 200) return s;
    const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: s.json.data.id, candidate: s.json.data.candidates[0].id, inst: 'A' } });
    if (p.status !== 200) return p;
    return prog.api('/api/world/import', { method: 'POST', body: { planId: p.json.data.id, confirm: 'replace', acknowledge: true } });
  }],
  ['a handover export', () => prog.api('/api/instances/A/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest: path.join(prog.dataDir, 'exports') } })],
  ['a modpack import', () => upload('/api/import/modpack', 'pack.zip', zip({ 'server.properties': 'server-port=25565\n' }),
    { name: 'imp' + (++seq), eula: 'true', xmxMb: '1024' })],
  ['a jar for the mod cart', () => upload('/api/modcart/local', 'extra' + (++seq) + '.jar', zip({ 'fabric.mod.json': '{"schemaVersion":1,"id":"x","version":"1"}' }), { inst: 'A' })]
];

test('every write path on a full disk and on a read-only disk says so in the shared sentence', { timeout: 600000 }, async () => {
  // A backup and a world import first ask for a quarter of a gigabyte of room; a tmpfs only takes what is written.
  remount('size=600m');
  fs.mkdirSync(path.join(prog.dataDir, 'exports'), { recursive: true });
  const b = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '原' } });
  assert.equal(b.status, 200, JSON.stringify(b.json));
  backupFile = b.json.data.file || b.json.data;
  assert.equal(typeof backupFile, 'string', JSON.stringify(b.json));
  fs.mkdirSync(path.join(prog.dataDir, 'backups', 'B'), { recursive: true });
  fs.copyFileSync(path.join(prog.dataDir, 'backups', 'A', backupFile), path.join(prog.dataDir, 'backups', 'B', backupFile));
  // the version list is fetched (and kept) while the disk still takes it
  const s = await prog.api('/api/world/scan', { method: 'POST', body: { path: outsideWorlds } });
  const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: s.json.data.id, candidate: s.json.data.candidates[0].id, inst: 'A' } });
  assert.deepEqual(p.json.data.issues.filter((i) => i.sev === 'block'), []);
  const seen = [];

  remount('size=24m');
  const free = fillDisk(prog.dataDir);
  try {
    for (const [what, send] of WRITES) {
      const o = await outcome(await send());
      seen.push(['full', what, o]);
    }
  } finally {
    free();
  }
  remount('size=600m');
  remount('ro');
  try {
    for (const [what, send] of WRITES) {
      const o = await outcome(await send());
      seen.push(['ro', what, o]);
    }
  } finally {
    remount('rw');
  }
  // the next test counts the backups it makes
  for (const n of ['A', 'B']) fs.rmSync(path.join(prog.dataDir, 'backups', n), { recursive: true, force: true });
  // every row that is wrong, at once
  const said = new RegExp('文件夹 ' + prog.dataDir + '.* 所在的磁盘是只读的');
  const wrong = seen.filter(([disk, , o]) => ENGLISH.test(o.error) || (disk === 'full'
    ? !/磁盘空间不够.*只剩 [\d.]+ (字节|KB|MB|GB|GiB)/.test(o.error) || (!o.task && o.status !== 507)
    : !said.test(o.error) || (!o.task && o.status !== 500)));
  assert.deepEqual(wrong, []);
});

test('a backup leaves the mode of a backups folder the user made read-only alone', { timeout: 60000 }, async () => {
  // A backup asks for a quarter of a gigabyte of room first; a tmpfs only takes what is written.
  remount('size=600m');
  fs.mkdirSync(path.join(prog.dataDir, 'servers', 'A', 'world'), { recursive: true });
  fs.writeFileSync(path.join(prog.dataDir, 'servers', 'A', 'world', 'level.dat'), 'level');
  const zips = () => spawnSync('find', [prog.dataDir, '-name', '*.zip', '-path', '*backup*'], { encoding: 'utf8' }).stdout.trim().split('\n').filter(Boolean);
  const first = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '一' } });
  assert.equal(first.status, 200, JSON.stringify(first.json));
  const made = zips();
  assert.equal(made.length, 1, made.join('\n'));
  const folder = path.dirname(made[0]);
  fs.chmodSync(folder, 0o555);
  // The test runs as root, whom the mode does not stop: the backup is written and the mode kept.
  const second = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '二' } });
  assert.equal(second.status, 200, JSON.stringify(second.json));
  assert.equal(zips().length, 2);
  assert.equal(fs.statSync(folder).mode & 0o777, 0o555);
  fs.chmodSync(folder, 0o755);
});
