// Stored data against the built program, start after start: a config.json set aside is told at
// every start until the person closes the notice; start-up cleaning takes only the temporary
// names the program gives, never a file of the user's that looks like one; a damaged Java list
// keeps the Javas it still names (a hand-added one too) and is set aside and said, as is a damaged
// record of the servers folders, until closed; a key store or sealing key that cannot be read is
// named in the log.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, openAt, tempDir, until } = require('./lib.js');

function asides(dir, name) { return fs.readdirSync(dir).filter((n) => n.startsWith(name + '.broken-')).sort(); }
function count(text, part) { return text.split('\n').filter((l) => l.includes(part)).length; }
// Runs body(start, home) on a home folder of its own; each start(opts) stops the program that
// runs and starts it again on that folder. What runs at the end is stopped, the folder removed.
async function onOneHome(body) {
  const home = tempDir('home');
  let prog;
  const start = async (opts) => {
    if (prog) await prog.stop();
    prog = await startProgram(Object.assign({ home }, opts));
    return prog;
  };
  try {
    await body(start, home);
  } finally {
    if (prog) await prog.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
async function configAside(prog) {
  const r = await prog.api('/api/app');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data.configAside;
}

test('a config.json set aside is told start after start until the person closes the notice', () => onOneHome(async (start) => {
  const damaged = '{\n  "source": "mirror",\n  "listenLan": true,\n  "instanceDirs": ["/srv/adop';
  let prog = await start({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), damaged) });
  const kept = asides(prog.dataDir, 'config.json');
  assert.equal(kept.length, 1, fs.readdirSync(prog.dataDir).join(' '));
  assert.equal((await configAside(prog)).file, kept[0]);
  // Killed right after the start that moved it, then stopped after a save of the page's own (as
  // the first-run guide makes): each next start tells it again and keeps what was saved.
  for (const how of ['SIGKILL', 'SIGTERM']) {
    if (how === 'SIGKILL') prog.child.kill('SIGKILL');
    prog = await start();
    const aside = await configAside(prog);
    assert.ok(aside && aside.file === kept[0] && aside.message.includes(kept[0]), how + ': ' + JSON.stringify(aside));
    await until(() => prog.child.errText.includes(kept[0]), 10000, 'the log line after ' + how);
    if (how === 'SIGKILL') {
      const put = await prog.api('/api/config', { method: 'PUT', body: { onboarded: true, tosAccepted: true, backupKeep: 7 } });
      assert.equal(put.status, 200, JSON.stringify(put.json));
    } else {
      assert.equal((await prog.api('/api/app')).json.data.config.backupKeep, 7);
    }
  }
  // The person closes it on the page: the program stops telling it, the kept file stays.
  const br = await launchBrowser();
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    const notice = page.locator('.config-aside');
    await notice.waitFor({ timeout: 20000 });
    await notice.getByRole('button', { name: '关闭' }).click();
    await until(async () => !(await configAside(prog)), 10000, 'the close reaching the program');
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
  }
  prog = await start();
  assert.equal(await configAside(prog), undefined);
  assert.equal(fs.readFileSync(path.join(prog.dataDir, kept[0]), 'utf8'), damaged);
  assert.equal((await prog.api('/api/app')).json.data.config.backupKeep, 7);
}));

// The record of a set-aside config.json is written before the file moves: when the record cannot
// be written (every write fails: the file size limit is 0), config.json stays where it is, told.
test('a config.json stays where it is when the record of its move cannot be written', () => onOneHome(async (start, home) => {
  const damaged = '{"source": "mirror", "listenLan": tr';
  const data = path.join(home, 'data');
  // The program still starts, says why the file stays, and ends cleanly.
  const prog = await start({
    prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), damaged),
    wrap: ['sh', '-c', 'trap "" XFSZ; ulimit -f 0; exec "$@"', 'sh']
  });
  await until(() => prog.child.errText.includes('也没能把它改名保留'), 10000, 'the log line');
  assert.equal(await prog.stop(), 0, prog.child.errText);
  assert.equal(fs.readFileSync(path.join(data, 'config.json'), 'utf8'), damaged);
  assert.deepEqual(asides(data, 'config.json'), []);
}));

