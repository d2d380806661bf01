// Places where a newcomer could get stuck, against the built program run without a desktop: every
// folder can be typed where the folder dialog cannot open, a mod server whose loader version is
// unknown still exports a client modpack, a failed Java download offers a way on, skipped
// modpack files stay reachable after a restart, and a handover import proposes a free name and
// port.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, fakeServerJar, tempDir, zip, until, freePort } = require('./lib.js');

// No desktop, and Mojang's hosts closed as well (the Java download falls back to them).
const NO_DESKTOP = {
  DISPLAY: '', WAYLAND_DISPLAY: '', QUARVANE_MOJANG_META_HOST: '127.0.0.1:9', QUARVANE_MOJANG_DATA_HOST: '127.0.0.1:9',
  QUARVANE_LAUNCHER_META_HOST: '127.0.0.1:9', QUARVANE_LAUNCHER_HOST: '127.0.0.1:9'
};
const PENDING = {
  pack: 'Old Pack',
  items: [
    { id: 'p1', path: 'mods/elsewhere.jar', reason: 'host', urls: ['https://files.example.net/elsewhere.jar'], skipped: true },
    { id: 'p2', path: 'mods/lost.jar', reason: 'nohash' }
  ]
};

let prog, br, work, vPort;
function prepare(dir) {
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
  prepareServer(dir, 'V', { port: vPort });
  // a Fabric server that never recorded its loader version (the loader service is unreachable)
  const f = prepareServer(dir, 'F');
  const inst = JSON.parse(fs.readFileSync(path.join(f, 'instance.json')));
  inst.core = 'fabric';
  fs.writeFileSync(path.join(f, 'instance.json'), JSON.stringify(inst, null, 2));
  fs.mkdirSync(path.join(f, 'mods'));
  fs.writeFileSync(path.join(f, 'mods', 'homemade.jar'), zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id: 'homemade', version: '1.0', name: 'Homemade' }) }));
  // a server imported from a modpack earlier, one file skipped and one still open
  const p = prepareServer(dir, 'P');
  fs.mkdirSync(path.join(p, '.quarvane'));
  fs.writeFileSync(path.join(p, '.quarvane', 'import-pending.json'), JSON.stringify(PENDING));
}

