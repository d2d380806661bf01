// What the page says, and where, through the built program in Chromium: a failure notice never
// lies over the control that caused it or the one beside it; a host's answer keeps its status; a
// refused field is named by its label with its range; an old failure notice goes once the thing
// is fixed; Java is asked for as this system's java program and kept as a full path; the world
// line names the backup a world was restored from; and a running server is stopped for a
// handover or a new map with its players counted.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, clearOf, prepareServer, fakeServerJar, freePort, startFakes, until, goneBeforeItsTime } = require('./lib.js');
const { levelDat, worldFiles, writeFiles, worldZip } = require('./worlds.js');

let prog, br, nothing, fakes, dirA, work;
test.before(async () => {
  // Every outside service the tests reach answers 404, as a moved API does.
  nothing = http.createServer((req, res) => { res.writeHead(404, { 'Content-Type': 'text/plain' }); res.end('not here'); });
  await new Promise((r) => nothing.listen(0, '127.0.0.1', r));
  const there = 'http://127.0.0.1:' + nothing.address().port;
  const port = await freePort();
  // the game versions a world import checks against come from the loopback Mojang, with the
  // version where the world layout changed
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1';
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  prog = await startProgram({
    // no desktop: the folder picker cannot open and says so
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_PAPER_API_URL: there, QUARVANE_SAKURA_API_URL: there,
      DISPLAY: '', WAYLAND_DISPLAY: '' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A', { port });
      writeFiles(dirA, { 'world/level.dat': levelDat({ name: 'Home' }) });
    }
  });
  work = fs.mkdtempSync(path.join(prog.home, 'files-'));
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (nothing) nothing.close();
  if (fakes) await fakes.stop();
});