// Names the program gives its temporary files (removed at the start after a crash) beside names
// of the user's that merely begin or end the same way (kept). "@adopted" is a server folder
// outside the data folder that the settings remember.
const LEFTOVERS = {
  ours: ['.quarvane-write-5.tmp', 'cache/.quarvane-write-12345678901234567890.tmp', 'cache/.quarvane-download-77.part',
    'servers/s1/instance.json.tmp', 'servers/s1/.quarvane-write-8.tmp', 'servers/s1/.quarvane-download-42.part',
    'servers/s1/mods/.quarvane-download-0123456789abcdef.download', 'servers/s1/plugins/.quarvane-download-aB3xY9.download',
    'servers/s1/.quarvane/.quarvane-write-7.tmp', 'servers/s1/.quarvane/restore-0123456789abcdef/',
    'data/modcart/cart.json.tmp', 'data/ai/sessions/.quarvane-write-99.tmp', 'backups/s1/.backup-Zz09aB.tmp',
    '@adopted/instance.json.tmp', '@adopted/.quarvane-write-3.tmp', 'cache/toolbox/downloads/.quarvane-write-4.tmp'],
  theirs: ['.quarvane-write-.tmp', 'cache/.quarvane-write-5.tmp.bak', 'servers/s1/instance.json.tmpl',
    'servers/s1/instance.json.tmp-notes.txt', 'servers/s1/.quarvane-write-notes.tmp', 'servers/s1/.quarvane-download-4x.part',
    'servers/s1/mods/.quarvane-download-notes.download', 'servers/s1/mods/.quarvane-download-0123456789ABCDEF.download',
    'servers/s1/.quarvane/restore-notes/', 'data/modcart/cart.json.tmpl', 'data/ai/sessions/s_3f2a.json.tmp',
    'backups/s1/.backup-notes.tmp', 'backups/s1/.backup-Zz09aBc.tmp', '@adopted/instance.json.tmpl', '@adopted/instance.json.tmp.old',
    'cache/toolbox/downloads/notes.bin', 'cache/toolbox/downloads/0123456789ABCDEF01234567.bin']
};

test('start-up cleaning takes only the program\'s own temporary names, also outside the data folder', async () => {
  let adopted;
  const where = (dir, f) => f.startsWith('@adopted/') ? path.join(adopted, f.slice('@adopted/'.length)) : path.join(dir, f);
  const prog = await startProgram({
    prepare: (dir) => {
      adopted = path.join(path.dirname(dir), 'adopted-server');
      fs.mkdirSync(adopted);
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, instanceDirs: [adopted] }));
      for (const f of LEFTOVERS.ours.concat(LEFTOVERS.theirs)) {
        const p = where(dir, f);
        if (f.endsWith('/')) { fs.mkdirSync(p, { recursive: true }); continue; }
        fs.mkdirSync(path.dirname(p), { recursive: true });
        fs.writeFileSync(p, 'x');
      }
    }
  });
  try {
    assert.equal((await prog.api('/api/app')).status, 200);
    for (const f of LEFTOVERS.ours) {
      const p = where(prog.dataDir, f).replace(/\/$/, '');
      // The backups' own go off the start's way, soon after it.
      if (f.startsWith('backups/')) await until(() => !fs.existsSync(p), 60000, f + ' removed after the start');
      assert.equal(fs.existsSync(p), false, f + ' is removed');
      assert.ok(prog.child.errText.includes('已清理上次异常退出留下的 ' + p + '\n'), f + ' is named in the log');
    }
    const log = prog.child.errText;
    for (const f of LEFTOVERS.theirs) {
      const p = where(prog.dataDir, f).replace(/\/$/, '');
      assert.equal(fs.existsSync(p), true, f + ' stays');
      assert.ok(!log.includes(p), f + ' is not named in the log');
    }
  } finally {
    await prog.stop();
  }
});

