// The world-import page in Chromium against the built program: a ZIP uploaded on a running
// server's "换地图" tab, the plan read and confirmed, the import with the stop followed through a
// reload, the restore point and the way back; a map name with markup stays text; a .rar is
// refused without a request; "用已有地图开服" makes a server from an uploaded world and, after a
// failed creation, from the same folder again ("接着用这张") with a re-plan and the map's settings.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, until, startFakes, freePort } = require('./lib.js');
const { levelDat, worldFiles, writeFiles, worldZip } = require('./worlds.js');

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

  // The backups view says where the current world came from.
  await page.evaluate(() => { location.hash = '#/inst/A/world/backups'; });
  const origin = page.locator('.world-origin');
  await origin.locator('text=当前世界：').waitFor();
  assert.match(await origin.textContent(), /当前世界：world（.* 从「markup\.zip」导入）/);
  await page.evaluate(() => { location.hash = '#/inst/A/world/import'; });
  const point = page.locator('.wi-point').first();
  await point.waitFor();
  assert.match(await point.textContent(), /已导入/);
  // its time reads as a local date and minute, not the stored RFC 3339 text
  assert.match(await point.textContent(), /\d{4}-\d\d-\d\d \d\d:\d\d · 来源：/);
  assert.doesNotMatch(await point.textContent(), /\d{4}-\d\d-\d\dT\d\d:/);
  await point.locator('button', { hasText: '恢复导入前的地图' }).click();
  await confirmDialog(page, '换回');
  await page.locator('.wi-result', { hasText: '已经换回导入前的地图' }).waitFor({ timeout: 60000 });
  assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), OLD);
  await page.evaluate(() => { location.hash = '#/inst/A/world/backups'; });
  await origin.locator('text=那次导入之前的地图').waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Fills the settings step and submits it; resolves with the creation's task id.
async function submitSettings(page, name) {
  await page.locator('input[placeholder="比如：生存服"]').fill(name);
  await page.locator('input[type="number"][max="65535"]').fill(String(await freePort()));
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.waitForURL(/#\/task\//, { timeout: 15000 });
  return decodeURIComponent(page.url().split('#/task/')[1]);
}
// Goes through the core and version steps (the map's choices are preselected) and waits for the
// plan the last step makes; resolves with that plan request's body.
async function toSettings(page, mc, onVersionStep) {
  if (!onVersionStep) {
    const core = page.locator('.core-opt', { hasText: 'vanilla' }).first();
    assert.match(await core.getAttribute('class'), /\bsel\b/);
    await core.click();
  }
  const ver = page.locator('.ver-list button', { hasText: new RegExp('^' + mc.replace(/\./g, '\\.') + '$') });
  if (mc === '1.20.1') assert.match(await ver.getAttribute('class'), /\bsel\b/);
  const planned = page.waitForRequest((q) => q.url().endsWith('/api/world/plan'));
  // The suggested port lands in the field on its own; the test's port is typed after it.
  const suggested = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 15000 }).catch(() => null);
  await ver.click();
  const body = JSON.parse((await planned).postData());
  await page.locator('.wi-final h4').first().waitFor({ timeout: 30000 });
  await suggested;
  return body;
}

