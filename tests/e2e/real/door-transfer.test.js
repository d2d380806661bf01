// Links inside a server folder that lead out of it, met by what packs and unpacks the folder:
// the handover export downloaded from a LAN page, backups and their restore. What the links lead
// to is never packed, written or deleted; the package, the backup's log and the refusals name
// the link. The program runs in a network namespace of its own so the export is made and fetched
// by a LAN session. Needs root and ip.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, execFile, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, fakesBinary, tempDir, prepareServer, until } = require('./lib.js');
const { makeLan, removeLan } = require('./netlab.js');

const NS_SRV = 'qvd' + process.pid + 's', NS_CLI = 'qvd' + process.pid + 'c';
const SRV_IP = '10.79.0.1', CLI_IP = '10.79.0.2';
const PASSWORD = 'door-s3cret';
const OUT_HINT = '请把整个服务器文件夹';

const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const skip = asRoot ? false : 'cannot run as an ordinary user: network namespaces need root (CI runs as root)';


let prog, made = false, home, outside, cookie = '';

// A request made from a namespace; the body comes back as base64 so a package survives.
function fetchIn(ns, url, init) {
  const script = 'const [u, i] = JSON.parse(process.argv[1]); fetch(u, i).then(async (r) => process.stdout.write(JSON.stringify({ status: r.status, cookie: r.headers.get("set-cookie") || "", body: Buffer.from(await r.arrayBuffer()).toString("base64") })), (e) => process.stdout.write(JSON.stringify({ status: 0, body: Buffer.from(String(e)).toString("base64") })));';
  return new Promise((resolve, reject) => {
    execFile('ip', ['netns', 'exec', ns, process.execPath, '-e', script, JSON.stringify([url, init || {}])], { maxBuffer: 1 << 28 }, (err, out) => {
      if (err) reject(err); else resolve(JSON.parse(out));
    });
  });
}
function asJson(r) { return { status: r.status, json: JSON.parse(Buffer.from(r.body, 'base64').toString('utf8') || 'null'), cookie: r.cookie }; }
// The owner at this computer, with the run token.
async function hostApi(p, init) {
  init = init || {};
  return asJson(await fetchIn(NS_SRV, prog.base + p, { method: init.method || 'GET', headers: { 'X-Token': prog.token, 'Content-Type': 'application/json' },
    body: init.body ? JSON.stringify(init.body) : undefined }));
}
// A LAN device with a session.
function lanUrl(p) { return 'http://' + SRV_IP + ':' + prog.port + p; }
async function lanApi(p, init) {
  init = init || {};
  return asJson(await fetchIn(NS_CLI, lanUrl(p), { method: init.method || 'GET', headers: { Cookie: cookie, 'Content-Type': 'application/json' },
    body: init.body ? JSON.stringify(init.body) : undefined }));
}
async function taskEnd(api, id) {
  return until(async () => { const t = (await api('/api/tasks/' + id)).json.data; return t.ended && t; }, 120000, 'task ' + id);
}
function zipNames(file) {
  const py = spawnSync('python3', ['-c', 'import sys, zipfile; print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', file], { encoding: 'utf8' });
  assert.equal(py.status, 0, py.stderr);
  return py.stdout.split('\n').filter(Boolean);
}
function zipText(file, name) {
  const py = spawnSync('python3', ['-c', 'import sys, zipfile; sys.stdout.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]).decode())', file, name], { encoding: 'utf8' });
  assert.equal(py.status, 0, py.stderr);
  return py.stdout;
}
// Every file below a folder with its bytes, to see that nothing there changed.
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p); else if (e.isFile()) out[path.relative(dir, p)] = require('node:crypto').createHash('sha1').update(fs.readFileSync(p)).digest('hex');
    }
  };
  walk(dir);
  return out;
}
function world(dir, tag) {
  fs.mkdirSync(path.join(dir, 'region'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'level.dat'), 'level ' + tag);
  fs.writeFileSync(path.join(dir, 'region', 'r.0.0.mca'), 'region ' + tag);
}

test.before(async () => {
  if (skip) return;
  assert.ok(fakesBinary(), 'qv_fakeservices is not built');
  makeLan(NS_SRV, NS_CLI, SRV_IP, [CLI_IP]);
  made = true;
  const hash = execFileSync(fakesBinary(), ['--bcrypt', PASSWORD]).toString().trim();
  outside = tempDir('door-outside');
  world(path.join(outside, 'elsewhere'), 'outside');
  fs.writeFileSync(path.join(outside, 'elsewhere', 'keep.txt'), 'a file of the user');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'outside-secret-line');
  home = tempDir('door-home');
  const data = path.join(home, 'data');
  prog = await startProgram({
    home,
    wrap: ['ip', 'netns', 'exec', NS_SRV],
    // The sealing key kept in the data folder, as when the program keeps everything beside itself.
    env: { XDG_CONFIG_HOME: path.join(data, 'cfg') },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'),
        JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: true, accessPasswordHash: hash }));
      // The world is a link to the data folder itself.
      fs.symlinkSync(dir, path.join(prepareServer(dir, 's3'), 'world'));
      // The world is a link that stays inside: it is packed as the world.
      const s4 = prepareServer(dir, 's4');
      world(path.join(s4, 'worlds', 'main'), 's4');
      fs.symlinkSync('worlds/main', path.join(s4, 'world'));
      fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(s4, 'worlds', 'main', 'stolen.txt'));
      fs.symlinkSync(outside, path.join(s4, 'config'));
      world(path.join(prepareServer(dir, 's5'), 'world'), 's5');
    }
  });
  // The secrets file and the sealing key exist once the program keeps a secret.
  assert.equal((await hostApi('/api/mcp', { method: 'PUT', body: { enabled: true } })).status, 200);
  for (const f of ['config.json', 'secrets.json', 'cfg/quarvane/seal.key']) assert.ok(fs.existsSync(path.join(prog.dataDir, f)), f);
  const login = asJson(await fetchIn(NS_CLI, lanUrl('/api/login'), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ password: PASSWORD }) }));
  assert.equal(login.status, 200, JSON.stringify(login.json));
  cookie = login.cookie.split(';')[0];
});
test.after(async () => {
  if (prog) await prog.stop();
  if (home) fs.rmSync(home, { recursive: true, force: true });
  if (outside) fs.rmSync(outside, { recursive: true, force: true });
  if (made) removeLan(NS_SRV, NS_CLI);
});

