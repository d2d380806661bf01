// The program killed with SIGKILL while an import copies an uploaded world, then started again
// on the same data folder: the change is rolled back, the server's world is as it was, the
// upload folder is empty and the server starts.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, until, startFakes } = require('./lib.js');
const { levelDat, worldFiles, writeFiles } = require('./worlds.js');
const { zip } = require('./lib.js');

test('a kill during the copy is undone at the next start', async () => {
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  const fakes = await startFakes();
  const env = { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile };
  const old = levelDat({ name: 'Old world' });
  let dirA;
  const prog = await startProgram({
    env,
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A');
      writeFiles(dirA, { 'world/level.dat': old });
    }
  });
  let again = null;
  try {
    const extra = {};
    for (let i = 0; i < 400; i++) extra['Big/region/r.' + i + '.0.mca'] = Buffer.alloc(1 << 20, i & 255);
    const up = await prog.upload('/api/world/upload', {}, [['file', zip(worldFiles('Big', { name: 'Big', extra })), 'big.zip']]);
    assert.equal(up.status, 200, up.text);
    const scan = up.json.data;
    const p = (await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, inst: 'A' } })).json.data;
    const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: p.id, confirm: 'replace', acknowledge: true } });
    const id = run.json.data.taskId;
    await until(async () => {
      const t = (await prog.api('/api/tasks/' + id)).json.data;
      return t.done > 0 && !t.ended;
    }, 60000, 'copying');
    prog.child.kill('SIGKILL');
    await new Promise((r) => prog.child.once('exit', r));

    // The same data folder, started again.
    again = await startProgram({ home: prog.home, env });
    const root = path.join(dirA, '.quarvane', 'world-import');
    const ids = fs.readdirSync(root);
    assert.equal(ids.length, 1);
    const j = JSON.parse(fs.readFileSync(path.join(root, ids[0], 'journal.json')));
    assert.equal(j.state, 'rolled-back');
    assert.equal(j.error, '暂存没有完成就中断了，没有替换任何文件');
    assert.equal(fs.existsSync(path.join(root, ids[0], 'new')), false);
    assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), old);
    assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'cache', 'worldimport', 'uploads')), []);
    const st = await again.api('/api/instances/A/start', { method: 'POST', body: {} });
    assert.equal(st.status, 200, JSON.stringify(st.json));
    await until(async () => (await again.api('/api/instances/A/world')).json.data.status === 'running', 60000, 'A running');
    await again.api('/api/instances/A/stop', { method: 'POST', body: {} });
    await until(async () => (await again.api('/api/instances/A/world')).json.data.status === 'stopped', 60000, 'A stopped');
  } finally {
    if (again) await again.stop();
    // a failure before the kill leaves the first program running
    await prog.stop();
    await fakes.stop();
  }
});
