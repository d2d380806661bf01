// Disks that take no more writes, through the built program in a mount namespace of the test's
// own: a world upload to a read-only disk says the disk is read-only (not that it is full), and a
// config file written through the API on a full disk answers 507 with the full disk's words.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer } = require('./lib.js');
const { worldZip } = require('./worlds.js');

const settled = JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true });
// The program runs in a mount namespace where `script` has mounted something at "$0"; the folder
// is filled in by prepare, which runs before the command line is put together.
function inNamespace(script) { return ['unshare', '-m', 'sh', '-c', script + ' && exec "$@"', '']; }
// Mounting needs root, as CI runs; an ordinary user's run counts these as skipped.
const asRoot = { skip: process.getuid() !== 0 && 'mounting a disk of the test\'s own needs root' };

test('a world upload to a read-only disk says the disk is read-only', asRoot, async () => {
  // A read-only disk with less room left than an upload keeps free: told as full, the person
  // would free space for nothing.
  const wrap = inNamespace('mount -t tmpfs -o size=64m,mode=755 tmpfs "$0" && mkdir "$0/uploads" && mount -o remount,ro "$0"');
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), settled);
      wrap[5] = path.join(dir, 'cache', 'worldimport');
      fs.mkdirSync(wrap[5], { recursive: true });
    }
  });
  try {
    const r = await prog.upload('/api/world/upload', {}, [['file', worldZip(), 'map.zip']]);
    assert.ok(r.status >= 400, r.text);
    assert.match(r.json.error, new RegExp('放上传文件的文件夹 ' + path.join(wrap[5], 'uploads') + ' 所在的盘是只读的，没有收下这个文件'));
    assert.doesNotMatch(r.json.error, /空间不够/);
  } finally {
    await prog.stop();
  }
});

test('a config file written on a full disk answers 507 in the full disk\'s words', asRoot, async () => {
  // The adopted server's folder is a 1 MB disk, filled before the program starts.
  const wrap = inNamespace('cp -a "$0" "$0.src" && mount -t tmpfs -o size=1m tmpfs "$0" && cp -a "$0.src/." "$0" && { head -c 4000000 /dev/zero > "$0/filler" 2>/dev/null; true; }');
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      wrap[5] = prepareServer(path.join(path.dirname(dir), 'disk'), 'full');
      fs.rmSync(path.join(wrap[5], 'server.jar'), { force: true });
      fs.mkdirSync(path.join(wrap[5], 'config'));
      fs.writeFileSync(path.join(wrap[5], 'config', 'a.toml'), 'a = 1\n');
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(Object.assign(JSON.parse(settled), { instanceDirs: [wrap[5]] })));
    }
  });
  try {
    for (const [what, body] of [['a change', { path: 'config/a.toml', mode: 'replace', content: 'a = 2\n' }],
      ['a new file', { path: 'config/b.toml', mode: 'replace', content: 'b = 2\n' }]]) {
      const r = await prog.api('/api/instances/full/config', { method: 'PUT', body });
      assert.equal(r.status, 507, what + ': ' + JSON.stringify(r.json));
      assert.match(r.json.error, /磁盘空间不够/, what);
    }
  } finally {
    await prog.stop();
  }
});
