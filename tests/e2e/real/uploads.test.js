// Uploads through the built program in Chromium: the modpack form refuses what the program would
// refuse before a byte goes up, a modpack sent without a port lands on a free one (not on the
// port two servers already hold), and leaving a page while a file uploads asks first (the
// sidebar, a server's tab, closing the tab), keeping the upload when the person stays.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, startFakes, prepareServer, tempDir, zip, javaPath, until } = require('./lib.js');
const { worldZip, writeFiles, levelDat } = require('./worlds.js');

let fakes, prog, br, work;
test.before(async () => {
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  work = tempDir('uploads');
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
      // two servers that never run together share the default port
      for (const n of ['A', 'B']) writeFiles(prepareServer(dir, n, { port: 25565 }), { 'world/level.dat': levelDat({ name: n }) });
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

function pack(name) {
  const index = { formatVersion: 1, game: 'minecraft', versionId: '1', name, dependencies: { minecraft: '1.20.1' }, files: [] };
  const file = path.join(work, name + '.mrpack');
  fs.writeFileSync(file, zip({ 'modrinth.index.json': JSON.stringify(index) }));
  return file;
}
function open(hash) { return openAt(br.ctx, prog.url, hash); }

test('the modpack form refuses a port, a name or a folder the program would refuse before anything is uploaded', async () => {
  const page = await open('#/create/import');
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/import/modpack')) sent.push(r.url()); });
  await page.locator('input[type="file"]').setInputFiles(pack('Refused'));
  const form = page.locator('.panel').first();
  const name = form.locator('.field', { hasText: '服务器名' }).locator('input');
  const port = form.locator('.field', { hasText: '端口' }).locator('input');
  await name.fill('refused');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  const cases = [
    // [what is typed into the port field (keys for what fill() cannot type), the sentence]
    [{ fill: '' }, '端口要在 1 到 65535 之间'],
    [{ keys: 'e' }, '端口要在 1 到 65535 之间'],
    [{ fill: '-3' }, '端口要在 1 到 65535 之间'],
    [{ fill: '1.5' }, '端口要在 1 到 65535 之间'],
    [{ fill: '70000' }, '端口要在 1 到 65535 之间']
  ];
  for (const [typed, said] of cases) {
    await port.fill('');
    if (typed.keys) { await port.focus(); await page.keyboard.type(typed.keys); } else await port.fill(typed.fill);
    await page.locator('button', { hasText: '开始导入' }).click();
    const t = page.locator('.toast.err', { hasText: said }).last();
    await t.waitFor();
    assert.equal(await port.evaluate((el) => el === document.activeElement), true, JSON.stringify(typed));
    await t.locator('button.t-close').click();
  }
  await port.fill('25570');
  for (const [field, text, said] of [['服务器名', 'a/b', '服务器名里不能有'], ['存放文件夹', 'relative/dir', '存放文件夹要填完整的路径']]) {
    const input = form.locator('.field', { hasText: field }).locator('input').first();
    const before = await input.inputValue();
    await input.fill(text);
    await page.locator('button', { hasText: '开始导入' }).click();
    await page.locator('.toast.err', { hasText: said }).waitFor();
    await input.fill(before);
  }
  // nothing went up, and nothing is running that leaving would stop
  await page.waitForTimeout(300);
  assert.deepEqual(sent, []);
  assert.equal(await page.locator('[data-role="upload-pct"]').count(), 0);
  // a refusal left behind does not follow to the next page
  await page.locator('.toast.err').first().waitFor();
  await page.locator('.sb-item[data-view="instances"]').click();
  await page.locator('.inst-card').first().waitFor();
  await until(async () => (await page.locator('.toast.err').count()) === 0, 3000, 'the refusals to go with their form');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a modpack sent without a port gets a free one, not the port two servers already use', { timeout: 180000 }, async () => {
  const fd = new FormData();
  for (const [k, v] of Object.entries({ name: 'noport', eula: 'true' })) fd.append(k, v);
  fd.append('file', new Blob([fs.readFileSync(pack('NoPort'))]), 'noport.mrpack');
  const res = await fetch(prog.base + '/api/import/modpack', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
  const j = await res.json();
  assert.equal(res.status, 200, JSON.stringify(j));
  const task = await until(async () => { const t = (await prog.api('/api/tasks/' + j.data.taskId)).json.data; return t.ended && t; }, 150000, 'the import');
  assert.ok(!task.error, task.error);
  const list = (await prog.api('/api/instances')).json.data;
  const made = list.find((x) => x.name === 'noport');
  assert.ok(made, JSON.stringify(list));
  assert.notEqual(made.port, 25565);
  assert.ok(made.port > 25565 && made.port <= 65535, String(made.port));
  const props = fs.readFileSync(path.join(prog.dataDir, 'servers', 'noport', 'server.properties'), 'utf8');
  assert.match(props, new RegExp('^server-port=' + made.port + '$', 'm'));
});

// Holds every upload to `url` unanswered, as a slow line does; resolves the requests seen.
async function holdUploads(page, url) {
  const held = { count: 0, aborted: 0 };
  await page.route(url, () => { held.count++; /* never answered */ });
  page.on('requestfailed', (r) => { if (r.url().includes(url.replace(/\*/g, ''))) held.aborted++; });
  return held;
}
async function beforeUnloadAsks(page) {
  return page.evaluate(() => { const e = new Event('beforeunload', { cancelable: true }); window.dispatchEvent(e); return e.defaultPrevented; });
}

test('leaving the modpack form while its file uploads asks first, and staying keeps the upload', async () => {
  const page = await open('#/create/import');
  const held = await holdUploads(page, '**/api/import/modpack');
  await page.locator('input[type="file"]').setInputFiles(pack('Big'));
  const form = page.locator('.panel').first();
  await form.locator('.field', { hasText: '服务器名' }).locator('input').fill('big');
  await form.locator('.field', { hasText: '端口' }).locator('input').fill('25571');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  assert.equal(await beforeUnloadAsks(page), false);
  await page.locator('button', { hasText: '开始导入' }).click();
  await page.locator('[data-role="upload-pct"]').waitFor();
  await until(() => held.count > 0, 5000, 'the upload');
  assert.equal(await beforeUnloadAsks(page), true, 'closing or reloading the tab asks');

  await page.locator('.sb-item[data-view="instances"]').click();
  const dlg = page.locator('.dlg', { hasText: '还在上传' });
  await dlg.waitFor();
  assert.match(await dlg.textContent(), /「Big\.mrpack」/);
  await dlg.locator('button', { hasText: '继续上传' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.match(page.url(), /#\/create\/import$/);
  assert.equal(await page.locator('[data-role="upload-pct"]').count(), 1);
  assert.equal(held.aborted, 0);

  await page.locator('.sb-item[data-view="instances"]').click();
  await dlg.locator('button', { hasText: '停止上传并离开' }).click();
  await page.waitForURL(/#\/instances$/);
  await until(() => held.aborted > 0, 5000, 'the upload stopped');
  assert.equal(await beforeUnloadAsks(page), false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a world ZIP uploading on 换地图 asks before another tab is opened, with its name in sight', async () => {
  const page = await open('#/inst/A/world/import');
  const held = await holdUploads(page, '**/api/world/upload');
  await page.locator('button', { hasText: '导入并替换当前地图' }).click();
  const file = path.join(work, '岛屿.zip');
  fs.writeFileSync(file, worldZip({ name: 'Island', folder: 'Island' }));
  await page.setInputFiles('input.wi-file', file);
  await page.locator('[data-role="upload-pct"]').waitFor();
  await until(() => held.count > 0, 5000, 'the upload');
  // the chooser names the file going up, not "还没有选择文件"
  assert.equal(await page.locator('.wi-view .file-name').textContent(), '岛屿.zip');

  await page.locator('a.tab', { hasText: '控制台' }).click();
  const dlg = page.locator('.dlg', { hasText: '还在上传' });
  await dlg.waitFor();
  await dlg.locator('button', { hasText: '继续上传' }).click();
  assert.match(page.url(), /#\/inst\/A\/world\/import$/);
  assert.equal(held.aborted, 0);
  await page.locator('a.tab', { hasText: '控制台' }).click();
  await dlg.locator('button', { hasText: '停止上传并离开' }).click();
  await page.locator('#con-cmd').waitFor();
  await until(() => held.aborted > 0, 5000, 'the upload stopped');
  assert.deepEqual(page.errors, []);
  await page.close();
});