// Launch folders earlier runs left in the cache, as many as a crash loop leaves: the start does
// not wait for them. They go after it, by the names the program gives them and never through a
// link; a look-alike of the person's stays.
test('launch folders earlier runs left are cleaned after the start, by their exact names and never through a link', async () => {
  const STALE = 2000;
  let launch, outside;
  const names = new Set();
  const prog = await startProgram({
    prepare: (dir) => {
      launch = path.join(dir, 'cache', 'launch');
      const chars = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';
      while (names.size < STALE) {
        let n = 'run-';
        for (let i = 0; i < 6; i++) n += chars[Math.floor(Math.random() * chars.length)];
        names.add(n);
      }
      for (const n of names) {
        fs.mkdirSync(path.join(launch, n, 'libraries'), { recursive: true });
        fs.writeFileSync(path.join(launch, n, 'libraries', 'x.jar'), 'x');
      }
      outside = path.join(path.dirname(dir), 'outside');
      fs.mkdirSync(outside);
      fs.writeFileSync(path.join(outside, 'keep.jar'), 'the person\'s');
      fs.symlinkSync(outside, path.join(launch, 'run-L1nk00'));
      fs.mkdirSync(path.join(launch, 'run-toolong'));
    }
  });
  try {
    const summary = '已清理以前留下的 ' + STALE + ' 个启动用的文件夹';
    await until(() => prog.child.errText.includes(summary), 600000, summary);
    // The start said it was up before the cleaning was done, and the page answered meanwhile.
    const log = prog.child.errText;
    assert.ok(log.indexOf('Quarvane 已启动') >= 0 && log.indexOf('Quarvane 已启动') < log.indexOf(summary), log.slice(-2000));
    assert.deepEqual(fs.readdirSync(launch).sort(), ['run-L1nk00', 'run-toolong']);
    assert.equal(fs.readFileSync(path.join(outside, 'keep.jar'), 'utf8'), 'the person\'s');
  } finally {
    await prog.stop();
  }
});

// A stand-in Java the person picks by hand, where no scan looks.
function layHandJava(home) {
  const dir = path.join(home, 'hand-picked-jdk');
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'bin', 'java'), '#!/bin/sh\necho \'openjdk version "17.0.8" 2023-07-18\' >&2\n', { mode: 0o755 });
  return path.join(dir, 'bin', 'java');
}
// Which write of the file this is (a write in place or a new file moved over it both count).
function version(p) { try { const st = fs.statSync(p, { bigint: true }); return st.ino + ':' + st.mtimeNs; } catch (e) { return ''; } }
async function javas(prog) {
  const r = await prog.api('/api/javas');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data;
}

// javas.json as the person left it × whether the hand-picked Java can still be known.
const JAVA_ROWS = [
  { name: 'intact', damage: null, kept: true },
  { name: 'cut by 20 bytes', damage: (text) => text.slice(0, -20), kept: true },
  { name: 'cut after its first key', damage: () => '[{"path":', kept: false }
];

test('a Java added by hand outlives the start-up scan and a damaged list; the damage is kept and said', async (t) => {
  for (const row of JAVA_ROWS) {
    await t.test(row.name, () => onOneHome(async (start, home) => {
      let prog = await start();
      const cache = path.join(prog.dataDir, 'cache', 'javas.json');
      // The start-up scan first, so the addition is the list's last entry.
      await until(() => fs.existsSync(cache), 60000, 'the start-up scan');
      const hand = layHandJava(home);
      const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: path.dirname(path.dirname(hand)) } });
      assert.equal(add.status, 200, JSON.stringify(add.json));
      assert.ok((await javas(prog)).scanned.some((j) => j.path === hand));
      await prog.stop();
      const saved = fs.readFileSync(cache, 'utf8');
      assert.ok(saved.trimEnd().endsWith('}\n]') && saved.includes(hand), saved);
      const left = row.damage ? row.damage(saved) : saved;
      fs.writeFileSync(cache, left);
      const before = version(cache);

      prog = await start();
      // The start-up scan ends by writing the list anew.
      await until(() => version(cache) !== '' && version(cache) !== before, 60000, 'the start-up scan writing the list');
      const data = await javas(prog);
      assert.equal(data.scanned.some((j) => j.path === hand && j.major === 17), row.kept, JSON.stringify(data.scanned));
      assert.equal(fs.readFileSync(cache, 'utf8').includes(hand), row.kept);
      const kept = asides(path.dirname(cache), 'javas.json');
      if (!row.damage) {
        assert.deepEqual(kept, []);
        assert.equal(data.aside, undefined);
        return;
      }
      assert.equal(kept.length, 1);
      assert.equal(fs.readFileSync(path.join(path.dirname(cache), kept[0]), 'utf8'), left, 'the damaged bytes are kept');
      assert.ok(data.aside && data.aside.includes(kept[0]), JSON.stringify(data.aside));
      assert.equal(count(prog.child.errText, kept[0]), 1, prog.child.errText);
      // and the page says it, as a lasting notice above the Java settings too
      const br = await launchBrowser();
      try {
        const page = await openAt(br.ctx, prog.url, '#/settings/java');
        const notice = page.locator('#banners .toast.java-aside');
        await notice.waitFor({ timeout: 20000 });
        assert.equal((await notice.textContent()).trim(), data.aside);
        assert.deepEqual(page.errors, []);
      } finally {
        await br.close();
      }
    }));
  }
});

