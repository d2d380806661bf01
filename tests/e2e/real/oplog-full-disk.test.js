// The operation log on a disk that fills up and is freed again, through the built program: its
// folder is a small tmpfs of the program's own mount namespace (gone with it). Saves made while
// the disk is full still answer 200 (the audit trail never stops an operation); a record is
// written whole or not at all, so once room is back every later record reads back and the file
// holds no torn line.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, fillDisk } = require('./lib.js');

const asRoot = { skip: process.getuid() !== 0 && 'mounting a disk of the test\'s own needs root', timeout: 180000 };

test('the operation log on a disk that fills and frees again keeps every record after it whole', asRoot, async () => {
  const wrap = ['unshare', '-m', 'sh', '-c', 'mkdir -p "$0" && mount -t tmpfs -o size=2m,mode=0700 tmpfs "$0" && exec "$@"', ''];
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      wrap[5] = path.join(dir, 'logs');
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A');
    }
  });
  try {
    // Records large enough that a few cross into a page the full disk has no room for.
    const save = (motd) => prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'motd', value: motd + ' ' + 'x'.repeat(600) }] } });
    const before = await save('before-the-fill');
    assert.equal(before.status, 200, JSON.stringify(before.json));
    // The logs' disk as the program sees it.
    const logs = path.join('/proc', String(prog.child.pid), 'root', prog.dataDir, 'logs');
    const free = fillDisk(logs);
    try {
      for (let i = 0; i < 40; i++) {
        const r = await save('while-full-' + i);
        assert.equal(r.status, 200, 'save ' + i + ' while the log\'s disk is full: ' + JSON.stringify(r.json));
      }
    } finally {
      free();
    }
    const marks = ['after-the-fill-1', 'after-the-fill-2'];
    for (const m of marks) assert.equal((await save(m)).status, 200);

    const ops = path.join(logs, 'ops');
    const months = fs.readdirSync(ops).filter((n) => /^\d{4}-\d{2}\.jsonl$/.test(n));
    assert.equal(months.length, 1, months.join(', '));
    const lines = fs.readFileSync(path.join(ops, months[0]), 'utf8').split('\n');
    assert.equal(lines.pop(), '', 'the file ends with a whole line');
    const torn = lines.filter((l) => { try { return typeof JSON.parse(l).t !== 'string'; } catch (e) { return true; } });
    assert.deepEqual(torn.map((l) => l.slice(0, 120)), [], 'no torn line is left in the file');

    const log = await prog.api('/api/ops/log?op=instance.props&limit=1000');
    assert.equal(log.status, 200, JSON.stringify(log.json));
    const motds = log.json.data.map((r) => JSON.stringify(r.args || {}));
    for (const m of ['before-the-fill'].concat(marks)) assert.equal(motds.filter((a) => a.includes(m)).length, 1, m + ' is read back once');
    assert.equal(log.json.data.length, lines.length, 'every line of the file is a record read back');
  } finally {
    await prog.stop();
  }
});