function open(hash, viewport) { return openAt(br.ctx, prog.url, hash, viewport); }
test('a failure notice never covers the control that caused it or the next one', async () => {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
    const page = await open('#/create/adopt', viewport);
    const pick = page.locator('button', { hasText: '选择…' });
    await pick.click();
    const n = page.locator('.toast.err', { hasText: '无法打开文件夹选择框' });
    await n.waitFor();
    await clearOf(page, n, [pick, page.locator('button', { hasText: '读取' }), page.locator('input[placeholder="服务器文件夹路径"]')]);
    // 读取 answers at once, the notice still there
    await page.locator('input[placeholder="服务器文件夹路径"]').fill(path.join(work, 'nowhere'));
    await page.locator('button', { hasText: '读取' }).click();
    await page.locator('.errbox', { hasText: '无法读取这个文件夹' }).waitFor();

    await page.evaluate(() => { location.hash = '#/tunnels'; });
    await page.locator('#tn-sakura-key').fill('not-a-key');
    await page.locator('#tn-sakura-connect').click();
    const t = page.locator('.toast.err', { hasText: '无法连接 SakuraFrp' });
    await t.waitFor();
    await clearOf(page, t, [page.locator('#tn-sakura-connect'), page.locator('#tn-sakura-key')]);
    // the key's placeholder fits its field at either width
    assert.equal(await page.locator('#tn-sakura-key').evaluate((el) => {
      const c = document.createElement('canvas').getContext('2d'); const cs = getComputedStyle(el);
      c.font = cs.fontSize + ' ' + cs.fontFamily;
      return c.measureText(el.placeholder).width <= el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight) + 1;
    }), true, 'placeholder cut at ' + viewport.width);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test('an outside service\'s answer keeps its status in the sentence', async () => {
  const page = await open('#/create/new');
  await page.locator('.core-opt', { hasText: 'paper' }).first().click();
  const box = page.locator('.errbox', { hasText: '无法获取版本列表' });
  await box.waitFor({ timeout: 30000 });
  const said = (await box.locator('.concl').textContent()).trim();
  assert.match(said, /获取 paper 版本列表失败：127\.0\.0\.1:\d+：HTTP 404$/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a port out of range is named by its field with the range, in the adopt form and the tunnel dialog', async () => {
  const dir = path.join(work, 'old server');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(fakeServerJar(), path.join(dir, 'server.jar'));
  fs.writeFileSync(path.join(dir, 'server.properties'), 'server-port=25590\n');
  const page = await open('#/create/adopt');
  await page.locator('input[placeholder="服务器文件夹路径"]').fill(dir);
  await page.locator('button', { hasText: '读取' }).click();
  await page.locator('.field', { hasText: '核心类型' }).locator('select').selectOption('vanilla');
  await page.locator('.field', { hasText: '游戏版本' }).locator('input').fill('1.20.1');
  const port = page.locator('.field', { hasText: '端口' }).locator('input');
  await port.fill('70000');
  await page.locator('button', { hasText: '接管' }).last().click();
  await page.locator('.toast.err', { hasText: '端口要在 1 到 65535 之间' }).waitFor();
  assert.equal(await port.evaluate((el) => el === document.activeElement), true);
  assert.equal(await page.locator('.toast.err', { hasText: '还有必填项没填' }).count(), 0);

  await page.evaluate(() => { location.hash = '#/tunnels'; });
  await page.locator('#tn-add:not([disabled])').click();
  const dlg = page.locator('.dlg', { hasText: '新增隧道' });
  await page.locator('#tn-a-provider').selectOption('custom');
  await page.locator('#tn-a-name').fill('远程');
  await page.locator('#tn-a-saddr').fill('frp.example.net');
  await page.locator('#tn-a-rport').fill('30001');
  await page.locator('#tn-a-lport').fill('70000');
  await dlg.locator('[data-role="ok"]').click();
  const err = page.locator('#tn-a-lport').locator('xpath=ancestor::label[1]').locator('.field-err');
  await err.waitFor();
  assert.equal(await err.textContent(), '本地端口要在 1 到 65535 之间');
  assert.doesNotMatch(await dlg.textContent(), /localPort|参数/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('an old failure notice goes once the thing is fixed', async () => {
  const page = await open('#/settings/lan');
  const sw = page.locator('label.check', { hasText: '允许局域网访问' }).locator('input');
  const asked = Date.now();
  await sw.click();
  const ask = page.locator('.toast.err', { hasText: '请先设置访问密码' });
  await ask.waitFor();
  await page.locator('input[type="password"]').fill('a-good-password');
  await page.locator('button', { hasText: '保存密码' }).click();
  await page.locator('.toast', { hasText: '已保存密码并打开' }).waitFor();
  await goneBeforeItsTime(ask, asked);

  // A second refusal of the same form replaces the first: only what is wrong now is shown.
  await page.evaluate(() => { location.hash = '#/inst/A/settings/common'; });
  const prop = (k) => page.locator('.prop-row', { has: page.locator('.k', { hasText: new RegExp('^' + k + '$') }) }).locator('input').first();
  await prop('server-port').waitFor();
  const was = await prop('server-port').inputValue();
  await prop('server-port').fill('70000');
  const refused = Date.now();
  await page.locator('.savebar button', { hasText: '保存' }).click();
  await page.locator('.toast.err', { hasText: 'server-port' }).waitFor();
  await prop('server-port').fill(was);
  await prop('max-players').fill('-5');
  await page.locator('.savebar button', { hasText: '保存' }).click();
  await page.locator('.toast.err', { hasText: 'max-players' }).waitFor();
  await goneBeforeItsTime(page.locator('.toast.err', { hasText: 'server-port' }), refused);
  assert.equal(await page.locator('.toast.err').count(), 1);
  // and it stays behind when another server's page or another view opens
  await page.locator('.savebar button', { hasText: '放弃修改' }).click();
  await page.locator('a.tab', { hasText: '控制台' }).click();
  await page.locator('#con-cmd').waitFor();
  await until(async () => (await page.locator('.toast.err').count()) === 0, 3000, 'the notice to go with its form');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('Java added by hand is this system\'s java program, kept as a full path', async () => {
  const page = await open('#/settings/java');
  const input = page.locator('.panel', { hasText: '手动添加' }).locator('input');
  const addBtn = page.locator('.panel', { hasText: '手动添加' }).locator('button', { hasText: '添加' });
  await input.fill('/usr/bin/true');
  await addBtn.click();
  const t = page.locator('.toast.err', { hasText: '添加失败' });
  await t.waitFor();
  const said = await t.textContent();
  assert.match(said, /请选择 java 程序/);
  assert.doesNotMatch(said, /java\.exe/);
  await t.locator('button.t-close').click();

  // A bare name is found on PATH and listed once, under its full path.
  const before = (await prog.api('/api/javas')).json.data;
  await input.fill('java');
  await addBtn.click();
  // Only the success counts: a java that can never be added must fail here.
  await page.locator('.toast:not(.err)', { hasText: /已添加|已经在列表里了/ }).first().waitFor({ timeout: 30000 });
  const after = (await prog.api('/api/javas')).json.data;
  const all = [].concat(after.portable || [], after.scanned || []);
  const onPath = process.env.PATH.split(':').map((d) => path.join(d, 'java')).find((p) => { try { fs.accessSync(p, fs.constants.X_OK); return true; } catch (e) { return false; } });
  assert.ok(onPath, 'a java on PATH');
  assert.ok(all.some((j) => fs.realpathSync(j.path) === fs.realpathSync(onPath)), JSON.stringify(all));
  assert.deepEqual(all.filter((j) => !String(j.path).startsWith('/')), []);
  const real = new Set(all.map((j) => fs.realpathSync(j.path)));
  assert.equal(real.size, all.length, JSON.stringify(all));
  assert.ok(all.length >= [].concat(before.portable || [], before.scanned || []).length);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A world imported through the program's own calls, as 换地图 does.
async function importWorld(name) {
  const src = path.join(work, name);
  writeFiles(work, worldFiles(name, { name }));
  const scan = (await prog.api('/api/world/scan', { method: 'POST', body: { path: src } })).json.data;
  const plan = (await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, inst: 'A' } })).json.data;
  const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true, settings: [], stopFirst: false } });
  assert.equal(run.status, 200, JSON.stringify(run.json));
  const t = await until(async () => { const x = (await prog.api('/api/tasks/' + run.json.data.taskId)).json.data; return x.ended && x; }, 60000, 'the import');
  assert.ok(!t.error, t.error);
}

test('after a backup is restored over an imported world, the world line names the backup', async () => {
  const bk = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: 'before' } });
  assert.equal(bk.status, 200, JSON.stringify(bk.json));
  await importWorld('Imported');
  const page = await open('#/inst/A/world/backups');
  const origin = page.locator('.world-origin');
  await origin.locator('text=从「Imported」导入').waitFor({ timeout: 15000 });
  await page.locator('button[data-bk="restore"]').first().click();
  await page.locator('.dlg .acts button', { hasText: '还原' }).click();
  await page.locator('.toast', { hasText: '已还原' }).waitFor({ timeout: 60000 });
  await origin.locator('text=恢复）').waitFor({ timeout: 10000 });
  const said = await origin.textContent();
  assert.match(said, /从备份「\d{4}-\d\d-\d\d \d\d:\d\d:\d\d before」恢复/);
  assert.doesNotMatch(said, /Imported/);
  await page.reload();
  await origin.locator('text=恢复）').waitFor({ timeout: 15000 });
  assert.doesNotMatch(await origin.textContent(), /导入）/);
  assert.deepEqual(fs.readFileSync(path.join(dirA, 'world', 'level.dat')), levelDat({ name: 'Home' }));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a running server with players: the new-map confirmation counts them, and a handover offers 停止并导出', { timeout: 180000 }, async () => {
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST', body: {} })).status, 200);
  await until(async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A').status === 'running', 60000, 'A running');
  for (const p of ['Alex', 'Steve']) await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:join ' + p } });
  await until(async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A').onlineCount === 2, 20000, 'two players');

  const page = await open('#/inst/A/world/import');
  await page.locator('button', { hasText: '导入并替换当前地图' }).click();
  const file = path.join(work, 'map.zip');
  fs.writeFileSync(file, worldZip({ name: 'Map', folder: 'Map' }));
  await page.setInputFiles('input.wi-file', file);
  await page.locator('input.wi-stop').waitFor({ timeout: 30000 });
  if (await page.locator('input.wi-ack').count()) await page.locator('input.wi-ack').check();
  await page.locator('input.wi-stop').check();
  await page.locator('button.wi-run').click();
  const dlg = page.locator('.dlg', { hasText: '替换这台服务器的地图' });
  await dlg.waitFor();
  assert.match(await dlg.textContent(), /先停服，在线的 2 名玩家会被断开/);
  assert.equal(await dlg.locator('button', { hasText: '断开 2 名玩家，导入并替换' }).count(), 1);
  await dlg.locator('button', { hasText: '取消' }).click();

  await page.evaluate(() => { location.hash = '#/instances'; });
  await page.locator('.inst-card', { hasText: 'A' }).locator('button', { hasText: '更多' }).click();
  await page.locator('.menu button', { hasText: '导出交接包' }).click();
  const ask = page.locator('.dlg', { hasText: '导出交接包要先停止' });
  await ask.waitFor();
  assert.match(await ask.textContent(), /有 2 名玩家在线/);
  await ask.locator('button', { hasText: '停止（断开 2 名玩家）并导出' }).click();
  await page.locator('.dlg .tbx-export').waitFor({ timeout: 60000 });
  assert.equal((await prog.api('/api/instances')).json.data.find((x) => x.name === 'A').status, 'stopped');
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A restore of a running server counts its players as 停止 does, and the result says where the
// server stands after it: stopped, or starting again when the person kept 还原后重新启动 ticked.
test('a restore with players online counts them, and says whether the server is stopped or starting again', { timeout: 300000 }, async () => {
  const row = async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'A');
  const cases = [
    [{ width: 1280, height: 800 }, ['Alex', 'Steve'], false, '已还原，服务器现在是停着的', 'stopped'],
    [{ width: 420, height: 860 }, ['Alex'], true, '已还原，服务器正在重新启动', 'running']
  ];
  for (const [viewport, players, again, told, after] of cases) {
    const at = viewport.width + ': ';
    if ((await row()).status !== 'running') assert.equal((await prog.api('/api/instances/A/start', { method: 'POST', body: {} })).status, 200);
    await until(async () => (await row()).status === 'running', 60000, 'A running');
    for (const p of players) await prog.api('/api/instances/A/command', { method: 'POST', body: { cmd: 'fake:join ' + p } });
    await until(async () => (await row()).onlineCount === players.length, 20000, players.length + ' players');
    const made = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: 'r' + viewport.width } });
    assert.equal(made.status, 200, JSON.stringify(made.json));

    const page = await open('#/inst/A/world/backups', viewport);
    const restore = page.locator('tr', { hasText: 'r' + viewport.width }).locator('button[data-bk="restore"]');
    await restore.click();
    const dlg = page.locator('.dlg', { hasText: '还原这份备份？' });
    await dlg.waitFor();
    assert.match(await dlg.innerText(), new RegExp('有 ' + players.length + ' 名玩家在线，停止后他们会被断开'), at);
    const ok = dlg.locator('[data-role=ok]');
    assert.equal(await ok.innerText(), '停止（断开 ' + players.length + ' 名玩家）并还原', at);
    const box = dlg.locator('label', { hasText: '还原后重新启动' }).locator('input[type=checkbox]');
    assert.equal(await box.isChecked(), true, at + 'a running server is started again by default');
    if (!again) await box.uncheck();
    await clearOf(page, page.locator('#toasts'), [ok]);
    await ok.click();
    await page.locator('.toast', { hasText: told }).waitFor({ timeout: 90000 });
    await until(async () => (await row()).status === after, 60000, at + 'A ' + after);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.equal((await prog.api('/api/instances/A/stop', { method: 'POST' })).status, 200);
  await until(async () => (await row()).status === 'stopped', 60000, 'A stopped');
});
