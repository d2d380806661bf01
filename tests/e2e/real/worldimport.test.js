// World import through the built program: uploads into the upload folder and their refusals,
// scans and plans, the import into a running fake server (stopped first, cancelled, refused for
// a changed level-name or a world another program holds), restore points and the return, a kill
// of the program in the middle of a copy, and a new server made from a world.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const crypto = require('node:crypto');
const { spawn } = require('node:child_process');
const { startProgram, prepareServer, until, startFakes, javaPath } = require('./lib.js');
const { levelDat, worldFiles, writeFiles, worldZip } = require('./worlds.js');

const sha256 = (b) => crypto.createHash('sha256').update(b).digest('hex');
const OLD = levelDat({ name: 'Old world' });

let fakes, prog, dirA;
test.before(async () => {
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  fakes = await startFakes();
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A');
      writeFiles(dirA, { 'world/level.dat': OLD, 'world/region/r.0.0.mca': Buffer.alloc(5000, 1) });
      const b = prepareServer(dir, 'B');
      writeFiles(b, { 'world/level.dat': OLD });
      prepareServer(dir, 'C');
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); if (fakes) await fakes.stop(); });

const uploadDir = () => path.join(prog.dataDir, 'cache', 'worldimport', 'uploads');
const uploads = () => { try { return fs.readdirSync(uploadDir()); } catch (e) { return []; } };

async function upload(bytes, name, fields) {
  const fd = new FormData();
  for (const [k, v] of Object.entries(fields || {})) fd.append(k, v);
  fd.append('file', new Blob([bytes]), name || 'map.zip');
  const res = await fetch(prog.base + '/api/world/upload', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  return { status: res.status, json: await res.json().catch(() => null) };
}

// A raw upload whose body the test sends itself; resolves the status line and body text.
function rawUpload(headers, parts) {
  return new Promise((resolve) => {
    const sock = net.connect(prog.port, '127.0.0.1');
    let text = '';
    sock.on('data', (b) => { text += b.toString(); });
    sock.on('close', () => resolve({ text, status: +((/^HTTP\/1\.1 (\d+)/.exec(text) || [])[1] || 0) }));
    sock.on('error', () => {});
    sock.write('POST /api/world/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: ' + prog.token + '\r\n' + headers + '\r\n');
    for (const p of parts || []) sock.write(p);
    resolve.sock = sock;
    rawUpload.last = sock;
  });
}

async function finished(taskId) {
  return prog.taskEnded(taskId, 180000, 'task ' + taskId);
}
async function status(name) { return (await prog.api('/api/instances/' + encodeURIComponent(name) + '/world')).json.data.status; }
async function startServer(name) {
  const r = await prog.api('/api/instances/' + name + '/start', { method: 'POST', body: {} });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  await until(async () => (await status(name)) === 'running', 60000, name + ' running');
}
async function planFor(inst, source) {
  const s = source.path ? await prog.api('/api/world/scan', { method: 'POST', body: { path: source.path } }) : await upload(source.zip);
  assert.equal(s.status, 200, JSON.stringify(s.json));
  const scan = s.json.data;
  const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, inst } });
  assert.equal(p.status, 200, JSON.stringify(p.json));
  return { scan, plan: p.json.data };
}
function journals(dir) {
  const root = path.join(dir, '.quarvane', 'world-import');
  try { return fs.readdirSync(root).map((id) => JSON.parse(fs.readFileSync(path.join(root, id, 'journal.json')))); } catch (e) { return []; }
}

test('uploads are stored, scanned and refused without leaving files', async () => {
  const ok = await upload(worldZip({ name: 'Zipped' }), 'My Map.zip');
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  assert.equal(ok.json.data.kind, 'java-world');
  assert.equal(ok.json.data.source.name, 'My Map.zip');
  assert.equal(ok.json.data.candidates.length, 1);
  assert.match(uploads().join(','), /^u[0-9a-f]{18}\.upload$/);
  assert.equal((await prog.api('/api/world/discard', { method: 'POST', body: { scanId: ok.json.data.id } })).status, 200);
  assert.deepEqual(uploads(), []);

  const empty = await upload(Buffer.alloc(0), 'empty.zip');
  assert.equal(empty.status, 400);
  assert.equal(empty.json.error, '上传的文件是空的');

  const fields = {};
  for (let i = 0; i < 16; i++) fields['f' + i] = 'x';
  const many = await upload(worldZip(), 'map.zip', fields);
  assert.equal(many.status, 400);
  assert.equal(many.json.error, '上传表单的字段太多，请只选择一个地图文件');

  const huge = 8 * 1024 ** 3 + 1024 ** 2 + 1;
  const big = await rawUpload('Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: ' + huge + '\r\n', []);
  assert.equal(big.status, 413);
  assert.match(big.text, /8 GB 的上限/);

  // Two uploads still being received hold both places; a third is turned away at once.
  const head = '--XX\r\nContent-Disposition: form-data; name="file"; filename="a.zip"\r\nContent-Type: application/zip\r\n\r\n';
  const hdrs = 'Content-Type: multipart/form-data; boundary=XX\r\nContent-Length: 100000\r\n';
  const socks = [];
  const pending = [];
  for (let i = 0; i < 2; i++) {
    pending.push(rawUpload(hdrs, [head, Buffer.alloc(1000, 1)]));
    socks.push(rawUpload.last);
  }
  await until(() => uploads().length === 2, 10000, 'two uploads receiving');
  const third = await upload(worldZip(), 'third.zip');
  assert.equal(third.status, 429);
  assert.equal(third.json.error, '同时上传的地图太多了，等前一个传完再试');

  // A stalled upload ends after the idle limit.
  const stalled = await Promise.all(pending);
  for (const s of stalled) assert.equal(s.status, 408, s.text);
  for (const s of socks) s.destroy();
  await until(() => uploads().length === 0, 10000, 'no upload left');
});