test('a handover package downloaded by a LAN page holds nothing a link leads out to, and names the links', { skip, timeout: 240000 }, async () => {
  const cases = [
    { inst: 's3', out: ['world'], packed: [] },
    { inst: 's4', out: ['config', 'world/stolen.txt'], packed: ['instance/world/level.dat', 'instance/world/region/r.0.0.mca'] }
  ];
  for (const c of cases) {
    const ex = await lanApi('/api/instances/' + c.inst + '/transfer/export', { method: 'POST', body: { mode: 'handover' } });
    assert.equal(ex.status, 200, JSON.stringify(ex.json));
    const id = ex.json.data.taskId;
    const t = await taskEnd(lanApi, id);
    assert.ok(!t.error, t.error);
    const dl = await fetchIn(NS_CLI, lanUrl('/api/transfer/export/' + id + '/download'), { headers: { Cookie: cookie } });
    assert.equal(dl.status, 200, c.inst);
    const file = path.join(home, c.inst + '.qvpack');
    fs.writeFileSync(file, Buffer.from(dl.body, 'base64'));
    const names = zipNames(file);
    for (const n of names) {
      assert.ok(!/(config\.json|secrets\.json|seal\.key|secret\.txt|keep\.txt|stolen\.txt)$/.test(n) && !n.startsWith('instance/config/'), c.inst + ': ' + n);
    }
    for (const n of c.packed) assert.ok(names.includes(n), c.inst + ' lacks ' + n + '\n' + names.join('\n'));
    const bytes = fs.readFileSync(file);
    for (const secret of ['outside-secret-line', 'accessPasswordHash']) assert.ok(!bytes.includes(secret), c.inst + ' holds ' + secret);
    // The package and the task's log name every link left out, with what to do instead.
    const excluded = JSON.parse(zipText(file, 'manifest.json')).excluded.join('\n');
    const log = t.log.join('\n');
    for (const link of c.out) {
      assert.ok(excluded.includes(link), c.inst + ' manifest: ' + excluded);
      assert.ok(log.includes(link), c.inst + ' log: ' + log);
    }
    assert.ok(log.includes(OUT_HINT), log);
  }
});

// A backup archive of the server, as the backup list tells it.
async function backupFile(inst, label) {
  const list = (await hostApi('/api/instances/' + inst + '/backups')).json.data;
  const b = list.find((x) => x.label === label);
  assert.ok(b, JSON.stringify(list));
  return path.join(b.dir, b.file);
}

test('a backup leaves out and names links out of the world, and refuses a world that is a link out', { skip, timeout: 120000 }, async () => {
  const s4 = path.join(prog.dataDir, 'servers', 's4');
  const made = await hostApi('/api/instances/s4/backups', { method: 'POST', body: { label: 'inside' } });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  const names = zipNames(await backupFile('s4', 'inside'));
  assert.deepEqual(names.sort(), ['world/level.dat', 'world/region/r.0.0.mca']);
  assert.ok(fs.readFileSync(path.join(s4, 'worlds', 'main', 'level.dat'), 'utf8'), 'level s4');

  const r = await hostApi('/api/instances/s3/backups', { method: 'POST', body: { label: 'out' } });
  assert.equal(r.status, 403, JSON.stringify(r.json));
  assert.match(r.json.error, /「world」是指向服务器文件夹外面的链接/);
  assert.ok((r.json.hint || '').includes(OUT_HINT), JSON.stringify(r.json));
  assert.deepEqual((await hostApi('/api/instances/s3/backups')).json.data, []);
});

test('a restore never writes or deletes through a world folder that is a link out', { skip, timeout: 120000 }, async () => {
  const dir = path.join(prog.dataDir, 'servers', 's5');
  const made = await hostApi('/api/instances/s5/backups', { method: 'POST', body: { label: 'keep' } });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  const file = path.basename(await backupFile('s5', 'keep'));
  fs.rmSync(path.join(dir, 'world'), { recursive: true });
  fs.symlinkSync(path.join(outside, 'elsewhere'), path.join(dir, 'world'));
  const before = snapshot(outside);
  const r = await hostApi('/api/instances/s5/backups/restore', { method: 'POST', body: { file } });
  const t = r.json.data && r.json.data.taskId ? await taskEnd(hostApi, r.json.data.taskId) : null;
  const error = t ? t.error : r.json.error;
  assert.ok(error && error.includes('「world」是指向服务器文件夹外面的链接'), JSON.stringify(t || r.json));
  assert.deepEqual(snapshot(outside), before, 'the folder the link leads to is untouched');
  assert.ok(fs.lstatSync(path.join(dir, 'world')).isSymbolicLink());
});
