// What the built program answers to inputs at the edges: configuration listings with links that
// lead out of the configuration folders, world archives written with bare permission modes,
// uploaded file names with Windows separators, unknown servers and tasks, a missing path to
// scan, and the time of a server's unresolved-files list.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, tempDir, zip } = require('./lib.js');
const { worldFiles } = require('./worlds.js');

let prog, outside, dirP;
test.before(async () => {
  outside = tempDir('outside');
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirP = prepareServer(dir, 'P');
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (outside) fs.rmSync(outside, { recursive: true, force: true });
});

// A multipart body of one file part whose Content-Disposition names the file exactly as given.
async function uploadNamed(route, bytes, filename, fields) {
  const b = 'qvBoundary7';
  const parts = [];
  for (const [k, v] of Object.entries(fields || {})) {
    parts.push(Buffer.from('--' + b + '\r\nContent-Disposition: form-data; name="' + k + '"\r\n\r\n' + v + '\r\n'));
  }
  parts.push(Buffer.from('--' + b + '\r\nContent-Disposition: form-data; name="file"; filename="' + filename + '"\r\nContent-Type: application/zip\r\n\r\n'));
  parts.push(bytes, Buffer.from('\r\n--' + b + '--\r\n'));
  const res = await fetch(prog.base + route, {
    method: 'POST', headers: { 'X-Token': prog.token, 'Content-Type': 'multipart/form-data; boundary=' + b }, body: Buffer.concat(parts)
  });
  return { status: res.status, json: await res.json().catch(() => null) };
}

test('a configuration listing names only files that really lie in the configuration folders', async () => {
  fs.writeFileSync(path.join(outside, 'o.toml'), 'secret = 1\n');
  fs.mkdirSync(path.join(dirP, 'config'), { recursive: true });
  fs.mkdirSync(path.join(dirP, 'defaultconfigs'), { recursive: true });
  fs.mkdirSync(path.join(dirP, 'mods'), { recursive: true });
  fs.writeFileSync(path.join(dirP, 'config', 'a.toml'), 'a = 1\n');
  fs.writeFileSync(path.join(dirP, 'defaultconfigs', 'd.toml'), 'd = 1\n');
  fs.writeFileSync(path.join(dirP, 'mods', 'm.toml'), 'm = 1\n');
  fs.symlinkSync(outside, path.join(dirP, 'config', 'out'));
  fs.symlinkSync(path.join(outside, 'o.toml'), path.join(dirP, 'config', 'far.toml'));
  fs.symlinkSync(path.join(dirP, 'mods'), path.join(dirP, 'config', 'mods'));
  fs.symlinkSync(path.join(dirP, 'defaultconfigs'), path.join(dirP, 'config', 'defaults'));

  const r = await prog.api('/api/instances/P/config?path=config');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.deepEqual(r.json.data.files.map((f) => f.path), ['config/a.toml', 'config/defaults/d.toml']);
  // reading through the link stays refused
  const read = await prog.api('/api/instances/P/config?path=' + encodeURIComponent('config/out/o.toml'));
  assert.equal(read.status, 400);
  assert.equal(read.json.error, '路径不对：指到了服务器文件夹外面');
});

test('a world archive whose members carry permission bits without a file type is read as plain files', async () => {
  const files = worldFiles('MyMap');
  const plain = {};
  for (const name of Object.keys(files)) plain[name] = 0o644;
  const ok = await uploadNamed('/api/world/upload', zip(files, plain), 'perms.zip');
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  assert.equal(ok.json.data.kind, 'java-world', JSON.stringify(ok.json.data.issues));
  assert.equal(ok.json.data.candidates.length, 1);
  await prog.api('/api/world/discard', { method: 'POST', body: { scanId: ok.json.data.id } });

  // a link, a pipe or a device among them still refuses the whole archive
  for (const mode of [0o120777, 0o010644, 0o020644]) {
    const odd = Object.assign({}, files, { 'MyMap/odd': 'x' });
    const r = await uploadNamed('/api/world/upload', zip(odd, Object.assign({}, plain, { 'MyMap/odd': mode })), 'odd.zip');
    assert.equal(r.status, 200, JSON.stringify(r.json));
    const issue = (r.json.data.issues || []).find((i) => i.code === 'special-entry');
    assert.ok(issue, mode.toString(8) + ': ' + JSON.stringify(r.json.data));
    assert.equal(r.json.data.candidates.length, 0);
    await prog.api('/api/world/discard', { method: 'POST', body: { scanId: r.json.data.id } });
  }
});

test('an uploaded file named with Windows separators keeps the part after the last one', async () => {
  const world = await uploadNamed('/api/world/upload', zip(worldFiles('MyMap')), 'C:\\Users\\me\\Survival.Pack.zip');
  assert.equal(world.status, 200, JSON.stringify(world.json));
  assert.equal(world.json.data.source.name, 'Survival.Pack.zip');
  await prog.api('/api/world/discard', { method: 'POST', body: { scanId: world.json.data.id } });
});

test('unknown servers and tasks, and a path that does not exist, are answered as bad input', async () => {
  const settings = await prog.api('/api/instances/nosuch/settings', { method: 'PUT', body: { xmxMb: 2048 } });
  assert.equal(settings.status, 400, JSON.stringify(settings.json));
  assert.equal(settings.json.error, '服务器「nosuch」不存在');

  const cancel = await prog.api('/api/world/cancel', { method: 'POST', body: { taskId: 't999' } });
  assert.equal(cancel.status, 400, JSON.stringify(cancel.json));
  assert.equal(cancel.json.error, '这个任务已经不能取消了');

  const missing = path.join(outside, 'no such world');
  const scan = await prog.api('/api/world/scan', { method: 'POST', body: { path: missing } });
  assert.equal(scan.status, 404, JSON.stringify(scan.json));
  assert.equal(scan.json.error, '找不到这个文件或文件夹：' + missing);
});

test('the unresolved-files view keeps the offset its time was stored with', async () => {
  fs.mkdirSync(path.join(dirP, '.quarvane'), { recursive: true });
  fs.writeFileSync(path.join(dirP, '.quarvane', 'import-pending.json'), JSON.stringify({
    version: 1, pack: 'Old Pack', at: '2024-01-02T11:04:05.25+08:00',
    items: [{ id: 'p1', path: 'mods/a.jar', reason: 'nohash' }]
  }));
  const v = await prog.api('/api/instances/P/import-pending');
  assert.equal(v.status, 200, JSON.stringify(v.json));
  assert.equal(v.json.data.at, '2024-01-02T11:04:05+08:00');
  assert.equal(v.json.data.pending[0].note, '整合包没有提供这个文件的校验值，自动下载没法核对，不能用下载替代你手里的文件');
});
