// The world-import page in Chromium against the built program: a ZIP uploaded on a running
// server's "换地图" tab, the plan read and confirmed, the import with the stop followed through a
// reload, the restore point and the way back; a map name with markup stays text; a .rar is
// refused without a request; "用已有地图开服" makes a server from a world.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, until, startFakes, freePort } = require('./lib.js');
const { levelDat, writeFiles, worldZip } = require('./worlds.js');

const OLD = levelDat({ name: 'Old world' });
let fakes, prog, br, dirA, tmp;
test.before(async () => {
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  fakes = await startFakes();
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A');
      writeFiles(dirA, { 'world/level.dat': OLD });
    }
  });
  br = await launchBrowser();
  tmp = fs.mkdtempSync(path.join(prog.home, 'files-'));
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); if (fakes) await fakes.stop(); });

async function confirmDialog(page, label) {
  await page.locator('.dlg .acts button', { hasText: label }).click();
}

test('import a ZIP into a running server, follow it through a reload, and return', async () => {
  const r = await prog.api('/api/instances/A/start', { method: 'POST', body: {} });
  assert.equal(r.status, 200);
  await until(async () => (await prog.api('/api/instances/A/world')).json.data.status === 'running', 60000, 'A running');
  const zipFile = path.join(tmp, 'markup.zip');
  fs.writeFileSync(zipFile, worldZip({ name: '<b>x</b>', folder: 'Tagged' }));

  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/world/import'; });
  await page.locator('.wi-level', { hasText: 'world' }).waitFor();
  await page.locator('button', { hasText: '导入并替换当前地图' }).click();

  // A .rar is refused in the page.
  const uploads = [];
  page.on('request', (q) => { if (q.url().includes('/api/world/upload')) uploads.push(q.url()); });
  const rar = path.join(tmp, 'map.rar');
  fs.writeFileSync(rar, 'Rar!');
  await page.setInputFiles('input.wi-file', rar);
  await page.locator('text=只能直接读 ZIP 压缩包').waitFor();
  assert.equal(uploads.length, 0);

  await page.setInputFiles('input.wi-file', zipFile);
  const title = page.locator('.wi-card h4').first();
  await title.waitFor({ timeout: 30000 });
  assert.equal(await title.textContent(), '<b>x</b>');
  assert.equal(await page.locator('.wi-card h4 b').count(), 0);
  const run = page.locator('button.wi-run');
  assert.equal(await run.isDisabled(), true);
  if (await page.locator('input.wi-ack').count()) await page.locator('input.wi-ack').check();
  await page.locator('input.wi-stop').check();
  assert.equal(await run.isDisabled(), false);
  await run.click();
  await confirmDialog(page, '导入并替换');
  await page.locator('.wi-task').waitFor();
  await page.reload();
  await page.locator('.wi-task').waitFor();
  await page.locator('.wi-result', { hasText: '地图文件已导入' }).waitFor({ timeout: 120000 });
  await page.locator('button', { hasText: '回到换地图页' }).click();
  const point = page.locator('.wi-point').first();
  await point.waitFor();
  assert.match(await point.textContent(), /已导入/);
  await point.locator('button', { hasText: '恢复导入前的地图' }).click();
  await confirmDialog(page, '换回');
  await page.locator('.wi-result', { hasText: '已经换回导入前的地图' }).waitFor({ timeout: 60000 });
  assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), OLD);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a new server made from a world in the creation wizard', async () => {
  const zipFile = path.join(tmp, 'fresh.zip');
  fs.writeFileSync(zipFile, worldZip({ name: 'Fresh', folder: 'Fresh' }));
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/create/world'; });
  await page.locator('.wi-wizard').waitFor();
  await page.setInputFiles('.wi-wizard input.wi-file', zipFile);
  await page.locator('.wi-wizard', { hasText: '下面选核心「vanilla」' }).waitFor({ timeout: 30000 });
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  const suggested = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 15000 }).catch(() => null);
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
  await page.locator('input[placeholder="比如：生存服"]').fill('FromMap');
  await suggested;
  await page.waitForTimeout(100);
  await page.locator('input[type="number"][max="65535"]').fill(String(await freePort()));
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.waitForURL(/#\/task\//, { timeout: 15000 });
  await page.locator('a.btn', { hasText: '进入服务器' }).waitFor({ timeout: 180000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  const made = path.join(prog.dataDir, 'servers', 'FromMap', 'world', 'level.dat');
  assert.deepEqual(fs.readFileSync(made), levelDat({ name: 'Fresh' }));
  assert.deepEqual(page.errors, []);
  await page.close();
});