test('scans and plans', async () => {
  const rel = await prog.api('/api/world/scan', { method: 'POST', body: { path: 'worlds/map' } });
  assert.equal(rel.status, 400);
  assert.equal(rel.json.error, '请选一个完整的路径');

  // The server's own world as the source.
  const own = await planFor('A', { path: path.join(dirA, 'world') });
  assert.equal(own.plan.blocked, true);
  assert.ok(own.plan.issues.some((i) => i.code === 'source-is-target'));

  const src = path.join(prog.home, 'src1');
  writeFiles(src, worldFiles('Mine', { name: 'Mine' }));
  const { scan, plan } = await planFor('A', { path: path.join(src, 'Mine') });
  assert.equal(plan.needBytes, scan.candidates[0].bytes + 268435456);
  const rank = { block: 0, confirm: 1, warn: 2, info: 3 };
  const ranks = plan.issues.map((i) => rank[i.sev]);
  assert.deepEqual(ranks, [...ranks].sort((a, b) => a - b));
  assert.deepEqual(plan.replace, ['world']);
  assert.equal(plan.blocked, false, JSON.stringify(plan.issues));
  assert.equal(plan.relation, 'same');
});

test('import into a running server, then return to the old world', async () => {
  await startServer('A');
  const src = path.join(prog.home, 'src2');
  const files = worldFiles('New', { name: 'New map' });
  writeFiles(src, files);
  const { plan } = await planFor('A', { path: path.join(src, 'New') });
  assert.equal(plan.mustStop, true);
  const noStop = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } });
  assert.equal(noStop.json.error, '服务器正在运行。请先停止服务器，或者选「停服并导入」');
  const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true, stopFirst: true } });
  assert.equal(run.status, 200, JSON.stringify(run.json));
  const t = await finished(run.json.data.taskId);
  assert.ok(!t.error, JSON.stringify(t));
  assert.equal(t.result, '地图文件已导入，还没开服试过。服务器保持停止，启动后进服看看是不是这张地图');
  assert.equal(await status('A'), 'stopped');
  const j = journals(dirA).find((x) => x.state === 'committed');
  assert.ok(j, JSON.stringify(journals(dirA)));
  const oldDat = fs.readFileSync(path.join(dirA, '.quarvane', 'world-import', j.id, 'old', 'world', 'level.dat'));
  assert.equal(sha256(oldDat), j.oldLevelSha);
  assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), files['New/level.dat']);
  const again = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true, stopFirst: true } });
  assert.match(again.json.error, /^找不到这份导入计划/);

  // A second import makes the first point the older one.
  const second = await planFor('A', { path: path.join(src, 'New') });
  const run2 = await prog.api('/api/world/import', { method: 'POST', body: { planId: second.plan.id, confirm: 'replace', acknowledge: true } });
  assert.ok(!(await finished(run2.json.data.taskId)).error);
  const st = (await prog.api('/api/instances/A/world')).json.data;
  assert.equal(st.points.length, 2);
  const [newer, older] = st.points;
  assert.equal(newer.canReturn, true);
  assert.equal(older.canReturn, false);
  const refused = await prog.api('/api/instances/A/world/restore', { method: 'POST', body: { id: older.id, confirm: 'restore' } });
  assert.equal(refused.json.error, '这之后又导入过别的地图。请先换回最近那一次导入前的地图，再往前换');

  // Returning to the world before the newer import, then deleting that point, then returning
  // to the original world.
  const back = await prog.api('/api/instances/A/world/restore', { method: 'POST', body: { id: newer.id, confirm: 'restore' } });
  assert.ok(!(await finished(back.json.data.taskId)).error);
  const del = await prog.api('/api/instances/A/world/delete', { method: 'POST', body: { id: 'x/' + newer.id, confirm: 'delete' } });
  assert.equal(del.status, 200, JSON.stringify(del.json));
  assert.equal(fs.existsSync(path.join(dirA, '.quarvane', 'world-import', newer.id)), false);
  const back2 = await prog.api('/api/instances/A/world/restore', { method: 'POST', body: { id: older.id, confirm: 'restore' } });
  const done = await finished(back2.json.data.taskId);
  assert.match(done.result, /^已经换回导入前的地图，旧地图的 level.dat 核对一致/);
  assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), OLD);
  const kept = path.join(dirA, '.quarvane', 'world-import', older.id, 'after-restore', 'world', 'level.dat');
  assert.deepEqual(fs.readFileSync(kept), files['New/level.dat']);
  const after = (await prog.api('/api/instances/A/world')).json.data;
  assert.equal(after.points[0].state, 'restored');
  assert.ok(after.points[0].keptBytes > 0);
});