test('a new server from a folder: a failed creation, "接着用这张", a re-plan for another version, the map\'s settings', async () => {
  writeFiles(tmp, worldFiles('Trip', { name: 'Trip', gameType: 1, difficulty: 2 }));
  const src = path.join(tmp, 'Trip');
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/create/world'; });
  await page.locator('.wi-wizard input[type="text"]').fill(src);
  await page.locator('.wi-wizard button', { hasText: '检测' }).click();
  await page.locator('.wi-mapname', { hasText: 'Trip' }).waitFor({ timeout: 30000 });
  let plan = await toSettings(page, '1.20.1');
  assert.deepEqual([plan.newInst, plan.core, plan.mc], [true, 'vanilla', '1.20.1']);

  // The map's source goes away before the creation places it: the creation fails.
  fs.renameSync(src, src + '.away');
  const broken = await submitSettings(page, 'Broken');
  await page.locator('h1', { hasText: '没有完成' }).waitFor({ timeout: 180000 });
  assert.match(await page.textContent('#main'), /没能把地图放进新服务器/);
  fs.renameSync(src + '.away', src);

  // A fresh wizard offers the map again once the failure has been seen.
  const again = page.locator('button.wi-again');
  await until(async () => {
    await page.evaluate(() => { location.hash = '#/create'; });
    await page.waitForSelector('.mode-card');
    await page.evaluate(() => { location.hash = '#/create/new'; });
    await page.locator('.wiz-steps').waitFor();
    return (await again.count()) > 0;
  }, 30000, '接着用这张 after ' + broken);
  await again.click();
  await page.locator('.wi-mapname', { hasText: 'Trip' }).waitFor();
  plan = await toSettings(page, '1.20.1');
  assert.equal(plan.mc, '1.20.1');

  // Another version later on: the last step plans again for it.
  await page.locator('.wiz-step', { hasText: '选版本' }).click();
  plan = await toSettings(page, '1.20.4', true);
  assert.deepEqual([plan.core, plan.mc], ['vanilla', '1.20.4']);
  await page.locator('input.wi-ack').waitFor();
  await page.locator('input[placeholder="比如：生存服"]').fill('FromMap');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.locator('text=先勾选「我已了解上面需要确认的事项」').first().waitFor();
  assert.match(page.url(), /#\/create\/new$/);
  await page.locator('input.wi-ack').check();

  // The map is creative on normal; the form's defaults are survival on easy.
  await page.locator('button.wi-fill').click();
  const task = await submitSettings(page, 'FromMap');
  await page.locator('a.btn', { hasText: '进入服务器' }).waitFor({ timeout: 180000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  const made = path.join(prog.dataDir, 'servers', 'FromMap');
  assert.deepEqual(fs.readFileSync(path.join(made, 'world', 'level.dat')), levelDat({ name: 'Trip', gameType: 1, difficulty: 2 }));
  const props = fs.readFileSync(path.join(made, 'server.properties'), 'utf8');
  assert.match(props, /^difficulty=normal$/m);
  assert.match(props, /^gamemode=creative$/m);
  const inst = (await prog.api('/api/instances')).json.data.find((x) => x.name === 'FromMap');
  assert.equal(inst.mc, '1.20.4', task);

  // Changing the failed creation brings its map back into the filled-in wizard.
  await page.evaluate((id) => { location.hash = '#/task/' + encodeURIComponent(id); }, broken);
  const replanned = page.waitForRequest((q) => q.url().endsWith('/api/world/plan'));
  await page.locator('button', { hasText: '返回修改' }).click();
  await page.locator('.wi-mapname', { hasText: 'Trip' }).waitFor();
  assert.equal(JSON.parse((await replanned).postData()).mc, '1.20.1');
  assert.equal(await page.locator('input[placeholder="比如：生存服"]').inputValue(), 'Broken');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a new server made from an uploaded world in the creation wizard', async () => {
  const zipFile = path.join(tmp, 'fresh.zip');
  fs.writeFileSync(zipFile, worldZip({ name: 'Fresh', folder: 'Fresh' }));
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/create/world'; });
  await page.locator('.wi-wizard').waitFor();
  await page.setInputFiles('.wi-wizard input.wi-file', zipFile);
  await page.locator('.wi-mapname', { hasText: 'Fresh' }).waitFor({ timeout: 30000 });
  const first = await toSettings(page, '1.20.1');

  // The scan goes away before the creation is sent: the refusal makes the last step plan again,
  // which fails too, and the wizard then refuses to send without a plan.
  await page.evaluate((id) => window.QV.api('/api/world/discard', { method: 'POST', body: { scanId: id } }), first.scanId);
  const replanned = page.waitForRequest((q) => q.url().endsWith('/api/world/plan'));
  await page.locator('input[placeholder="比如：生存服"]').fill('FreshMap');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  assert.equal(JSON.parse((await replanned).postData()).scanId, first.scanId);
  await page.locator('.wi-final button', { hasText: '重新核对' }).waitFor();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.locator('text=地图还没有核对成功。先点上面的「重新核对」，或者换一张地图').first().waitFor();

  await page.locator('.wi-wizard button', { hasText: '换一张' }).click();
  await page.setInputFiles('.wi-wizard input.wi-file', zipFile);
  await page.locator('.wi-mapname', { hasText: 'Fresh' }).waitFor({ timeout: 30000 });
  await toSettings(page, '1.20.1');
  // A name server A has in another letter case is refused beside the field; the creation is not sent.
  const posted = [];
  page.on('request', (r) => { if (r.method() === 'POST' && new URL(r.url()).pathname === '/api/instances') posted.push(r.url()); });
  const nameField = page.locator('.field', { hasText: '服务器名' });
  const said = '已经有一个名字只差大小写的服务器「A」，两台服务器的名字不能只差大小写，请换一个名字';
  await nameField.locator('input').fill('a');
  await nameField.getByText(said, { exact: true }).waitFor({ timeout: 30000 });
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();
  await page.waitForTimeout(500);
  await nameField.getByText(said, { exact: true }).waitFor({ timeout: 30000 });
  assert.deepEqual(posted, []);
  await submitSettings(page, 'FreshMap');
  await page.locator('a.btn', { hasText: '进入服务器' }).waitFor({ timeout: 180000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  const made = path.join(prog.dataDir, 'servers', 'FreshMap', 'world', 'level.dat');
  assert.deepEqual(fs.readFileSync(made), levelDat({ name: 'Fresh' }));
  assert.deepEqual(page.errors, []);
  await page.close();
});
