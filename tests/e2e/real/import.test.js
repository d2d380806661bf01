// Bringing servers in from the page against the built program: a Modrinth pack uploaded on
// "导入整合包" with its unresolved files (each with its reason in words) settled on the task page
// and on the server's page, the count of files left for a person when some hosts are trusted,
// and an existing folder taken over on "接管已有服务器".
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, startFakes, fakesBinary, freePort, fakeServerJar, tempDir, zip, javaPath, until } = require('./lib.js');

const skip = fakesBinary() ? false : 'qv_fakeservices is not built';
let fakes, prog, br, work;
test.before(async () => {
  if (skip) return;
  fakes = await startFakes();
  work = tempDir('import');
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({
        source: 'official', onboarded: true, tosAccepted: true,
        trustedHosts: [{ host: 'launcher.mojang.com', scope: 'modpack', at: '2024-01-01T00:00:00Z' }]
      }));
      // the machine's Java as the portable runtime, so no probe of a loaded machine decides a download
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a modpack imported from the page, its unresolved files skipped and replaced from the page', { skip, timeout: 240000 }, async () => {
  // the fakes serve this jar on the Modrinth file host
  const demo = Buffer.concat([Buffer.from('PK'), Buffer.alloc(4096, 'j')]);
  const sha1 = crypto.createHash('sha1').update(demo).digest('hex');
  const jarBytes = fs.readFileSync(fakeServerJar());
  const jarSha1 = crypto.createHash('sha1').update(jarBytes).digest('hex');
  const jarUrl = 'https://piston-data.mojang.com/v1/objects/' + jarSha1 + '/server.jar';
  const index = {
    formatVersion: 1, game: 'minecraft', versionId: '1', name: 'Page Pack', dependencies: { minecraft: '1.20.1' },
    files: [
      { path: 'mods/demo.jar', hashes: { sha1 }, downloads: ['https://cdn.modrinth.com/data/demo-1.0.jar'], fileSize: demo.length },
      { path: 'mods/elsewhere.jar', hashes: { sha1 }, downloads: ['https://files.example.net/elsewhere.jar'], fileSize: 10 },
      { path: 'mods/nohash.jar', hashes: {}, downloads: ['https://cdn.modrinth.com/data/demo-1.0.jar'], fileSize: 10 },
      // on a host outside the allowed list that the fakes serve: Mojang's object store
      { path: 'mods/trusted.jar', hashes: { sha1: jarSha1 }, downloads: [jarUrl], fileSize: jarBytes.length }
    ]
  };
  const packFile = path.join(work, 'page.mrpack');
  fs.writeFileSync(packFile, zip({ 'modrinth.index.json': JSON.stringify(index), 'overrides/config/x.toml': 'x = 1\n' }));
  const mine = path.join(work, 'mine.jar');
  fs.writeFileSync(mine, 'my own jar');

  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.locator('.empty', { hasText: '还没有服务器' }).waitFor();
  await page.goto(prog.url.replace(/#.*$/, '') + '#/create');
  await page.locator('a, .card, button', { hasText: '导入整合包' }).first().click();
  await page.locator('input[type="file"]').setInputFiles(packFile);
  const form = page.locator('.panel').first();
  await form.locator('.field', { hasText: '服务器名' }).locator('input').fill('packpage');
  await form.locator('.field', { hasText: '端口' }).locator('input').fill(String(await freePort()));
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '开始导入' }).click();

  await page.waitForURL(/#\/task\//, { timeout: 60000 });
  // the task is named by the server it makes, not by the pack's own name
  await page.locator('.eyebrow', { hasText: /^导入整合包 packpage（/ }).waitFor({ timeout: 15000 });
  const panel = page.locator('.panel', { hasText: '待处理的文件（3）' });
  await panel.waitFor({ timeout: 180000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  // each file says why in words
  const why = (p) => panel.locator('.task-row', { hasText: p }).locator('.muted').textContent();
  assert.equal(await why('mods/nohash.jar'), '整合包没有提供这个文件的校验值，自动下载没法核对，不能用下载替代你手里的文件');
  assert.equal(await why('mods/elsewhere.jar'), '下载地址不在 Quarvane 允许的站点列表里（只允许 Modrinth、GitHub、GitLab），确认站点可信后才能下载 · files.example.net');
  await page.locator('a.btn', { hasText: '进入服务器' }).waitFor({ timeout: 60000 });
  await panel.locator('.task-row', { hasText: 'mods/elsewhere.jar' }).locator('button', { hasText: '跳过' }).click();
  await page.locator('.toast', { hasText: '已处理 mods/elsewhere.jar' }).waitFor();
  await page.locator('.panel', { hasText: '待处理的文件（2）' }).waitFor();
  // trusting the host asks first, then downloads with the pack's SHA-1 checked
  await page.locator('.task-row', { hasText: 'mods/trusted.jar' }).locator('button', { hasText: '信任这个地址' }).click();
  await page.locator('button', { hasText: '信任并下载' }).click();
  await page.locator('.toast', { hasText: '已处理 mods/trusted.jar' }).waitFor({ timeout: 60000 });
  await page.locator('.panel', { hasText: '待处理的文件（1）' }).waitFor();
  assert.ok(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8').includes('piston-data.mojang.com'));

  await page.locator('a.btn', { hasText: '进入服务器' }).click();
  await page.waitForURL(/#\/inst\/packpage/);
  const notice = page.locator('.pnotice', { hasText: '整合包还有 2 个文件没装上（1 个已跳过）' });
  await notice.waitFor({ timeout: 15000 });
  await notice.locator('button', { hasText: '处理' }).click();
  const row = page.locator('.task-row', { hasText: 'mods/nohash.jar' });
  await row.locator('input').fill(mine);
  await row.locator('button', { hasText: '用本地文件' }).click();
  await page.locator('.toast', { hasText: '已处理 mods/nohash.jar' }).waitFor();
  const dir = path.join(prog.dataDir, 'servers', 'packpage');
  assert.equal(fs.readFileSync(path.join(dir, 'mods', 'nohash.jar'), 'utf8'), 'my own jar');
  assert.deepEqual(fs.readFileSync(path.join(dir, 'mods', 'demo.jar')), demo);
  assert.deepEqual(fs.readFileSync(path.join(dir, 'mods', 'trusted.jar')), jarBytes);
  assert.equal(fs.readFileSync(path.join(dir, 'config', 'x.toml'), 'utf8'), 'x = 1\n');
  // the skipped one stays listed for later
  const v = await prog.api('/api/instances/packpage/import-pending');
  assert.equal(v.json.data.pending.length, 0);
  assert.deepEqual(v.json.data.skipped.map((x) => x.path), ['mods/elsewhere.jar']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an import counts only the files left for a person: those on trusted hosts download', { skip, timeout: 120000 }, async () => {
  const jarSha1 = crypto.createHash('sha1').update(fs.readFileSync(fakeServerJar())).digest('hex');
  const index = {
    formatVersion: 1, game: 'minecraft', versionId: '1', name: 'Counted', dependencies: { minecraft: '1.20.1' },
    files: [
      { path: 'mods/trusted.jar', hashes: { sha1: jarSha1 }, downloads: ['https://launcher.mojang.com/v1/objects/' + jarSha1 + '/server.jar'], fileSize: 10 },
      { path: 'mods/elsewhere.jar', hashes: { sha1: jarSha1 }, downloads: ['https://files.example.net/elsewhere.jar'], fileSize: 10 },
      { path: 'mods/nohash.jar', hashes: {}, downloads: ['https://cdn.modrinth.com/data/demo-1.0.jar'], fileSize: 10 }
    ]
  };
  const fd = new FormData();
  for (const [k, v] of Object.entries({ name: 'counted', eula: 'true', port: String(await freePort()) })) fd.append(k, v);
  fd.append('file', new Blob([zip({ 'modrinth.index.json': JSON.stringify(index) })]), 'counted.mrpack');
  const res = await fetch(prog.base + '/api/import/modpack', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  const j = await res.json();
  assert.equal(res.status, 200, JSON.stringify(j));
  assert.equal(j.data.pack.pending, 2);
  // the import itself is not what this is about
  await prog.api('/api/tasks/' + j.data.taskId + '/cancel', { method: 'POST', body: {} });
  await until(async () => (await prog.api('/api/tasks/' + j.data.taskId)).json.data.ended, 60000, 'the import ended');
});

test('an existing server folder taken over from the page', { skip, timeout: 240000 }, async () => {
  const dir = path.join(work, 'old server');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(fakeServerJar(), path.join(dir, 'server.jar'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'server.properties'), 'server-port=' + port + '\nonline-mode=false\nserver-ip=127.0.0.1\n');
  const bat = '@echo off\r\njava -Xmx2G -jar server.jar nogui\r\n';
  fs.writeFileSync(path.join(dir, 'run.bat'), bat);

  const page = await newPage(br.ctx);
  await page.goto(prog.url.replace(/#.*$/, '') + '#/create');
  await page.locator('a, .card, button', { hasText: '接管已有服务器' }).first().click();
  await page.locator('input[placeholder="服务器文件夹路径"]').fill(dir);
  await page.locator('button', { hasText: '读取' }).click();
  const name = page.locator('.field', { hasText: '服务器名' }).locator('input');
  await name.waitFor({ timeout: 30000 });
  assert.equal(await name.inputValue(), 'old server');
  await page.locator('.field', { hasText: '核心类型' }).locator('select').selectOption('vanilla');
  await page.locator('.field', { hasText: '游戏版本' }).locator('input').fill('1.20.1');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '接管' }).last().click();
  await page.waitForURL(/#\/task\//, { timeout: 30000 });
  await page.locator('a.btn', { hasText: '进入服务器' }).waitFor({ timeout: 120000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  assert.equal(fs.readFileSync(path.join(dir, 'run.before-quarvane.bat'), 'utf8'), bat);
  const list = await prog.api('/api/instances');
  const row = list.json.data.find((x) => x.name === 'old server');
  assert.ok(row && row.adopted, JSON.stringify(list.json));
  assert.deepEqual(page.errors, []);
  await page.close();
});
