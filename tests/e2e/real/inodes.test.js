// A disk that has room left but can take no more files (every inode used): a backup, a settings
// save, a server's properties and a start each say so, in the same words and with the same code,
// instead of calling the disk full or blaming the space left. The data folder is a real tmpfs of
// few inodes, mounted in a mount namespace of the program's own (gone with it).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, freePort } = require('./lib.js');

const asRoot = { skip: process.getuid() !== 0 && 'mounting a disk of the test\'s own needs root', timeout: 180000 };

test('a disk out of inodes is told as one that can hold no more files, by every write, with 507', asRoot, async () => {
  const port = await freePort();
  // The folder prepared is copied onto the tmpfs mounted over it.
  const wrap = ['unshare', '-m', 'sh', '-c',
    'cp -a "$0" "$0.src" && mount -t tmpfs -o size=64m,nr_inodes=600 tmpfs "$0" && cp -a "$0.src/." "$0" && rm -rf "$0.src" && exec "$@"', ''];
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      wrap[5] = dir;
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { port });
    }
  });
  try {
    // The disk as the program sees it: filled with empty files until it takes no more.
    const disk = path.join('/proc', String(prog.child.pid), 'root', prog.dataDir);
    const filler = path.join(disk, 'filler');
    fs.mkdirSync(filler);
    for (let i = 0; ; i++) {
      try {
        fs.writeFileSync(path.join(filler, String(i)), '');
      } catch (e) {
        assert.equal(e.code, 'ENOSPC', e.message);
        break;
      }
    }
    const st = fs.statfsSync(disk);
    assert.ok(st.bavail * st.bsize > 32 << 20, 'room is left: ' + st.bavail * st.bsize);

    const say = /磁盘上能放的文件数已经用完了（inode 用完了），.*放不下新文件了/;
    const answers = {
      backup: await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: '手动' } }),
      settings: await prog.api('/api/config', { method: 'PUT', body: { backupKeep: 5 } }),
      properties: await prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'motd', value: 'changed' }] } }),
      start: await prog.api('/api/instances/A/start', { method: 'POST' })
    };
    const wrong = Object.entries(answers).filter(([, r]) => r.status !== 507 || !say.test(r.json.error) || /磁盘满了|空间不够|只剩/.test(r.json.error))
      .map(([what, r]) => `${what}: ${r.status} ${r.json.error}`);
    assert.deepEqual(wrong, []);
  } finally {
    await prog.stop();
  }
});