// What cannot be read × the file the log must name. The page shows only "the key is broken".
const KEY_ROWS = [
  { name: 'secrets.json is not JSON', names: (prog) => path.join(prog.dataDir, 'secrets.json'),
    damage: (prog) => fs.writeFileSync(path.join(prog.dataDir, 'secrets.json'), '{"cf.key": "dpapi:') },
  { name: 'seal.key is cut short', names: (prog) => path.join(prog.home, 'cfg', 'quarvane', 'seal.key'),
    damage: (prog) => fs.truncateSync(path.join(prog.home, 'cfg', 'quarvane', 'seal.key'), 10) },
  { name: 'seal.key is another key', names: (prog) => path.join(prog.home, 'cfg', 'quarvane', 'seal.key'),
    damage: (prog) => fs.writeFileSync(path.join(prog.home, 'cfg', 'quarvane', 'seal.key'), Buffer.alloc(32, 7), { mode: 0o600 }) }
];

test('a key store or sealing key that cannot be read is named once in the log, beside the broken key', async (t) => {
  for (const row of KEY_ROWS) {
    await t.test(row.name, () => onOneHome(async (start) => {
      let prog = await start();
      const put = await prog.api('/api/config', { method: 'PUT', body: { cfApiKey: 'cf-key-for-the-test' } });
      assert.equal(put.status, 200, JSON.stringify(put.json));
      assert.equal((await prog.api('/api/app')).json.data.cfKeySet, true);
      await prog.stop();
      row.damage(prog);
      prog = await start();
      for (let i = 0; i < 3; i++) {
        const app = (await prog.api('/api/app')).json.data;
        assert.equal(app.cfKeyBroken, true);
        assert.equal(app.cfKeySet, false);
      }
      const file = row.names(prog);
      await until(() => prog.child.errText.includes(file), 10000, 'a log line naming ' + file);
      assert.equal(count(prog.child.errText, file), 1, prog.child.errText);
    }));
  }
});

