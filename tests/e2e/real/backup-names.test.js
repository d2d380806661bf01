// The program's own backups through the built program: every name a Linux folder can hold (bytes
// that are not UTF-8, a backslash, a newline, characters and device names Windows refuses) comes
// back byte for byte from a restore, and no other path is made; and a world whose files appear
// and vanish while it is backed up is backed up every time, what vanished left out and counted.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { startProgram, prepareServer, tempDir, until } = require('./lib.js');
const { levelDat, writeFiles } = require('./worlds.js');

let prog, dirN, dirC, dirL;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirN = prepareServer(dir, 'N');
      writeFiles(dirN, { 'world/level.dat': levelDat({ name: 'Names' }) });
      dirC = prepareServer(dir, 'C');
      writeFiles(dirC, { 'world/level.dat': levelDat({ name: 'Churn' }) });
      dirL = prepareServer(dir, 'L');
      writeFiles(dirL, { 'world/level.dat': levelDat({ name: 'Long' }), 'world/keep.txt': 'kept\n' });
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

const b = (...parts) => Buffer.concat(parts.map((p) => (Buffer.isBuffer(p) ? p : Buffer.from(p))));

// Every file below `root` as "relative path in hex → content", and every folder as "hex/".
function tree(root) {
  const out = new Map();
  const walk = (dir, rel) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true, encoding: 'buffer' })) {
      const r = rel ? b(rel, '/', e.name) : e.name;
      const p = b(dir, '/', e.name);
      if (e.isDirectory()) { out.set(r.toString('hex') + '/', null); walk(p, r); } else out.set(r.toString('hex'), fs.readFileSync(p));
    }
  };
  walk(Buffer.from(root), null);
  return out;
}

async function backupFile(name, file) {
  const l = await prog.api(`/api/instances/${name}/backups`);
  assert.equal(l.status, 200, JSON.stringify(l.json));
  const e = l.json.data.find((x) => x.file === file);
  assert.ok(e, JSON.stringify(l.json.data));
  return path.join(e.dir, e.file);
}

test('every name a Linux folder holds comes back from a backup byte for byte, and nothing else', { timeout: 180000 }, async () => {
  const names = [
    b('qz-', Buffer.from([0xff, 0xfe])),                  // not UTF-8, not GBK
    b('qz-back\\slash'),                                  // a backslash is part of the name
    b('qz-new\nline'),
    b('qz-colon:star*?<>|"'),                             // characters Windows refuses
    b('AUX'), b('trailing dot.'), b('qz-%5C-literal'),
    b('qz-dir-', Buffer.from([0xc3]), '/inner\\file'),     // a folder whose name is not UTF-8
    b('qz-tab\there/', Buffer.from([0x80]), '\r'),
    b('说明 文件.txt')                                     // an ordinary name stays ordinary
  ];
  const world = b(dirN, '/world');
  names.forEach((n, i) => {
    const p = b(world, '/', n);
    fs.mkdirSync(p.subarray(0, p.lastIndexOf('/')), { recursive: true });
    fs.writeFileSync(p, b(`file ${i}\n`, n, Buffer.from([0, 1, 2, 255])));
  });
  const before = tree(world.toString());

  const made = await prog.api('/api/instances/N/backups', { method: 'POST', body: {} });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  assert.equal(made.json.data.notStored, undefined);

  for (const n of names) fs.rmSync(b(world, '/', n.subarray(0, n.indexOf('/') < 0 ? n.length : n.indexOf('/'))), { recursive: true });
  const rs = await prog.api('/api/instances/N/backups/restore', { method: 'POST', body: { file: made.json.data.file } });
  assert.equal(rs.status, 200, JSON.stringify(rs.json));
  const after = tree(world.toString());
  assert.deepEqual([...after.keys()].sort(), [...before.keys()].sort(), 'the same paths, no other');
  for (const [k, v] of before) if (v) assert.ok(after.get(k).equals(v), 'content of ' + Buffer.from(k.replace(/\/$/, ''), 'hex').toString('latin1'));
  // Nothing was made beside the world either (a backslash taken for a separator, a name cut).
  assert.deepEqual(fs.readdirSync(dirN).filter((n) => !['world', 'server.properties', 'instance.json', 'server.jar', 'eula.txt', '.quarvane'].includes(n)), []);

});

