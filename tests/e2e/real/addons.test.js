// A server's add-on jars and configuration files through the built program: the mods, toggle,
// delete and config routes over HTTP, and the add-ons tab in Chromium (list, switch off and on,
// delete with its notice) against real jars made here.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, freePort, until, startFakes, zip } = require('./lib.js');

function fabricJar(id, name, java) {
  const j = { schemaVersion: 1, id, version: '2.1', name };
  if (java) j.depends = { java };
  return zip({ 'fabric.mod.json': JSON.stringify(j) });
}

let prog, br, dirA, fakes;
test.before(async () => {
  const port = await freePort();
  fakes = await startFakes();
  prog = await startProgram({
    // Modrinth keeps its real host names, which the fakes answer
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: 'https://api.modrinth.com/v2' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A', { port });
      const inst = JSON.parse(fs.readFileSync(path.join(dirA, 'instance.json')));
      inst.core = 'fabric';
      fs.writeFileSync(path.join(dirA, 'instance.json'), JSON.stringify(inst, null, 2));
      fs.mkdirSync(path.join(dirA, 'mods'));
      fs.writeFileSync(path.join(dirA, 'mods', 'sodium.jar'), fabricJar('sodium', 'Sodium', '>=21'));
      fs.writeFileSync(path.join(dirA, 'mods', 'lithium.jar.disabled'), fabricJar('lithium', 'Lithium'));
      fs.writeFileSync(path.join(dirA, 'mods', 'broken.jar'), 'not a jar');
      prepareServer(dir, 'V');
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); if (fakes) await fakes.stop(); });

test('mods routes: list, toggle, delete and their refusals', async () => {
  const van = await prog.api('/api/instances/V/mods');
  assert.equal(van.status, 400);
  assert.equal(van.json.error, '「V」是 vanilla 核心，没有模组或插件文件夹');

  const list = await prog.api('/api/instances/A/mods');
  assert.equal(list.status, 200, JSON.stringify(list.json));
  assert.equal(list.json.data.count, 3);
  assert.equal(list.json.data.disabled, 1);
  assert.equal(list.json.data.needJava, 21);
  const q = await prog.api('/api/instances/A/mods?q=sodium');
  assert.deepEqual(q.json.data.mods.map((m) => m.file), ['sodium.jar']);
  assert.equal(q.json.data.mods[0].loader, 'fabric');
  assert.equal(q.json.data.count, 3);

  const toggle = (file, enable) => prog.api('/api/instances/A/mods/toggle', { method: 'POST', body: { file, enable } });
  let r = await toggle('sodium.jar', false);
  assert.deepEqual(r.json.data, { file: 'sodium.jar.disabled' });
  r = await toggle('sodium.jar.disabled', false);
  assert.equal(r.json.data.note, '本来就是这个状态');
  r = await toggle('x.jar.DISABLED', true);
  assert.equal(r.status, 400);
  r = await toggle('sodium.jar.disabled', true);
  assert.equal(r.status, 200);

  fs.writeFileSync(path.join(dirA, 'mods', 'extra.jar'), fabricJar('extra', 'Extra'));
  const del = await prog.api('/api/instances/A/mods/delete', { method: 'POST', body: { file: 'extra.jar' } });
  assert.deepEqual(del.json.data, { file: 'extra.jar', movedTo: '.quarvane/已删除/mods/extra.jar', dir: '.quarvane/已删除/mods' });
  assert.ok(fs.existsSync(path.join(dirA, '.quarvane', '已删除', 'mods', 'extra.jar')));
});

test('Modrinth: search sends the fitting facets, install verifies the SHA-1', async () => {
  const s = await prog.api('/api/instances/A/resources/search?q=' + encodeURIComponent('demo mod'));
  assert.equal(s.status, 200, JSON.stringify(s.json));
  assert.equal(s.json.data.type, 'mod');
  assert.equal(s.json.data.hits[0].description, 'facets=[["project_type:mod"],["categories:fabric"],["versions:1.20.1"]] query=demo mod');
  const van = await prog.api('/api/instances/V/resources/search');
  assert.equal(van.status, 400);
  assert.equal(van.json.error, '该核心不支持安装模组/插件');

  const install = (projectId) => prog.api('/api/instances/A/resources/install', { method: 'POST', body: { projectId } });
  let r = await install('demo');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.deepEqual(r.json.data, { file: 'mods/demo-1.0.jar', version: 'Demo 1.0' });
  assert.equal(fs.statSync(path.join(dirA, 'mods', 'demo-1.0.jar')).size, 4098);
  fs.rmSync(path.join(dirA, 'mods', 'demo-1.0.jar'));
  r = await install('badsum');
  assert.equal(r.status, 502);
  assert.match(r.json.error, /^下载失败: /);
  assert.ok(!fs.existsSync(path.join(dirA, 'mods', 'demo-1.0.jar')));
  r = await install('nope');
  assert.equal(r.status, 502);
  assert.match(r.json.error, /^获取版本信息失败: /);
});

test('config routes: read a window, write with a backup, undo', async () => {
  fs.mkdirSync(path.join(dirA, 'config'), { recursive: true });
  fs.writeFileSync(path.join(dirA, 'config', 'c.toml'), '\ufeffa = 1\r\nb = 2\r\n');
  const roots = await prog.api('/api/instances/A/config');
  assert.deepEqual(roots.json.data, { roots: [{ path: 'config', dir: true }] });
  const read = await prog.api('/api/instances/A/config?path=config/c.toml&start=2&lines=1');
  assert.equal(read.json.data.content, 'b = 2');
  assert.equal(read.json.data.more, true);
  const out = await prog.api('/api/instances/A/config?path=../x.toml');
  assert.equal(out.status, 400);

  const put = await prog.api('/api/instances/A/config', { method: 'PUT', body: { path: 'config/c.toml', edits: [{ find: 'b = 2', replace: 'b = 3\nc = 4' }] } });
  assert.equal(put.status, 200, JSON.stringify(put.json));
  assert.match(put.json.data.backup, /^\.quarvane\/config-backups\/config__c\.toml~\d{8}-\d{6}\.\d{3}$/);
  assert.equal(fs.readFileSync(path.join(dirA, 'config', 'c.toml'), 'latin1'), Buffer.from('\ufeffa = 1\r\nb = 3\r\nc = 4\r\n').toString('latin1'));
  const undo = await prog.api('/api/instances/A/config', { method: 'PUT', body: { path: 'config/c.toml', mode: 'undo' } });
  assert.equal(undo.status, 200);
  assert.equal(fs.readFileSync(path.join(dirA, 'config', 'c.toml'), 'utf8'), '\ufeffa = 1\r\nb = 2\r\n');
});

test('add-ons tab: lists the jars, switches one off and on, deletes after asking', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/addons'; });
  const row = (text) => page.locator('tr', { hasText: text });
  await row('Sodium').waitFor();
  assert.match(await page.textContent('#main'), /已安装 3 个，停用 1 个/);
  assert.match(await row('Sodium').textContent(), /2\.1/);
  assert.match(await row('broken').textContent(), /读不出这个文件/);
  assert.match(await row('Lithium').textContent(), /已停用/);

  await row('Sodium').locator('button', { hasText: '停用' }).click();
  await until(() => fs.existsSync(path.join(dirA, 'mods', 'sodium.jar.disabled')), 10000, 'sodium disabled');
  await row('Sodium').locator('.badge', { hasText: '已停用' }).waitFor();
  await row('Sodium').locator('button', { hasText: '启用' }).click();
  await until(() => fs.existsSync(path.join(dirA, 'mods', 'sodium.jar')), 10000, 'sodium enabled');

  await row('broken').locator('button', { hasText: '删除' }).click();
  const dlg = page.locator('.dlg');
  await dlg.waitFor();
  assert.ok(fs.existsSync(path.join(dirA, 'mods', 'broken.jar')), 'nothing moves before the answer');
  await dlg.locator('button', { hasText: '移到回收文件夹' }).click();
  const notice = page.locator('.toast', { hasText: '.quarvane/已删除/mods/broken.jar' });
  await notice.waitFor();
  assert.equal(await notice.locator('button', { hasText: '打开文件夹' }).count(), 1);
  assert.ok(fs.existsSync(path.join(dirA, '.quarvane', '已删除', 'mods', 'broken.jar')));
  await until(async () => (await row('broken').count()) === 0, 10000, 'row gone');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('add-ons tab: the buttons wait while the server runs', async () => {
  const start = await prog.api('/api/instances/A/start', { method: 'POST' });
  assert.equal(start.status, 200, JSON.stringify(start.json));
  await until(async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A').status === 'running', 60000, 'A running');
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/addons'; });
  await page.locator('tr', { hasText: 'Sodium' }).waitFor();
  await page.locator('text=停止服务器后才能启用、停用或删除').waitFor();
  assert.equal(await page.locator('tr', { hasText: 'Sodium' }).locator('button:enabled').count(), 0);
  const del = await prog.api('/api/instances/A/mods/delete', { method: 'POST', body: { file: 'sodium.jar' } });
  assert.equal(del.status, 400);
  assert.ok(fs.existsSync(path.join(dirA, 'mods', 'sodium.jar')));
  await prog.api('/api/instances/A/stop', { method: 'POST' });
  await page.locator('tr', { hasText: 'Sodium' }).locator('button:enabled', { hasText: '删除' }).waitFor({ timeout: 60000 });
  await page.close();
});
