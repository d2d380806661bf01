// A server's heap as every route that takes one holds it, against the built program: what the
// page's memory field refuses is refused in the page's words, whoever sends it, and nothing is
// changed or started for it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, fakeServerJar, until } = require('./lib.js');

let prog, adoptDir;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { xmxMb: 1536 });
      // a server folder the program has not seen, for the adoption
      adoptDir = path.join(path.dirname(dir), 'old server');
      fs.mkdirSync(adoptDir);
      fs.copyFileSync(fakeServerJar(), path.join(adoptDir, 'server.jar'));
      fs.writeFileSync(path.join(adoptDir, 'server.properties'), 'server-port=25590\n');
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

test('a heap the page\'s memory field refuses is refused by every route in the page\'s words, and starts nothing', { timeout: 120000 }, async () => {
  // a handover package of A, uploaded as the page uploads one
  const ex = await prog.api('/api/instances/A/transfer/export', { method: 'POST', body: { full: false, mode: 'handover' } });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const exported = await prog.taskEnded(ex.json.data.taskId, 60000, 'the export');
  assert.ok(!exported.error, exported.error);
  const up = await prog.upload('/api/transfer/upload', {}, [['file', fs.readFileSync(exported.result), 'A.qvpack']]);
  assert.equal(up.status, 200, up.text);
  const pack = up.json.data.file;

  const ram = (await prog.api('/api/app')).json.data.ramMb;
  const sentence = '内存要填 1024 到 ' + Math.max(2048, ram - 2048) + ' 之间的整数（单位 MB）';
  const tasks = async () => (await prog.api('/api/tasks')).json.data.length;
  const stored = () => JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'instance.json'), 'utf8')).xmxMb;
  const uploads = path.join(prog.dataDir, 'cache', 'import');
  const uploaded = () => (fs.existsSync(uploads) ? fs.readdirSync(uploads).sort() : []);
  const before = { tasks: await tasks(), uploads: uploaded() };

  const json = (method, url, body) => (xmxMb) => prog.api(url, { method, body: { ...body, xmxMb } });
  const routes = {
    'server settings': json('PUT', '/api/instances/A/settings', {}),
    'creation': json('POST', '/api/instances', { name: 'new', core: 'vanilla', mc: '1.20.1', port: 25591, eula: true }),
    'adoption': json('POST', '/api/adopt', { dir: adoptDir, name: 'adopted', core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', eula: true }),
    'handover import': json('POST', '/api/transfer/import', { file: pack, name: 'handed', eula: true }),
    // the page's form sends every field as text
    'modpack import': async (xmxMb) => {
      const r = await prog.upload('/api/import/modpack', { name: 'pack', eula: 'true', xmxMb: String(xmxMb) },
        [['file', Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary'), 'pack.zip']]);
      return { status: r.status, json: r.json };
    }
  };
  // every cell answered, so a failure shows the whole table
  const wrong = [];
  for (const [route, send] of Object.entries(routes)) {
    for (const xmx of [0, -1, -5000, 999999, 'lots']) {
      const r = await send(xmx);
      if (r.status !== 400 || r.json.error !== sentence) wrong.push(route + ' with ' + JSON.stringify(xmx) + ' → ' + r.status + ' ' + JSON.stringify(r.json));
    }
  }
  assert.deepEqual(wrong, []);
  assert.equal(await tasks(), before.tasks, JSON.stringify((await prog.api('/api/tasks')).json.data));
  assert.equal(stored(), 1536);
  assert.deepEqual((await prog.instances()).map((i) => i.name), ['A']);
  assert.deepEqual(uploaded(), before.uploads);

  // Left out, each route keeps what it does without an amount; sent in range, it is taken.
  assert.equal((await prog.api('/api/instances/A/settings', { method: 'PUT', body: { extraJvm: ['-Dqv.kept=1'] } })).status, 200);
  assert.equal(stored(), 1536);
  assert.equal((await prog.api('/api/instances/A/settings', { method: 'PUT', body: { xmxMb: 2048 } })).status, 200);
  assert.equal(stored(), 2048);
});