test('a file whose path is longer than a ZIP entry can name is told when the backup is made; the rest restores', { timeout: 180000 }, async (t) => {
  // 256 folders of 255 bytes: a path of 65,543 bytes, past the 65,535 a ZIP name may have.
  const world = path.join(dirL, 'world'), seg = 'd'.repeat(255), home = process.cwd();
  // Removed whatever happens: a tree this deep is beyond what the temporary folders' own removal reaches.
  const removeDeep = () => assert.equal(spawnSync('rm', ['-rf', path.join(world, seg)]).status, 0);
  t.after(() => { if (fs.existsSync(path.join(world, seg))) removeDeep(); });
  try {
    process.chdir(world);
    for (let i = 0; i < 256; i++) { fs.mkdirSync(seg); process.chdir(seg); }
    fs.writeFileSync('f', 'deep\n');
  } finally { process.chdir(home); }
  const made = await prog.api('/api/instances/L/backups', { method: 'POST', body: {} });
  assert.equal(made.status, 200, JSON.stringify(made.json).slice(0, 500));
  const told = made.json.data.notStored || [];
  assert.equal(told.length, 1, JSON.stringify(told).slice(0, 300));
  assert.equal(told[0], 'world/' + (seg + '/').repeat(256) + 'f');

  removeDeep();
  fs.rmSync(path.join(world, 'keep.txt'));
  const rs = await prog.api('/api/instances/L/backups/restore', { method: 'POST', body: { file: made.json.data.file } });
  assert.equal(rs.status, 200, JSON.stringify(rs.json).slice(0, 500));
  assert.equal(fs.readFileSync(path.join(world, 'keep.txt'), 'utf8'), 'kept\n');
  assert.deepEqual(fs.readdirSync(world).sort(), ['keep.txt', 'level.dat']);
});

test('files that appear and vanish while backups run never fail one; what vanished is counted', { timeout: 300000 }, async () => {
  const qzc = path.join(dirC, 'world', 'qzc');
  const steady = {};
  for (let i = 0; i < 3000; i++) steady[`world/qzc/f${i}`] = `steady ${i}\n`;
  writeFiles(dirC, steady);
  // Three loops making and removing folders of files, each for at most four minutes and until
  // the stop file appears.
  const stop = path.join(tempDir('churn'), 'stop');
  const loop = `
import os, shutil, sys, time
root, n, stop = sys.argv[1], sys.argv[2], sys.argv[3]
end = time.time() + 240
while time.time() < end and not os.path.exists(stop):
    d = os.path.join(root, 'x' + n)
    os.makedirs(os.path.join(d, 'y'), exist_ok=True)
    for k in range(40):
        with open(os.path.join(d, 'y', 'a%d' % k), 'w') as f: f.write('churn %d\\n' % k)
    shutil.rmtree(d, ignore_errors=True)
`;
  const loops = [1, 2, 3].map((n) => spawn('python3', ['-c', loop, qzc, String(n), stop], { stdio: 'ignore' }));
  const exited = loops.map((c) => new Promise((r) => c.on('exit', r)));
  const results = [];
  try {
    // Ten backups, then more until one of them met a vanished file (the loops run all along).
    const deadline = Date.now() + 200000;
    while (results.length < 10 || !results.some((r) => r.json && r.json.data && r.json.data.vanished > 0)) {
      assert.ok(Date.now() < deadline, 'no backup met a vanished file: ' + JSON.stringify(results.map((r) => r.json)));
      results.push(await prog.api('/api/instances/C/backups', { method: 'POST', body: {} }));
      const last = results[results.length - 1];
      assert.equal(last.status, 200, `backup ${results.length}: ${JSON.stringify(last.json)}`);
      assert.equal(typeof last.json.data.vanished, 'number');
    }
    // A handover package of the same world is made under the same churn.
    const ex = await prog.api('/api/instances/C/transfer/export', { method: 'POST', body: { full: true, mode: 'handover', dest: tempDir('handover') } });
    assert.equal(ex.status, 200, JSON.stringify(ex.json));
    const task = await prog.taskEnded(ex.json.data.taskId, 180000, 'handover export');
    assert.ok(!task.error, task.error);
  } finally {
    fs.writeFileSync(stop, '');
    await until(() => Promise.race([Promise.all(exited).then(() => true), new Promise((r) => setTimeout(() => r(false), 500))]), 30000, 'churn loops ended');
  }
  // Every file that stayed is in the last backup, and the archive reads whole.
  const archive = await backupFile('C', results[results.length - 1].json.data.file);
  const py = spawnSync('python3', ['-c', [
    'import sys, zipfile',
    'z = zipfile.ZipFile(sys.argv[1])',
    'assert z.testzip() is None',
    'print(sum(1 for n in z.namelist() if n.startswith("world/qzc/f")))'].join('\n'), archive], { encoding: 'utf8' });
  assert.equal(py.status, 0, py.stderr);
  assert.equal(py.stdout.trim(), '3000');
  fs.rmSync(qzc, { recursive: true, force: true });
});
