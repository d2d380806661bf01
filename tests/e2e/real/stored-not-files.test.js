// What the program keeps, found to be something it cannot read, through the built program: a
// pipe where a backup should be is told as not a file (not as missing); a pipe put where the mod
// cart is kept closes the cart with why instead of showing it empty, and writes nothing over it;
// and an export whose package cannot be made for want of room names the folder on the full disk.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProgram, prepareServer, until, tempDir, fillDisk } = require('./lib.js');

const settled = JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true });
const asRoot = { skip: process.getuid() !== 0 && 'mounting a disk of the test\'s own needs root', timeout: 180000 };

test('a pipe named as a backup, and one put where the cart is kept, are told for what they are', { timeout: 120000 }, async () => {
  const prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), settled);
      const s = prepareServer(dir, 's1');
      fs.mkdirSync(path.join(s, 'world'));
      fs.writeFileSync(path.join(s, 'world', 'level.dat'), 'level');
    }
  });
  try {
    const backups = path.join(prog.dataDir, 'backups', 's1');
    fs.mkdirSync(backups, { recursive: true });
    execFileSync('mkfifo', [path.join(backups, 'zz-fifo.zip')]);
    const restore = await prog.api('/api/instances/s1/backups/restore', { method: 'POST', body: { file: 'zz-fifo.zip' } });
    assert.equal(restore.status, 409, JSON.stringify(restore.json));
    assert.ok(restore.json.error.includes(path.join(backups, 'zz-fifo.zip') + ' 不是普通文件（可能是管道或设备）'), restore.json.error);
    assert.equal(fs.readFileSync(path.join(prog.dataDir, 'servers', 's1', 'world', 'level.dat'), 'utf8'), 'level');

    const cartDir = path.join(prog.dataDir, 'data', 'modcart');
    const shown = await prog.api('/api/modcart');
    assert.equal(shown.status, 200, JSON.stringify(shown.json));
    fs.mkdirSync(cartDir, { recursive: true });
    execFileSync('mkfifo', [path.join(cartDir, 'cart.json')]);
    for (const [what, send] of [['list', () => prog.api('/api/modcart')], ['clear', () => prog.api('/api/modcart/clear', { method: 'POST', body: {} })]]) {
      const r = await send();
      assert.equal(r.status, 503, what + ': ' + JSON.stringify(r.json));
      assert.ok(r.json.error.includes('待装清单的存档 cart.json') && r.json.error.includes('不是普通文件'), what + ': ' + r.json.error);
    }
    assert.ok(fs.lstatSync(path.join(cartDir, 'cart.json')).isFIFO(), 'the pipe is still there');
    fs.rmSync(path.join(cartDir, 'cart.json'));
    assert.equal((await prog.api('/api/modcart')).status, 200);
  } finally {
    await prog.stop();
  }
});

test('an export that finds the data folder\'s disk full names that folder', asRoot, async () => {
  // The data folder's cache is a full 1 MB disk; the export goes to a folder with room.
  const wrap = ['unshare', '-m', 'sh', '-c', 'mkdir -p "$0" && mount -t tmpfs -o size=1m,mode=0755 tmpfs "$0" && exec "$@"', ''];
  const dest = tempDir('export-dest');
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      wrap[5] = path.join(dir, 'cache');
      fs.writeFileSync(path.join(dir, 'config.json'), settled);
      const s = prepareServer(dir, 's1');
      fs.mkdirSync(path.join(s, 'world'));
      fs.writeFileSync(path.join(s, 'world', 'level.dat'), 'level');
    }
  });
  try {
    const room = fs.statfsSync(dest);
    assert.ok(room.bavail * room.bsize > 300 << 20, 'the destination has room: ' + room.bavail * room.bsize);
    // The cache's folder made first: the package is what finds no room.
    const cache = path.join('/proc', String(prog.child.pid), 'root', prog.dataDir, 'cache');
    fs.mkdirSync(path.join(cache, 'transfer'), { recursive: true });
    fillDisk(cache);
    const exp = await prog.api('/api/instances/s1/transfer/export', { method: 'POST', body: { mode: 'handover', dest } });
    assert.equal(exp.status, 200, JSON.stringify(exp.json));
    const id = exp.json.data.taskId;
    const task = await until(async () => { const t = (await prog.api('/api/tasks/' + id)).json.data; return t && t.ended && t; }, 60000, 'the export to end');
    assert.match(task.error || '', /磁盘空间不够/, JSON.stringify(task));
    assert.ok(task.error.includes(path.join(prog.dataDir, 'cache', 'transfer') + ' 所在的磁盘'), task.error);
    assert.deepEqual(fs.readdirSync(dest), []);
  } finally {
    await prog.stop();
    fs.rmSync(dest, { recursive: true, force: true });
  }
});
