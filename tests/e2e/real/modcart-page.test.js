// The mod cart page in Chromium against the built program and the Modrinth fake: search, add,
// check dependencies and add the missing one, install into a stopped server and follow the task;
// what was installed shows as installed in the search, known by the jars' content;
// markup in a title stays text; an unreadable cart shows its error box with "重试"; uploads are
// checked before sending; of two quick searches only the second is drawn; the creation wizard's
// draft cart is installed into the new server once it exists.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const zlib = require('node:zlib');
const { startProgram, launchBrowser, newPage, prepareServer, until, startFakes, tempDir, javaPath, zip } = require('./lib.js');

const jar = (id) => zip({ 'fabric.mod.json': JSON.stringify({ schemaVersion: 1, id, version: '1.0', name: id + ' mod' }) });

function fabricServer(dir, name) {
  const d = prepareServer(dir, name);
  const inst = JSON.parse(fs.readFileSync(path.join(d, 'instance.json')));
  inst.core = 'fabric';
  fs.writeFileSync(path.join(d, 'instance.json'), JSON.stringify(inst, null, 2));
  return d;
}

let fakes, prog, br, dirA, dirB;
test.before(async () => {
  fakes = await startFakes();
  prog = await startProgram({
    // Fabric's metadata at its own address, rerouted to the fakes, for the wizard's new server
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: '', QUARVANE_FABRIC_META_URL: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = fabricServer(dir, 'A');
      dirB = fabricServer(dir, 'B');
      // the machine's Java as the portable runtime, so no probe of a loaded machine decides a download
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); if (fakes) await fakes.stop(); });

async function openTab(page) {
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/addons'; });
  await page.locator('.qv-mc').waitFor();
}

test('search, add, check dependencies, add the missing one, install and follow the task', async () => {
  const page = await newPage(br.ctx);
  await openTab(page);
  const hit = (t) => page.locator('.qv-mc-hit', { hasText: t });
  await hit('Carpet').waitFor();
  // Markup in a title is shown as text.
  await hit('<img src=x').waitFor();
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('.qv-mc-hits img[src="x"]').count(), 0);

  await hit('Carpet').locator('button', { hasText: '加入清单' }).click();
  await page.locator('.qv-mc-item', { hasText: 'Carpet' }).waitFor();
  await hit('Carpet').locator('button', { hasText: '已在清单' }).waitFor();
  await page.locator('button', { hasText: '检查前置' }).click();
  await page.locator('.qv-mc-miss', { hasText: 'Fabric API' }).waitFor();
  await page.locator('button', { hasText: '把勾选的加入清单' }).click();
  await page.locator('.qv-mc-item', { hasText: 'Fabric API' }).waitFor();
  await page.locator('.qv-mc-deps', { hasText: '不缺前置，清单里的可以直接装。' }).waitFor();

  await page.locator('button', { hasText: '全部安装（2）' }).click();
  await page.waitForFunction(() => location.hash.startsWith('#/task/'));
  await until(() => fs.existsSync(path.join(dirA, 'mods', 'carpet-1.0.jar')) && fs.existsSync(path.join(dirA, 'mods', 'fabric-api-1.0.jar')), 60000, 'jars placed');
  await page.locator('#main', { hasText: '装好了 2 个文件' }).waitFor({ timeout: 60000 });
  const cart = await prog.api('/api/modcart?inst=A');
  assert.equal(cart.json.data.total, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('what the cart installed shows as installed in its search, recognised by the content of the jars', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  const search = async () => {
    await page.evaluate(() => { location.hash = '#/inst/B/addons'; });
    await page.locator('.qv-mc').waitFor();
    await page.fill('.qv-mc-search input', 'qa');
    await page.locator('.qv-mc-search button').click();
  };
  const hit = (t) => page.locator('.qv-mc-hit', { hasText: t });
  await search();
  await hit('QA Beta').locator('button', { hasText: '加入清单' }).click();
  await page.locator('.qv-mc-item', { hasText: 'QA Beta' }).waitFor();
  await page.locator('button', { hasText: '全部安装（1）' }).click();
  await page.waitForFunction(() => location.hash.startsWith('#/task/'));
  await until(() => fs.existsSync(path.join(dirB, 'mods', 'qa-beta-1.0.jar')) && fs.existsSync(path.join(dirB, 'mods', 'qa-alpha-1.0.jar')), 60000, 'jars placed');
  await page.locator('#main', { hasText: '装好了 2 个文件' }).waitFor({ timeout: 60000 });
  // The jars' mod ids are not the projects' slugs: only the look-up by content knows them.
  const mods = await prog.api('/api/instances/B/mods?projects=1');
  assert.deepEqual(mods.json.data.mods.map((m) => [m.file, m.projectId]).sort(),
    [['qa-alpha-1.0.jar', 'QAAL0001'], ['qa-beta-1.0.jar', 'QABE0001']]);
  await search();
  for (const t of ['QA Beta', 'QA Alpha']) await hit(t).locator('button', { hasText: '已安装' }).waitFor({ timeout: 30000 });
  assert.equal(await hit('QA Beta').locator('button', { hasText: '已安装' }).isDisabled(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('uploads are checked before sending; of two quick searches only the second is drawn', async () => {
  const page = await newPage(br.ctx);
  await openTab(page);
  const dir = tempDir('uploads');
  const files = ['a.jar', 'b.jar', 'c.jar'].map((n) => { fs.writeFileSync(path.join(dir, n), jar(n.slice(0, 1))); return path.join(dir, n); });
  fs.writeFileSync(path.join(dir, 'pack.zip'), zip({ 'x.txt': 'x' }));
  const big = path.join(dir, 'huge.jar');
  fs.writeFileSync(big, '');
  fs.truncateSync(big, 300 * 1024 * 1024);
  await page.locator('.qv-mc-cart input[type=file]').setInputFiles(files.concat([path.join(dir, 'pack.zip'), big]));
  await page.locator('.qv-mc-fails', { hasText: '2 个文件没加进去' }).waitFor({ timeout: 30000 });
  assert.match(await page.textContent('.qv-mc-fails'), /pack\.zip：不是 \.jar 文件/);
  assert.match(await page.textContent('.qv-mc-fails'), /huge\.jar：文件有 300\.0 MB/);
  await until(async () => (await page.locator('.qv-mc-local').count()) === 3, 20000, 'three uploads listed');
  assert.deepEqual(fs.readdirSync(path.join(prog.dataDir, 'cache', 'modcart-upload')), []);

  // The first search answers late; its hits must not replace the second one's.
  const late = page.waitForResponse((r) => r.url().includes('/api/modcart/search') && decodeURIComponent(r.url().replace(/\+/g, ' ')).includes('slow carpet'), { timeout: 60000 });
  await page.fill('.qv-mc-search input', 'slow carpet');
  await page.locator('.qv-mc-search button').click();
  await page.fill('.qv-mc-search input', 'lithium');
  await page.locator('.qv-mc-search button').click();
  await page.locator('.qv-mc-hit', { hasText: 'Lithium' }).waitFor();
  // once the late answer has been read and the page has had its turn, it is still not drawn
  await (await late).finished();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
  assert.equal(await page.locator('.qv-mc-hit', { hasText: 'Carpet' }).count(), 0);
  assert.match(await page.textContent('.qv-mc-head'), /“lithium” 的搜索结果/);
  assert.deepEqual(page.errors, []);
  fs.rmSync(dir, { recursive: true, force: true });
  await page.close();
});

test('the creation wizard keeps a draft cart and installs it once the server exists', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/create/new'; });
  await page.locator('.core-opt', { hasText: 'Fabric' }).click();
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click({ timeout: 60000 });
  await page.locator('.ver-list button', { hasText: '0.15.0' }).click({ timeout: 60000 });
  const hit = page.locator('.qv-mc-hit', { hasText: 'Lithium' });
  await hit.locator('button', { hasText: '加入清单' }).click({ timeout: 60000 });
  await page.locator('.qv-mc-item', { hasText: 'Lithium' }).waitFor();
  const draft = await prog.api('/api/modcart?core=fabric&mc=1.20.1');
  assert.deepEqual(draft.json.data.items.map((i) => i.projectId), ['LITH0001']);
  await page.locator('button', { hasText: '下一步' }).click();
  await page.locator('.field', { hasText: '服务器名' }).locator('input').fill('wizard');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.locator('.toast', { hasText: '服务器创建完成后会自动安装待装清单' }).waitFor();
  const jar = path.join(prog.dataDir, 'servers', 'wizard', 'mods', 'lithium-1.0.jar');
  await until(() => fs.existsSync(jar), 180000, 'the draft installed into the new server');
  await page.locator('#main', { hasText: '装好了 1 个文件' }).waitFor({ timeout: 60000 });
  const left = await prog.api('/api/modcart?core=fabric&mc=1.20.1');
  assert.equal(left.json.data.total, 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an unreadable cart shows its error box; "重试" shows the cart once it reads again', async () => {
  const file = path.join(prog.dataDir, 'data', 'modcart', 'cart.json');
  const good = fs.readFileSync(file);
  // A fresh program would keep a damaged file blocked; here the file turns unreadable while running
  // is not possible (it was read), so a second program starts on a damaged copy.
  const other = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MODRINTH_API: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.mkdirSync(path.join(dir, 'data', 'modcart'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'modcart', 'cart.json'), '{');
      fabricServer(dir, 'A');
    }
  });
  try {
    const page = await newPage(br.ctx);
    await page.goto(other.url);
    await page.waitForSelector('#main > *');
    await page.evaluate(() => { location.hash = '#/inst/A/addons'; });
    const box = page.locator('.qv-mc-list .errbox', { hasText: '无法显示待装清单' });
    await box.waitFor();
    await box.locator('button', { hasText: '重试' }).click();
    await page.locator('.toast', { hasText: '待装清单还是没读出来' }).waitFor();
    fs.writeFileSync(path.join(other.dataDir, 'data', 'modcart', 'cart.json'), good);
    await page.locator('.qv-mc-list .errbox button', { hasText: '重试' }).click();
    await page.locator('.qv-mc-list', { hasText: '清单是空的' }).waitFor();
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await other.stop();
  }
});