test('refusals leave the world as it was', async () => {
  const dirB = path.join(prog.dataDir, 'servers', 'B');
  const before = fs.readFileSync(path.join(dirB, 'world', 'level.dat'));
  const src = path.join(prog.home, 'src3');
  writeFiles(src, worldFiles('Big', { name: 'Big', extra: Object.fromEntries(Array.from({ length: 300 }, (_, i) => ['Big/region/r.' + i + '.1.mca', Buffer.alloc(1 << 20, i)])) }));

  // level-name changed after planning.
  let { plan } = await planFor('B', { path: path.join(src, 'Big') });
  fs.appendFileSync(path.join(dirB, 'server.properties'), 'level-name=other\n');
  let run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } });
  let t = await finished(run.json.data.taskId);
  assert.match(t.error, /^地图或服务器在预览以后变过了/);
  fs.writeFileSync(path.join(dirB, 'server.properties'), fs.readFileSync(path.join(dirB, 'server.properties'), 'utf8').replace('level-name=other\n', ''));

  // Cancelled while copying.
  ({ plan } = await planFor('B', { path: path.join(src, 'Big') }));
  run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } });
  const id = run.json.data.taskId;
  await until(async () => ((await prog.api('/api/tasks/' + id)).json.data.steps[1] || {}).status === 'running', 30000, 'copying');
  const c = await prog.api('/api/world/cancel', { method: 'POST', body: { taskId: id } });
  assert.equal(c.status, 200, JSON.stringify(c.json));
  t = await finished(id);
  assert.equal(t.cancelled, true);
  assert.equal(t.error, '已取消，没有替换任何文件');
  const late = await prog.api('/api/world/cancel', { method: 'POST', body: { taskId: id } });
  assert.equal(late.json.error, '这个任务已经不能取消了');
  const rolled = journals(dirB).find((x) => x.state === 'rolled-back' && x.error === '已取消，没有替换任何文件');
  assert.ok(rolled);
  assert.equal(fs.existsSync(path.join(dirB, '.quarvane', 'world-import', rolled.id, 'new')), false);

  // A world held by a server started outside the program.
  const outside = spawn(javaPath(), ['-jar', 'server.jar', 'nogui'], { cwd: dirB, stdio: ['pipe', 'pipe', 'pipe'] });
  try {
    let out = '';
    outside.stdout.on('data', (b) => { out += b; });
    await until(() => /Done \(/.test(out), 60000, 'outside server ready');
    ({ plan } = await planFor('B', { path: path.join(src, 'Big') }));
    run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } });
    t = await finished(run.json.data.taskId);
    assert.match(t.error, /^「world」正被别的程序使用/);
  } finally {
    outside.stdin.write('stop\n');
    await new Promise((r) => { outside.once('exit', r); setTimeout(() => { outside.kill('SIGKILL'); r(); }, 20000); });
  }
  assert.deepEqual(fs.readFileSync(path.join(dirB, 'world', 'level.dat')), before);
});

test('a new server made from a world', async () => {
  const up = await upload(worldZip({ name: 'Fresh', folder: 'Fresh' }), 'fresh.zip');
  const scan = up.json.data;
  const p = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, newInst: true, core: 'vanilla', mc: '1.20.1' } });
  assert.equal(p.status, 200, JSON.stringify(p.json));
  assert.equal(p.json.data.blocked, false, JSON.stringify(p.json.data.issues));
  const c = await prog.api('/api/instances', { method: 'POST', body: { name: 'FromMap', core: 'vanilla', mc: '1.20.1', eula: true, worldPlan: p.json.data.id, worldAck: true } });
  assert.equal(c.status, 200, JSON.stringify(c.json));
  const t = await finished(c.json.data.taskId);
  assert.ok(!t.error, JSON.stringify(t.log));
  const dir = path.join(prog.dataDir, 'servers', 'FromMap');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'world', 'level.dat')), levelDat({ name: 'Fresh' }));
  const st = (await prog.api('/api/instances/FromMap/world')).json.data;
  assert.equal(st.points.length, 1);
  assert.equal(st.points[0].state, 'committed');
  assert.equal(st.points[0].hasOld, false);
  const twice = await prog.api('/api/instances', { method: 'POST', body: { name: 'FromMap2', core: 'vanilla', mc: '1.20.1', eula: true, worldPlan: p.json.data.id, worldAck: true } });
  assert.match(twice.json.error, /^找不到这份导入计划/);
});
