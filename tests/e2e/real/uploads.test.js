// Uploads through the built program in Chromium: the modpack form refuses what the program would
// refuse before a byte goes up, a modpack sent without a port lands on a free one (not on the
// port two servers already hold), a name another server has (in any letter case) is refused before
// the upload, and leaving a page while a file uploads asks first (the sidebar, a server's tab,
// closing the tab, the mod cart's own jars too), keeping the upload when the person stays.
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
      // a name whose upper case is not one letter for one (ß), and a Fabric server with a mod cart
      prepareServer(dir, 'Straße', { port: 25591 });
      prepareServer(dir, 'Fab', { port: 25592, core: 'fabric' });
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
// Returns once the test has seen every request the page started before the call: the page starts
// one more, and the browser reports a page's requests in the order they start, so an upload the
// page would have sent is in the test's hands by then.
let marks = 0;
async function seenSoFar(page) {
  const mark = 'app.css?seen=' + ++marks;
  await Promise.all([page.waitForRequest((r) => r.url().endsWith('/' + mark), { timeout: 15000 }),
    page.evaluate((u) => { fetch(u, { cache: 'no-store' }).catch(() => { /* only its start counts */ }); }, mark)]);
}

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
    // the form stopped there: its button is not held for a send still to come
    assert.equal(await page.locator('button', { hasText: '开始导入' }).isDisabled(), false, field);
    await input.fill(before);
  }
  // nothing went up, and nothing is running that leaving would stop
  await seenSoFar(page);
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

test('a name another server has is refused beside the field before the modpack goes up, in the program\'s words', async () => {
  const file = pack('Taken');
  // What the program itself says when the upload arrives with each name
  async function programSays(n) {
    const fd = new FormData();
    for (const [k, v] of Object.entries({ name: n, eula: 'true', port: '25580' })) fd.append(k, v);
    fd.append('file', new Blob([fs.readFileSync(file)]), 'taken.mrpack');
    const res = await fetch(prog.base + '/api/import/modpack', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
    const j = await res.json();
    assert.equal(res.status, 400, n + ': ' + JSON.stringify(j));
    return j.error;
  }
  const page = await open('#/create/import');
  const sent = [];
  await page.route('**/api/import/modpack', (r) => { sent.push(r.request().postDataBuffer()); r.abort(); });
  await page.locator('input[type="file"]').setInputFiles(file);
  const form = page.locator('.panel').first();
  const nameField = form.locator('.field', { hasText: '服务器名' });
  const submit = page.locator('button', { hasText: '开始导入' });
  await form.locator('.field', { hasText: '端口' }).locator('input').fill('25580');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  // [typed, what the program compares it with]
  const cases = [['A', 'the same name'], ['b', 'another letter case'], [' B ', 'spaces around'], ['STRAßE', 'another case of ß'], ['straße', 'lower case']];
  for (const [typed, why] of cases) {
    const said = await programSays(typed.trim());
    await nameField.locator('input').fill(typed);
    // said while typing, and again (from a fresh list) when the form is sent
    await nameField.getByText(said, { exact: true }).waitFor({ timeout: 30000 });
    await submit.click();
    // the form has its answer: the field gets the focus back with the button, or the upload starts
    await page.waitForFunction(([b, n]) => (!b.disabled && document.activeElement === n) || document.querySelector('[data-role="upload-pct"]'),
      [await submit.elementHandle(), await nameField.locator('input').elementHandle()], { timeout: 15000 });
    await seenSoFar(page);
    assert.equal(await nameField.getByText(said, { exact: true }).count(), 1, typed);
    assert.equal(sent.length, 0, typed + ' (' + why + ') went up');
    assert.equal(await page.locator('[data-role="upload-pct"]').count(), 0, typed);
  }
  // ß has no one-letter upper case, so STRASSE is another name to the program: it goes up
  await nameField.locator('input').fill('STRASSE');
  assert.equal(await nameField.locator('[data-role="name-taken"]').textContent(), '');
  await page.locator('button', { hasText: '开始导入' }).click();
  await until(() => sent.length === 1, 5000, 'the upload of a free name');
  assert.match(sent[0].toString('latin1'), /name"\r\n\r\nSTRASSE\r\n/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Holds every upload to `url` unanswered, as a slow line does; resolves the requests seen.
async function holdUploads(page, url) {
  const held = { count: 0, aborted: 0, routes: [] };
  await page.route(url, (r) => { held.count++; held.routes.push(r); /* answered only when the test says */ });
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

test('a jar going up into the mod cart asks before another tab is opened; staying lets it finish', async () => {
  const page = await open('#/inst/Fab/addons');
  await page.locator('.qv-mc').waitFor();
  const held = await holdUploads(page, '**/api/modcart/local');
  const jarFile = path.join(work, 'slowmod.jar');
  fs.writeFileSync(jarFile, zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'slowmod', version: '1.0', name: 'Slow Mod' }) }));
  assert.equal(await beforeUnloadAsks(page), false);
  await page.locator('.qv-mc-cart input[type=file]').setInputFiles(jarFile);
  await until(() => held.count === 1, 5000, 'the upload');
  await page.locator('.qv-mc-up', { hasText: '正在添加 1 / 1：slowmod.jar' }).waitFor();
  assert.equal(await beforeUnloadAsks(page), true, 'closing or reloading the tab asks');

  const dlg = page.locator('.dlg', { hasText: '还在上传，要离开吗？' });
  await page.locator('a.tab', { hasText: '控制台' }).click();
  await dlg.waitFor({ timeout: 30000 });
  assert.match(await dlg.textContent(), /「slowmod\.jar」（已传 \d+%）还在上传/);
  await dlg.locator('button', { hasText: '继续上传' }).click();
  await dlg.waitFor({ state: 'detached' });
  assert.match(page.url(), /#\/inst\/Fab\/addons$/);
  assert.equal(held.aborted, 0);
  // the line comes back: the jar lands in the cart and nothing is left to ask about
  await held.routes[0].continue();
  await page.locator('.qv-mc-local', { hasText: 'slowmod.jar' }).waitFor({ timeout: 15000 });
  await page.locator('.qv-mc-up', { hasText: '添加了 1 个' }).waitFor();
  assert.equal(await beforeUnloadAsks(page), false);

  // the next jar is stopped when the person leaves anyway, and none of the rest is sent
  const more = ['two', 'three'].map((n) => {
    const f = path.join(work, n + '.jar');
    fs.writeFileSync(f, zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: n, version: '1.0', name: n }) }));
    return f;
  });
  await page.locator('.qv-mc-cart input[type=file]').setInputFiles(more);
  await until(() => held.count === 2, 5000, 'the second upload');
  await page.locator('a.tab', { hasText: '控制台' }).click();
  await dlg.locator('button', { hasText: '停止上传并离开' }).click();
  await page.locator('#con-cmd').waitFor();
  await until(() => held.aborted > 0, 5000, 'the upload stopped');
  await seenSoFar(page);
  assert.equal(held.count, 2, 'no jar is sent after leaving');
  assert.equal(await beforeUnloadAsks(page), false);
  const cart = (await prog.api('/api/modcart?inst=Fab')).json.data;
  assert.deepEqual((cart.local || []).map((l) => l.fileName || l.name), ['slowmod.jar']);
  assert.deepEqual(page.errors, []);
  await page.close();
});
