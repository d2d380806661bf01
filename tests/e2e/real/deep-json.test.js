// Every kind of import through the built program with the JSON it carries nested a million deep
// in the fields the program reads: a handover package's manifest.json (its "instance" too), a
// Modrinth pack's modrinth.index.json, a CurseForge pack's manifest.json, an adopted folder's
// instance.json, a world archive that also carries a package's manifest.json, and the two mod
// manifests in runtimes/mods. Each is refused with a sentence naming the file, nothing is written,
// and the program and a running game server stay up. A server archive's own instance.json is
// never read (the program writes its own), so such an archive still imports.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, startFakes, prepareServer, freePort, tempDir, zip, layModBundle, until, fakeServerJar, javaPath } = require('./lib.js');
const { worldFiles } = require('./worlds.js');

const N = 1000000;
const DEEP = '['.repeat(N) + ']'.repeat(N);
const TOO_DEEP = (file) => file + ' 的内容嵌套太深（超过 64 层），没有读取';
// The same sentence told inside another sentence's brackets, which never nest.
const TOO_DEEP_INSIDE = (file) => file + ' 的内容嵌套太深，超过 64 层，没有读取';

// Every file under a folder, relative path → bytes (missing folder: empty).
function tree(root) {
  const out = {};
  const walk = (dir) => {
    if (!fs.existsSync(dir)) return;
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p); else out[path.relative(root, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(root);
  return out;
}

// The process whose working folder is dir (the game server's JVM), or 0.
function pidIn(dir) {
  for (const p of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(p)) continue;
    try { if (fs.readlinkSync('/proc/' + p + '/cwd') === dir) return +p; } catch (e) { /* gone or not ours */ }
  }
  return 0;
}
function alive(pid) { try { process.kill(pid, 0); return true; } catch (e) { return false; } }

async function upload(prog, route, name, bytes, fields) {
  const fd = new FormData();
  for (const [k, v] of Object.entries(fields || {})) fd.append(k, v);
  fd.append('file', new Blob([bytes]), name);
  const res = await fetch(prog.base + route, { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  return { status: res.status, json: await res.json().catch(() => null) };
}

test('JSON nested a million deep in any imported file is refused by name and nothing falls over', { timeout: 300000 }, async () => {
  const fakes = await startFakes();
  const work = tempDir('deep');
  const port = await freePort();
  let dirA, dirN;
  const prog = await startProgram({
    env: fakes ? { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile } : {},
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A', { port });
      dirN = prepareServer(dir, 'N', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      fs.mkdirSync(path.join(dirN, 'mods'), { recursive: true });
      fs.writeFileSync(path.join(dirN, 'mods', 'voicechat-neoforge-1.21.1-2.5.26.jar'),
        zip({ 'META-INF/neoforge.mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="2.5.26"\n' }));
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
      const mods = layModBundle(dir);
      fs.writeFileSync(path.join(mods, 'voicebridge-manifest.json'), '{"schema":1,"mod":{"id":' + DEEP + '}}');
      fs.writeFileSync(path.join(mods, 'manifest.json'), '{"schema":1,"jars":' + DEEP + '}');
    }
  });
  try {
    const started = await prog.api('/api/instances/A/start', { method: 'POST', body: {} });
    assert.equal(started.status, 200, JSON.stringify(started.json));
    const instA = async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A');
    await until(async () => (await instA()).status === 'running', 90000, 'A running');
    const java = await until(() => pidIn(fs.realpathSync(dirA)), 30000, 'the JVM of A');

    const adopt = path.join(work, 'adopt');
    fs.mkdirSync(adopt, { recursive: true });
    fs.copyFileSync(fakeServerJar(), path.join(adopt, 'server.jar'));
    fs.writeFileSync(path.join(adopt, 'eula.txt'), 'eula=true\n');
    fs.writeFileSync(path.join(adopt, 'instance.json'), '{"name":"adopted","core":"vanilla","extraJvm":' + DEEP + '}');
    const adoptBody = { dir: adopt, name: 'adopted', core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', port: await freePort(), eula: true };

    const worldZip = zip(Object.assign(worldFiles('MyMap'), {
      'manifest.json': '{"formatVersion":1,"instance":{"name":"x","extraJvm":' + DEEP + '}}', 'instance/server.properties': 'a=b\n'
    }));
    const form = { name: 'deep', port: String(await freePort()), eula: 'true', xmxMb: '1024', whitelist: 'false' };
    const rows = [
      { kind: 'handover package', file: 'manifest.json', run: () => upload(prog, '/api/transfer/upload', 'deep.qvpack', zip({
        'manifest.json': '{"formatVersion":1,"mode":"handover","core":{"core":"vanilla","mc":"1.20.1"},"instance":{"name":"deep","extraJvm":' + DEEP + '}}',
        'instance/server.properties': 'server-port=25565\n' })) },
      { kind: 'Modrinth pack', file: 'modrinth.index.json', run: () => upload(prog, '/api/import/modpack', 'deep.mrpack', zip({
        'modrinth.index.json': '{"formatVersion":1,"game":"minecraft","name":"p","dependencies":{"minecraft":"1.20.1"},"files":' + DEEP + '}' }), form) },
      { kind: 'CurseForge pack', file: 'manifest.json', run: () => upload(prog, '/api/import/modpack', 'deep.zip', zip({
        'manifest.json': '{"manifestType":"minecraftModpack","minecraft":{"version":"1.20.1","modLoaders":' + DEEP + '}}' }), form) },
      { kind: 'adoption scan', file: 'instance.json', run: () => prog.api('/api/adopt/scan', { method: 'POST', body: { dir: adopt } }) },
      { kind: 'adoption', file: 'instance.json', run: () => prog.api('/api/adopt', { method: 'POST', body: adoptBody }) },
      { kind: 'world archive', file: 'manifest.json', run: async () => {
        const up = await upload(prog, '/api/world/upload', 'world.zip', worldZip);
        assert.equal(up.status, 200, JSON.stringify(up.json));
        const scan = up.json.data;
        assert.ok(scan.issues.some((i) => i.sev === 'block' && i.msg === TOO_DEEP('manifest.json')), JSON.stringify(scan.issues));
        const plan = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, inst: 'N' } });
        assert.equal(plan.json.data.blocked, true, JSON.stringify(plan.json));
        const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.json.data.id, confirm: 'replace', acknowledge: true } });
        await prog.api('/api/world/discard', { method: 'POST', body: { scanId: scan.id } });
        // The import is refused; the preview's red line (the plan's blocking issue) names the file.
        const block = plan.json.data.issues.find((i) => i.sev === 'block');
        return { status: run.status, json: { error: run.json.error + '：' + block.msg } };
      } },
      { kind: 'voice bridge manifest', file: 'voicebridge-manifest.json', run: () => prog.api('/api/instances/N/music/install', { method: 'POST', body: {} }) },
      { kind: 'companion manifest', file: 'manifest.json', run: () => prog.api('/api/instances/N/companion/install', { method: 'POST', body: {} }) }
    ];
    const before = { servers: fs.readdirSync(path.join(prog.dataDir, 'servers')).sort(), adopt: tree(adopt), N: tree(dirN) };
    const uptime = (await instA()).uptimeSec;
    for (const row of rows) {
      const r = await row.run();
      assert.ok(r.status >= 400 && r.status < 500, row.kind + ': ' + r.status + ' ' + JSON.stringify(r.json));
      assert.ok(r.json.error.includes(TOO_DEEP(row.file)) || r.json.error.includes(TOO_DEEP_INSIDE(row.file)), row.kind + ': ' + r.json.error);
      // The program answers, the game server still runs (the same run), nothing was written.
      assert.equal((await prog.api('/api/app')).status, 200, row.kind);
      const a = await instA();
      assert.equal(a.status, 'running', row.kind);
      assert.ok(a.uptimeSec >= uptime, row.kind);
      assert.ok(alive(java), row.kind);
      assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'servers')).sort(), before.servers, row.kind);
      assert.deepEqual(tree(adopt), before.adopt, row.kind);
      assert.deepEqual(tree(dirN), before.N, row.kind);
      for (const up of ['cache/transfer/import', 'cache/import']) {
        const d = path.join(prog.dataDir, up);
        assert.deepEqual(fs.existsSync(d) ? fs.readdirSync(d) : [], [], row.kind + ' ' + up);
      }
    }

    // A server archive: its own instance.json is never unpacked nor read, and a version.json in
    // its jar that is too deep is only not used; the import makes the server with its own file.
    const jar = zip({
      'META-INF/MANIFEST.MF': 'Manifest-Version: 1.0\r\nMain-Class: net.minecraft.bundler.Main\r\n\r\n',
      'META-INF/versions.list': 'abc\t1.20.1\tversions/1.20.1/server-1.20.1.jar\n', 'version.json': '{"id":' + DEEP + '}' });
    const archive = zip({ 'server.jar': jar, 'server.properties': 'server-port=25565\n', 'instance.json': '{"name":"x","extraJvm":' + DEEP + '}' });
    const versions = await prog.api('/api/mcversions?core=vanilla');  // the version list, for its Java
    assert.equal(versions.status, 200, JSON.stringify(versions.json));
    const up = await upload(prog, '/api/import/modpack', 'server.zip', archive, Object.assign({}, form, { name: 'srv' }));
    assert.equal(up.status, 200, JSON.stringify(up.json));
    assert.equal(up.json.data.pack.format, 'server');
    const task = await until(async () => { const t = (await prog.api('/api/tasks/' + up.json.data.taskId)).json.data; return t.ended && t; }, 120000, 'server import');
    assert.equal(task.error || '', '', JSON.stringify(task));
    const own = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'srv', 'instance.json')));
    assert.equal(own.name, 'srv');
    assert.deepEqual(own.extraJvm || [], []);
    assert.ok(alive(java));
    assert.equal((await instA()).status, 'running');

    await prog.api('/api/instances/A/stop', { method: 'POST', body: {} });
    await until(async () => (await instA()).status === 'stopped', 60000, 'A stopped');
  } finally {
    await prog.stop();
    if (fakes) await fakes.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});