// A Java added by hand whose launcher is missing at a start (a JDK on a disk not plugged in) stays
// listed as missing, said on the Java settings with 移除, is usable again once its launcher is
// back, and leaves the list only when the person removes it.
test('a hand-added Java whose launcher is missing stays listed until the person removes it', { timeout: 240000 }, () => onOneHome(async (start, home) => {
  let prog = await start();
  const cache = path.join(prog.dataDir, 'cache', 'javas.json');
  await until(() => fs.existsSync(cache), 60000, 'the start-up scan');
  const hand = layHandJava(home);
  const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: hand } });
  assert.equal(add.status, 200, JSON.stringify(add.json));
  const row = async () => (await javas(prog)).scanned.find((j) => j.path === hand);
  const scanned = async () => {
    const before = version(cache);
    return async () => until(() => version(cache) !== before, 60000, 'the start-up scan writing the list');
  };
  for (const round of ['missing', 'back']) {
    await prog.stop();
    if (round === 'missing') fs.renameSync(hand, hand + '.away'); else fs.renameSync(hand + '.away', hand);
    const written = await scanned();
    prog = await start();
    await written();
    const j = await row();
    assert.ok(j && j.major === 17, round + ': ' + JSON.stringify((await javas(prog)).scanned));
    assert.ok(fs.readFileSync(cache, 'utf8').includes(hand), round);
    if (round === 'back') {
      assert.equal(j.missing, undefined);
      break;
    }
    assert.equal(j.missing, '找不到 ' + hand + '（移动硬盘没接上？）。接上后就能接着用；不再用它的话，可以把它从列表里移除');
    const br = await launchBrowser();
    try {
      const page = await openAt(br.ctx, prog.url, '#/settings/java');
      const tr = page.locator('[data-role=java-missing]', { hasText: hand });
      await tr.waitFor({ timeout: 20000 });
      assert.match(await tr.innerText(), /移动硬盘没接上/);
      assert.equal(await tr.locator('button', { hasText: '移除' }).count(), 1);
      assert.deepEqual(page.errors, []);
    } finally {
      await br.close();
    }
  }
  const gone = await prog.api('/api/javas/remove', { method: 'POST', body: { path: hand } });
  assert.equal(gone.status, 200, JSON.stringify(gone.json));
  assert.equal(await row(), undefined);
  assert.equal(fs.readFileSync(cache, 'utf8').includes(hand), false);
  prog = await start();
  assert.equal(await row(), undefined);
}));

// A damaged javas.json is said start after start, until the person closes the notice.
test('a damaged Java list is said at every start until the person closes it', { timeout: 240000 }, () => onOneHome(async (start) => {
  let prog = await start({ prepare: (dir) => {
    fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
    fs.mkdirSync(path.join(dir, 'cache'));
    fs.writeFileSync(path.join(dir, 'cache', 'javas.json'), '[{"path":');
  } });
  const first = (await javas(prog)).aside;
  const kept = asides(path.join(prog.dataDir, 'cache'), 'javas.json');
  assert.equal(kept.length, 1);
  assert.ok(first && first.includes(kept[0]), JSON.stringify(first));
  prog = await start();
  assert.equal((await javas(prog)).aside, first);
  const br = await launchBrowser();
  try {
    const page = await openAt(br.ctx, prog.url, '#/settings/java');
    const notice = page.locator('#banners .toast.java-aside');
    await notice.waitFor({ timeout: 20000 });
    await notice.getByRole('button', { name: '关闭' }).click();
    await notice.waitFor({ state: 'detached' });
    await until(async () => (await javas(prog)).aside === undefined, 10000, 'the close reaching the program');
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
  }
  prog = await start();
  assert.equal((await javas(prog)).aside, undefined);
  assert.deepEqual(asides(path.join(prog.dataDir, 'cache'), 'javas.json'), kept);
}));

// The record of which servers each servers folder held is the program's own; one that cannot be
// read is kept aside byte for byte and shown on the page, never taken for an empty record, start
// after start until the person closes the notice.
test('a damaged record of the servers folders is kept aside and shown on the page until closed', () => onOneHome(async (start) => {
  const damaged = '{"folders": [';
  let prog = await start({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'servers-seen.json'), damaged) });
  const kept = asides(prog.dataDir, 'servers-seen.json');
  assert.equal(kept.length, 1, fs.readdirSync(prog.dataDir).join(' '));
  assert.equal(fs.readFileSync(path.join(prog.dataDir, kept[0]), 'utf8'), damaged);
  const seenAside = async () => (await prog.api('/api/app')).json.data.serversSeenAside;
  const said = await seenAside();
  assert.ok(said && said.includes(kept[0]), String(said));
  prog = await start();
  assert.equal(await seenAside(), said);
  const br = await launchBrowser();
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    const notice = page.locator('.toast.seen-aside');
    await notice.waitFor({ timeout: 20000 });
    assert.ok((await notice.textContent()).includes(kept[0]));
    await notice.getByRole('button', { name: '关闭' }).click();
    await until(async () => !(await seenAside()), 10000, 'the close reaching the program');
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
  }
  prog = await start();
  assert.equal(await seenAside(), undefined);
  assert.deepEqual(asides(prog.dataDir, 'servers-seen.json'), kept);
}));