test.before(async () => {
  work = tempDir('wayson');
  vPort = await freePort();
  prog = await startProgram({ env: NO_DESKTOP, prepare });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

const open = async (hash) => {
  const page = await newPage(br.ctx);
  await page.goto(prog.base + '/?token=' + prog.token + hash);
  return page;
};

test('without a desktop the folder dialog names its cause, and every folder can be typed and is checked by the program', { timeout: 120000 }, async () => {
  const pick = await prog.api('/api/pickdir', { method: 'POST' });
  assert.equal(pick.status, 503);
  assert.match(pick.json.error, /没有图形桌面/);
  assert.doesNotMatch(pick.json.error, /再试/);

  // settings → storage: the picker says why it cannot open; a typed relative folder is refused,
  // full paths are taken for both folders
  const page = await open('#/settings/storage');
  const servers = page.locator('input[data-k="serversDir"]');
  await servers.waitFor();
  await page.locator('.panel', { hasText: '服务器文件夹' }).locator('button', { hasText: '更改…' }).click();
  const why = page.locator('.toast.err', { hasText: '没有图形桌面' });
  await why.waitFor();
  assert.doesNotMatch(await why.textContent(), /再试/);
  await servers.fill('relative/servers');
  await page.locator('.panel', { hasText: '服务器文件夹' }).locator('button', { hasText: '应用' }).click();
  await page.locator('.toast.err', { hasText: '完整的路径' }).waitFor();
  const serversDir = path.join(work, 'my servers');
  await servers.fill(serversDir);
  await servers.press('Enter');
  await page.locator('.toast', { hasText: '已改为 ' + serversDir }).waitFor();
  const backupsDir = path.join(work, 'my backups');
  await page.locator('input[data-k="backupsDir"]').fill(backupsDir);
  await page.locator('.panel', { hasText: '备份文件夹' }).locator('button', { hasText: '应用' }).click();
  await page.locator('.toast', { hasText: '已改为 ' + backupsDir }).waitFor();
  const app = (await prog.api('/api/app')).json.data;
  assert.equal(app.serversRoot, serversDir);
  assert.equal(app.backupsRoot, backupsDir);
  assert.ok(fs.statSync(serversDir).isDirectory() && fs.statSync(backupsDir).isDirectory());
  assert.equal(await page.locator('input[data-k="serversDir"]').inputValue(), serversDir);

  // adopting: a typed folder is read
  const adoptDir = path.join(work, 'old server');
  fs.mkdirSync(adoptDir);
  assert.ok(fakeServerJar(), 'the fake server jar is not built');
  fs.copyFileSync(fakeServerJar(), path.join(adoptDir, 'server.jar'));
  fs.writeFileSync(path.join(adoptDir, 'server.properties'), 'server-port=25599\n');
  await page.goto(prog.base + '/?token=' + prog.token + '#/create/adopt');
  await page.locator('input[placeholder="服务器文件夹路径"]').fill(adoptDir);
  await page.locator('button', { hasText: '读取' }).click();
  await page.locator('.field:has-text("服务器名"), .errbox').first().waitFor();
  assert.equal(await page.locator('.errbox').count(), 0, await page.textContent('#main'));

  // a modpack's storage and source folders: typed, and a relative one refused before the upload
  const packFile = path.join(work, 'p.mrpack');
  fs.writeFileSync(packFile, zip({ 'modrinth.index.json': JSON.stringify({ formatVersion: 1, game: 'minecraft', versionId: '1', name: 'P', dependencies: { minecraft: '1.20.1' }, files: [] }) }));
  await page.goto(prog.base + '/?token=' + prog.token + '#/create/import');
  await page.locator('input[type="file"]').setInputFiles(packFile);
  const form = page.locator('.panel').first();
  await form.locator('.field', { hasText: '服务器名' }).locator('input').fill('typed');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  const [folderIn, sourceIn] = [page.locator('input[placeholder="留空用默认存放位置"]'), page.locator('input[placeholder^="可选：放着整合包缺失文件"]')];
  await folderIn.fill('relative');
  await page.locator('button', { hasText: '开始导入' }).click();
  await page.locator('.toast.err', { hasText: '完整的路径' }).waitFor();
  await folderIn.fill(serversDir);
  await sourceIn.fill('relative/source');
  await page.locator('button', { hasText: '开始导入' }).click();
  await page.locator('.toast.err', { hasText: '本地文件来源要填完整的路径' }).waitFor();
  await sourceIn.fill(work);
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/import/modpack'));
  await page.locator('button', { hasText: '开始导入' }).click();
  assert.equal((await answer).status(), 200);
  await page.waitForURL(/#\/task\//, { timeout: 30000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a mod server whose loader version cannot be read exports once the version is typed, in sections numbered without a gap', { timeout: 120000 }, async () => {
  const page = await open('#/toolbox/mrpack-export');
  await page.locator('[data-source="instance"]:not([disabled])').click();
  await page.locator('[data-role="inst"]').selectOption('F');
  const heads = await page.locator('.tbx-mrpack section:not([hidden]) h2').allTextContents();
  assert.deepEqual(heads.map((x) => x.slice(0, 2)), ['1.', '2.']);
  await page.locator('[data-role="mr-build"]').click();
  await page.locator('.errbox', { hasText: '无法生成 .mrpack 整合包' }).waitFor();
  const lv = page.locator('input[data-k="instLoader"]');
  await until(async () => page.evaluate(() => document.activeElement && document.activeElement.dataset.k === 'instLoader'), 5000, 'the loader field to take the focus');
  await lv.fill('0.15.11');
  const dest = path.join(work, 'packs');
  fs.mkdirSync(dest);
  await page.locator('.tbx-mrpack input[placeholder="/home/你/整合包"]').fill(dest);
  await page.locator('[data-role="mr-build"]').click();
  const result = page.locator('[data-role="mr-result"]');
  await result.waitFor({ timeout: 60000 });
  assert.match(await result.textContent(), /fabric-loader 0\.15\.11/);
  assert.equal(fs.readdirSync(dest).filter((n) => n.endsWith('.mrpack')).length, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failed Java download offers 再试一次, which runs it again, and 返回 to the page it came from; each source on a line of its own', { timeout: 120000 }, async () => {
  const page = await open('#/inst/V/settings/jvm');
  const dl = page.locator('select', { has: page.locator('option', { hasText: /下载/ }) }).last();
  await dl.waitFor();
  const major = await dl.locator('option').evaluateAll((os) => os.map((o) => o.value).filter((v) => +v > 0)[0]);
  await dl.selectOption(major);
  await page.waitForURL(/#\/task\//);
  const first = page.url();
  const retry = page.locator('[data-role="task-retry"]');
  await retry.waitFor({ timeout: 60000 });
  // every source the download tried is a line of its own
  const err = page.locator('[data-role="task-error"]');
  const lines = await err.locator('li').allTextContents();
  assert.match(lines.join('\n'), /^清华镜像: [^\n]+\nAdoptium: [^\n]+\nMojang 运行时: /, await err.textContent());
  assert.match(await err.locator(':scope > div').first().textContent(), /全部下载源均失败$/);
  await retry.click();
  await page.waitForURL((u) => /#\/task\//.test(u) && u.toString() !== first);
  await page.locator('[data-role="task-back"]').waitFor({ timeout: 60000 });
  await page.locator('[data-role="task-retry"]').waitFor();
  await page.locator('[data-role="task-back"]').click();
  await page.waitForURL(/#\/inst\/V\/settings\/jvm$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('skipped modpack files stay reachable after a restart, and the dialog follows each decision', { timeout: 120000 }, async () => {
  // a program of its own, restarted on the same data folder
  const home = tempDir('pending');
  const data = path.join(home, 'data');
  let p2;
  try {
    p2 = await startProgram({ env: Object.assign({ QUARVANE_DATA_DIR: data }, NO_DESKTOP), prepare: () => { fs.mkdirSync(data, { recursive: true }); prepare(data); } });
    const go = async (p) => { const pg = await newPage(br.ctx); await pg.goto(p.base + '/?token=' + p.token + '#/inst/P'); return pg; };
    let page = await go(p2);
    let notice = page.locator('[data-role="pending-notice"]');
    await notice.waitFor();
    assert.match(await notice.textContent(), /整合包还有 2 个文件没装上（1 个已跳过）/);
    await notice.locator('button', { hasText: '处理' }).click();
    const dlg = page.locator('.dlg', { hasText: '待处理的文件' });
    await dlg.locator('[data-pending="p1"]', { hasText: '已跳过' }).waitFor();
    assert.equal(await dlg.locator('[data-pending="p1"] button', { hasText: '跳过' }).count(), 0);
    await dlg.locator('[data-pending="p2"] button', { hasText: '跳过' }).click();
    // the open dialog is drawn again: both are skipped now, neither can be skipped twice
    await dlg.locator('[data-pending="p2"]', { hasText: '已跳过' }).waitFor();
    assert.equal(await dlg.locator('button', { hasText: /^跳过$/ }).count(), 0);
    await page.locator('[data-role="pending-notice"]', { hasText: '（2 个已跳过）' }).waitFor();
    await page.close();
    await p2.stop();

    p2 = await startProgram({ env: Object.assign({ QUARVANE_DATA_DIR: data }, NO_DESKTOP), prepare: () => {} });
    page = await go(p2);
    notice = page.locator('[data-role="pending-notice"]', { hasText: '整合包还有 2 个文件没装上（2 个已跳过）' });
    await notice.waitFor();
    await notice.locator('button', { hasText: '处理' }).click();
    const mine = path.join(home, 'mine.jar');
    fs.writeFileSync(mine, 'my own jar');
    const row = page.locator('.dlg [data-pending="p2"]');
    await row.locator('input').fill(mine);
    // What the program answered is kept, so a refusal is told rather than seen as a row that stays.
    const answered = page.waitForResponse((r) => r.url().includes('/import-pending') && r.request().method() === 'POST');
    await row.locator('button', { hasText: '用本地文件' }).click();
    const answer = await answered;
    const said = await answer.text();
    assert.equal(answer.status(), 200, said);
    assert.deepEqual(JSON.parse(said).data.resolved.map((x) => [x.id, x.ok]), [['p2', true]], said);
    await page.locator('.dlg [data-pending="p2"]').waitFor({ state: 'detached' });
    await page.locator('.dlg [data-pending="p1"]').waitFor();
    await page.locator('[data-role="pending-notice"]', { hasText: '整合包还有 1 个文件没装上（1 个已跳过）' }).waitFor();
    assert.equal(fs.readFileSync(path.join(data, 'servers', 'P', 'mods', 'lost.jar'), 'utf8'), 'my own jar');
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    if (p2) await p2.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// A handover package of V, made once for the tests that import it.
let packOfV = null;
async function handoverOfV() {
  if (packOfV) return packOfV;
  const ex = await prog.api('/api/instances/V/transfer/export', { method: 'POST', body: { full: false, mode: 'handover', dest: '' } });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const done = await prog.taskEnded(ex.json.data.taskId, 60000, 'the export');
  assert.ok(!done.error, done.error);
  packOfV = done.result;
  return packOfV;
}

test('a handover import proposes a free name and the suggested free port, and takes a typed storage folder', { timeout: 180000 }, async () => {
  const pack = await handoverOfV();
  const page = await open('#/create/transfer');
  await page.locator('[data-role="pack-file"]').setInputFiles(pack);
  await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
  const name = page.locator('[data-role="name"]');
  await until(async () => (await name.inputValue()) === 'V 2', 10000, 'the free name');
  const port = page.locator('[data-role="port"]');
  await until(async () => (await port.inputValue()) !== String(vPort), 10000, 'the free port');
  const suggested = (await prog.api('/api/ports/suggest?from=' + vPort)).json.data.port;
  assert.equal(await port.inputValue(), String(suggested));
  const root = path.join(work, 'handed over');
  fs.mkdirSync(root);
  await page.locator('[data-role="root"]').fill(root);
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/transfer/import'));
  const answer = page.waitForResponse((r) => r.url().endsWith('/api/transfer/import'));
  await page.locator('[data-role="import-ok"]').click();
  const body = (await sent).postDataJSON();
  assert.deepEqual([body.name, body.port, body.root], ['V 2', suggested, root]);
  assert.equal((await answer).status(), 200);
  await page.waitForURL(/#\/task\//);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an offer that comes while the person is in its field waits: a port typed over the selection stays whole, the free name comes on leaving', { timeout: 180000 }, async () => {
  const pack = await handoverOfV();
  const page = await open('#/create/transfer');
  // The program's offers are held until the person is in each field.
  const gate = {};
  const held = (key) => new Promise((r) => { gate[key] = r; });
  const names = held('names'), ports = held('ports');
  await page.route('**/api/instances', async (route) => { await names; await route.continue(); });
  await page.route('**/api/ports/suggest*', async (route) => { await ports; await route.continue(); });
  await page.locator('[data-role="pack-file"]').setInputFiles(pack);
  await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
  // The offer has come and its answer been read by the page once a frame has passed after it.
  const offerIn = async (key, url) => {
    const finished = page.waitForEvent('requestfinished', (r) => url.test(r.url()));
    gate[key]();
    await finished;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  };

  const port = page.locator('[data-role="port"]');
  await port.click();
  await port.selectText();
  await offerIn('ports', /\/api\/ports\/suggest/);
  const mine = String(await freePort());
  await page.keyboard.type(mine);
  await page.keyboard.press('Tab');
  assert.equal(await port.inputValue(), mine);

  const name = page.locator('[data-role="name"]');
  await name.click();
  await offerIn('names', /\/api\/instances$/);
  await page.keyboard.press('Tab');
  await until(async () => (await name.inputValue()) === 'V 2', 10000, 'the free name once the field is left');
  assert.equal(await port.inputValue(), mine);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('after 退出 Quarvane is confirmed no request leaves the page, though a console stream and polls were running', { timeout: 120000 }, async () => {
  const p3 = await startProgram({ env: NO_DESKTOP, prepare });
  try {
    const page = await newPage(br.ctx);
    await page.goto(p3.base + '/?token=' + p3.token + '#/inst/V/console');
    await page.locator('.dhead h1', { hasText: 'V' }).waitFor();
    // the console stream and the head's refresh are live before the quit
    await page.waitForRequest((r) => r.url().includes('/api/instances'), { timeout: 10000 });
    await page.locator('#sb-quit').click();
    const quit = page.waitForResponse((r) => r.url().endsWith('/api/shutdown'));
    await page.locator('.dlg button', { hasText: /^退出$/ }).click();
    assert.equal((await quit).status(), 200);
    await page.locator('.fatal', { hasText: '可以关闭此页面了' }).waitFor();
    const after = [];
    page.on('request', (r) => after.push(r.method() + ' ' + r.url()));
    await until(() => p3.child.exitCode !== null || p3.child.signalCode !== null, 40000, 'the program to end');
    await page.waitForTimeout(6000);
    assert.deepEqual(after, []);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await p3.stop();
  }
});
