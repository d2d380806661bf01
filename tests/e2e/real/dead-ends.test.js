// A newcomer's dead ends in Chromium against the built program, with every outside address
// answering nothing: the program's sentences shown whole (a relative adopt folder, a table of
// sentences with paths, addresses and host names through the page's notice); adopting a version
// the manifest does not know, 返回 to the typed form and a Java chosen there; a failed handover
// import tried again without a new upload; the page opened without its token on this computer;
// a refused player name kept in its field; the modpack form's EULA tick back with 返回修改; the
// music tab after a failed Simple Voice Chat install; the three uploads with their percentage,
// size and a cancel button that stays where it is; a second tab after the program was quit; a
// version list that comes on 重试 once its host answers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const net = require('node:net');
const { startProgram, launchBrowser, newPage, prepareServer, fakeServerJar, javaPath, tempDir, until, zip, freePort, layModBundle, startFakes, fakesBinary } = require('./lib.js');

// Every host on the usual ports goes to a closed loopback port: downloads fail at once.
const DEAD_NET = { QUARVANE_CONNECT_TO: ':443:127.0.0.1:9,:80:127.0.0.1:9' };

let prog, br, work;
test.before(async () => {
  work = tempDir('dead-ends');
  prog = await startProgram({
    env: Object.assign({ PULSE_SERVER: 'unix:/nonexistent/qv-no-pulse' }, DEAD_NET),
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      // the machine's Java as the portable Java 17, so choosing it needs no download
      fs.mkdirSync(path.join(dir, 'runtimes', 'java-17', 'bin'), { recursive: true });
      fs.symlinkSync(javaPath(), path.join(dir, 'runtimes', 'java-17', 'bin', 'java'));
      layModBundle(dir);
      prepareServer(dir, 'V');
      prepareServer(dir, 'N', { core: 'neoforge', mc: '1.21.1', build: '21.1.265' });
      // one Modrinth project in N's cart, as the cart keeps it, for an install that cannot reach Modrinth
      fs.mkdirSync(path.join(dir, 'data', 'modcart'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'data', 'modcart', 'cart.json'), JSON.stringify({ version: 1, carts: { N: [
        { projectId: 'AANobbMI', slug: 'sodium', title: 'Sodium', kind: 'mod', addedAt: '2026-01-01T00:00:00Z' }] } }));
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

async function open(page, hash) {
  await page.goto(prog.base + '/?token=' + prog.token + hash);
  await page.waitForSelector('#main > *');
}
async function endedTask(page) {
  // When no task page comes, the failure says what the page told the person instead.
  await page.waitForURL(/#\/task\//, { timeout: 30000 }).catch(async (e) => {
    const told = await page.locator('.toast.err, .field-warn, .field-err, .errbox, [data-role="pack-file"] ~ *').allInnerTexts().catch(() => []);
    e.message += '\nthe page said: ' + JSON.stringify(told.filter((x) => x.trim()));
    throw e;
  });
  const id = decodeURIComponent(page.url().split('#/task/')[1]);
  return Object.assign({ id }, await prog.taskEnded(id, 120000, 'task ' + id + ' to end'));
}

test('the program\'s sentences are shown whole, paths, addresses and host names included', async () => {
  const page = await newPage(br.ctx);
  await open(page, '#/create/adopt');
  await page.locator('input[placeholder="服务器文件夹路径"]').fill('adopt-neo');
  await page.locator('button', { hasText: '读取' }).click();
  await page.locator('.errbox', { hasText: '无法读取这个文件夹：请填完整的路径（如 /home/me/MyServer）' }).waitFor({ timeout: 10000 });

  // What the notice shows for each sentence, as the program answers it (error or hint).
  const table = [
    '请填完整的路径（如 /home/me/MyServer）',
    '保存文件夹要写完整路径（比如 /home/me/整合包），或者点「浏览…」选',
    '文件或文件夹不存在（给完整路径，如 /home/me/old/mods/xxx.jar）',
    '没能打开文件夹，请复制路径自己打开：/home/me/Quarvane/servers/my server',
    '连不上 Modrinth（api.modrinth.com），检查网络或代理后再试',
    '下载失败：https://piston-data.mojang.com/v1/objects/abc/server.jar',
    'Mohist / Banner 不能放在带中文的路径下（现在是 /home/me/我的服务器）。请把文件夹挪到纯英文路径下再接管',
    '穿透平台返回 HTTP 403: https://api.example.net/v1/tunnels'
  ];
  const shown = await page.evaluate((sentences) => {
    document.querySelectorAll('#toasts .toast').forEach((t) => t.remove());
    return sentences.map((s, i) => {
      const e = new Error(i % 2 ? 'whatever went wrong' : s);
      if (i % 2) e.hint = s;
      window.QV.toastErr('操作失败', e);
      const all = document.querySelectorAll('#toasts .toast');
      return all[all.length - 1].textContent;
    });
  }, table);
  table.forEach((s, i) => assert.ok(shown[i].includes(s.replace(/: /g, '：')), s + ' → ' + shown[i]));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('adopting a version the manifest does not know: 返回 brings the typed form back, with a Java to choose', async () => {
  const dir = path.join(work, 'old server');
  fs.mkdirSync(dir, { recursive: true });
  fs.copyFileSync(fakeServerJar(), path.join(dir, 'server.jar'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'server.properties'), 'server-port=' + port + '\nonline-mode=false\nserver-ip=127.0.0.1\n');

  const page = await newPage(br.ctx);
  await open(page, '#/create/adopt');
  await page.locator('input[placeholder="服务器文件夹路径"]').fill(dir);
  await page.locator('button', { hasText: '读取' }).click();
  const fieldOf = (label) => page.locator('.field', { has: page.locator('span', { hasText: new RegExp('^' + label + '$') }) });
  await fieldOf('服务器名').locator('input').waitFor({ timeout: 30000 });
  await fieldOf('服务器名').locator('input').fill('迁来的服');
  await fieldOf('核心类型').locator('select').selectOption('vanilla');
  await fieldOf('游戏版本').locator('input').fill('9.9.9');
  await fieldOf('端口').locator('input').fill(String(port));
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: /^接管$/ }).click();
  const failed = await endedTask(page);
  assert.match(failed.error || '', /在「Java」里手动选一个版本再试/);

  await page.locator('[data-role="task-back"]').click();
  await page.waitForURL(/#\/create\/adopt$/);
  await fieldOf('服务器名').locator('input').waitFor({ timeout: 30000 });
  assert.equal(await page.locator('input[placeholder="服务器文件夹路径"]').inputValue(), dir);
  assert.equal(await fieldOf('服务器名').locator('input').inputValue(), '迁来的服');
  assert.equal(await fieldOf('核心类型').locator('select').inputValue(), 'vanilla');
  assert.equal(await fieldOf('游戏版本').locator('input').inputValue(), '9.9.9');
  assert.equal(await fieldOf('端口').locator('input').inputValue(), String(port));
  assert.equal(await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').isChecked(), true);

  // the field the sentence names: Java 17 (there as the portable runtime)
  await fieldOf('Java').locator('select').selectOption('m:17');
  await page.locator('button', { hasText: /^接管$/ }).click();
  const done = await endedTask(page);
  assert.ok(!done.error, done.error);
  const row = (await prog.api('/api/instances')).json.data.find((x) => x.name === '迁来的服');
  assert.ok(row && row.adopted && row.javaMajor === 17, JSON.stringify(row));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a handover import whose core download failed is tried again without a new upload', async () => {
  const r = await prog.api('/api/instances/V/transfer/export', { method: 'POST', body: { full: false, mode: 'handover', dest: '' } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  const exp = await prog.taskEnded(r.json.data.taskId, 60000, 'the export');
  assert.ok(!exp.error, exp.error);

  const page = await newPage(br.ctx);
  await open(page, '#/create/transfer');
  await page.locator('[data-role="pack-file"]').setInputFiles(exp.result);
  await page.locator('[data-role="pack-summary"]', { hasText: '这个包里是什么' }).waitFor({ timeout: 30000 });
  await page.locator('[data-role="name"]').fill('V2');
  await page.locator('[data-role="port"]').fill(String(await freePort()));
  await page.locator('[data-role="import-ok"]').click();
  const failed = await endedTask(page);
  assert.ok(failed.error, 'the core download should fail with no network');
  // the log says where the Java version came from, in words
  const log = (failed.log || []).join('\n');
  assert.match(log, /交接的那台用 Java 17（来自交接包里的 instance\.json）/);
  assert.doesNotMatch(log, /来自 A 的/);
  // a download that could not connect says which host and what went wrong there
  assert.match(failed.error + '\n' + log, /连不上 [a-z0-9.-]+\.[a-z]+（网络不通或连接被拒绝）/);
  const kept = fs.readdirSync(path.join(prog.dataDir, 'cache', 'transfer', 'import'));
  assert.equal(kept.length, 1, 'the uploaded package is kept: ' + kept);

  await page.locator('[data-role="task-retry"]', { hasText: '再试一次' }).click();
  await page.waitForURL((u) => u.hash.startsWith('#/task/') && decodeURIComponent(u.hash.slice(7)) !== failed.id, { timeout: 30000 });
  const again = await endedTask(page);
  assert.notEqual(again.id, failed.id);
  assert.equal(again.kind, 'transfer-in');
  assert.ok(again.error, 'still no network');
  await page.locator('[data-role="task-retry"]').waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a failed cart install offers 再试一次, which sends the same list again', async () => {
  const page = await newPage(br.ctx);
  await open(page, '#/inst/N/addons');
  const all = page.locator('button', { hasText: /^全部安装（1）$/ });
  await all.waitFor({ timeout: 20000 });
  await until(async () => !(await all.isDisabled()), 20000, 'the install button');
  await all.click();
  const failed = await endedTask(page);
  assert.ok(failed.error, 'Modrinth cannot be reached');
  await page.locator('[data-role="task-retry"]', { hasText: '再试一次' }).click();
  await page.waitForURL((u) => u.hash.startsWith('#/task/') && decodeURIComponent(u.hash.slice(7)) !== failed.id, { timeout: 30000 });
  const again = await endedTask(page);
  assert.equal(again.kind, 'mods');
  assert.notEqual(again.id, failed.id);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('opened on this computer without its token: the page says where the address with the token is', async () => {
  const other = await launchBrowser();
  try {
    const page = await newPage(other.ctx);
    await page.goto(prog.base + '/#/instances');
    const hint = page.locator('[data-role="login-local"]');
    await hint.waitFor({ timeout: 10000 });
    const text = await hint.textContent();
    assert.match(text, /Quarvane 已启动: http:\/\/127\.0\.0\.1:…\/\?token=…/);
    assert.match(text, /程序窗口/);
    assert.match(text, /托盘/);
    // any password: the page explains that only the address with the token opens it
    await page.locator('#login-mask input[type=password]').fill('whatever');
    await page.locator('#login-mask button', { hasText: '登录' }).click();
    await page.locator('[data-role="login-lan"]', { hasText: '手机远程管理没有开启' }).waitFor();
    assert.equal(await page.getByText('登录失败').count(), 0);
    assert.deepEqual(page.errors, []);
  } finally {
    await other.close();
  }
});

test('a refused player name stays in its field; the modpack form keeps its EULA tick through 返回修改', async () => {
  const page = await newPage(br.ctx);
  await open(page, '#/inst/V/players');
  const inp = page.locator('input[aria-label="白名单：添加玩家"]');
  await inp.waitFor({ timeout: 15000 });
  await inp.fill('no way!');
  await inp.press('Enter');
  await page.locator('#toasts .toast', { hasText: '玩家名不合法' }).waitFor();
  assert.equal(await inp.inputValue(), 'no way!');
  await inp.fill('Steve_1');
  await inp.press('Enter');
  await until(async () => (await prog.api('/api/instances/V/players')).json.data.whitelist.some((e) => (e.name || e) === 'Steve_1'), 10000, 'Steve_1 on the white-list');

  // a modpack whose game version the dead network cannot fetch: the import task fails
  const index = { formatVersion: 1, game: 'minecraft', versionId: '1', name: 'Dead Pack', dependencies: { minecraft: '1.20.1' }, files: [] };
  const pack = path.join(work, 'dead.mrpack');
  fs.writeFileSync(pack, zip({ 'modrinth.index.json': JSON.stringify(index), 'overrides/config/x.toml': 'x = 1\n' }));
  await open(page, '#/create/import');
  await page.locator('input[type=file]').setInputFiles(pack);
  const fieldOf = (label) => page.locator('.field', { has: page.locator('span', { hasText: new RegExp('^' + label + '$') }) });
  await fieldOf('服务器名').locator('input').fill('整合包服');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '开始导入' }).click();
  const failed = await endedTask(page);
  assert.ok(failed.error, 'the import should fail with no network');
  await page.locator('button', { hasText: '返回修改' }).click();
  await page.waitForURL(/#\/create\/import$/);
  await fieldOf('服务器名').locator('input').waitFor();
  assert.equal(await fieldOf('服务器名').locator('input').inputValue(), '整合包服');
  assert.equal(await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').isChecked(), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('music tab: a failed Simple Voice Chat install gives its button back; the start hint names every missing piece', async () => {
  const page = await newPage(br.ctx);
  await open(page, '#/inst/N/ext/music');
  const install = page.locator('#mu-svc-install');
  await install.waitFor({ timeout: 15000 });
  const why = page.locator('#mu-broadcast .mu-why');
  await why.waitFor();
  const hint = await why.textContent();
  for (const piece of ['Simple Voice Chat', '桥接模组', '先开服', 'PulseAudio']) assert.ok(hint.includes(piece), piece + ' missing from: ' + hint);
  await install.click();
  await page.locator('#toasts .toast', { hasText: '无法安装 Simple Voice Chat' }).waitFor({ timeout: 30000 });
  await until(async () => !(await install.isDisabled()), 10000, 'the install button enabled again');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the three uploads show percentage and size, and their cancel button stays where it is', async () => {
  const big = path.join(work, 'big');
  fs.mkdirSync(big, { recursive: true });
  const payload = Buffer.alloc(3 * 1024 * 1024, 7);
  const files = {
    import: path.join(big, 'slow.mrpack'),
    transfer: path.join(big, 'slow.qvpack'),
    world: path.join(big, 'slow.zip')
  };
  for (const f of Object.values(files)) fs.writeFileSync(f, zip({ 'filler.bin': payload }));
  const page = await newPage(br.ctx);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 20, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
  const ways = [
    ['#/create/import', async () => {
      await page.locator('input[type=file]').setInputFiles(files.import);
      await page.locator('.field', { hasText: '服务器名' }).locator('input').fill('慢包');
      await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
      await page.locator('button', { hasText: '开始导入' }).click();
    }],
    ['#/create/transfer', async () => { await page.locator('[data-role="pack-file"]').setInputFiles(files.transfer); }],
    ['#/create/world', async () => { await page.locator('input.wi-file').setInputFiles(files.world); }]
  ];
  for (const [hash, start] of ways) {
    await open(page, hash);
    await start();
    const pct = page.locator('[data-role="upload-pct"]');
    const cancel = page.locator('[data-role="upload-cancel"]');
    await until(async () => /\d+%（[\d.]+ (B|KB|MB) \/ [\d.]+ MB）/.test((await pct.textContent().catch(() => '')) || ''), 20000, hash + ' percentage');
    const first = await pct.textContent();
    const box1 = await cancel.boundingBox();
    await until(async () => ((await pct.textContent().catch(() => first)) || first) !== first, 20000, hash + ' progress moving');
    const box2 = await cancel.boundingBox();
    assert.deepEqual([box2.x, box2.y], [box1.x, box1.y], hash + ': the cancel button moved');
    await cancel.click();
    await page.getByText('已停止上传').first().waitFor({ timeout: 30000 });
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a second tab shows the program is gone after it was quit from another tab', async () => {
  const own = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'S');
    }
  });
  try {
    const a = await newPage(br.ctx), b = await newPage(br.ctx);
    for (const p of [a, b]) {
      await p.goto(own.base + '/?token=' + own.token + '#/instances');
      await p.locator('.card', { hasText: 'S' }).first().waitFor();
    }
    await a.locator('button', { hasText: '退出 Quarvane' }).first().click();
    await a.locator('.dlg button', { hasText: /^退出$/ }).click();
    await a.getByText('Quarvane 正在停止服务器并退出').waitFor();
    await b.locator('[data-role="gone"]', { hasText: '连不上 Quarvane' }).waitFor({ timeout: 30000 });
    assert.deepEqual(b.errors, []);
  } finally {
    await own.stop();
  }
});

test('small things: an empty search says so, a failed version list offers 重试 across the row, notices sit above dialogs, a later save closes the failed one, narrow tabs show whole', async () => {
  const page = await newPage(br.ctx);
  await open(page, '#/instances');
  await page.locator('input[aria-label="搜索服务器名"]').fill('没有这台');
  await page.locator('[data-role="no-match"]', { hasText: '没有名字里带「没有这台」的服务器' }).waitFor();

  await open(page, '#/create/new');
  await page.locator('.core-opt', { hasText: 'Paper' }).first().click();
  const err = page.locator('.ver-list .errbox');
  await err.waitFor({ timeout: 30000 });
  const [listBox, errBox] = [await page.locator('.ver-list').boundingBox(), await err.boundingBox()];
  assert.ok(errBox.width > listBox.width * 0.9, 'the error takes the row: ' + errBox.width + ' of ' + listBox.width);
  // 重试 asks the program again; the host still answers nothing, so the error comes back
  const asked = page.waitForRequest((r) => r.url().includes('/api/mcversions?core=paper'), { timeout: 10000 });
  await err.locator('[data-role="retry"]', { hasText: '重试' }).click();
  await asked;
  await err.waitFor({ timeout: 30000 });

  // a notice over an open dialog is the topmost thing where it shows
  await open(page, '#/inst/V/console');
  await page.evaluate(() => { window.QV.openDialog({ title: '对话框', body: document.createTextNode('x'.repeat(2000)), wide: true }); window.QV.toastErr('无法导出交接包', new Error('导出文件夹不可用')); });
  const t = page.locator('#toasts .toast', { hasText: '无法导出交接包' });
  await t.waitFor();
  const tb = await t.boundingBox();
  const top = await page.evaluate(([x, y]) => { const el = document.elementFromPoint(x, y); return !!(el && el.closest('#toasts')); }, [tb.x + tb.width / 2, tb.y + tb.height / 2]);
  assert.ok(top, 'the notice is under the dialog');
  await page.keyboard.press('Escape');

  // a failed save's notice goes once a save works
  await open(page, '#/inst/V/settings/raw');
  const motd = page.locator('.prop-row', { has: page.locator('.k', { hasText: /^motd$/ }) }).locator('input').first();
  await motd.waitFor({ timeout: 15000 });
  await page.evaluate(() => window.QV.toastErr('无法保存设置', new Error('写入失败了')));
  await page.locator('#toasts .toast', { hasText: '无法保存设置' }).waitFor();
  await motd.fill('保存以后的 motd');
  await page.locator('.savebar button', { hasText: /^保存$/ }).click();
  await until(async () => (await page.locator('#toasts .toast.err', { hasText: '无法保存设置' }).count()) === 0, 10000, 'the failed notice closed');

  // at 420 pixels every tab of a server shows whole
  await page.setViewportSize({ width: 420, height: 860 });
  await open(page, '#/inst/N/console');
  const tabs = page.locator('.tabs .tab');
  await tabs.first().waitFor();
  assert.ok(await tabs.count() >= 6, 'a server with six tabs');
  for (const box of await tabs.evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return { l: r.left, r: r.right, w: e.scrollWidth, cw: e.clientWidth, t: e.textContent }; }))) {
    assert.ok(box.l >= 0 && box.r <= 420 && box.w <= box.cw + 1, 'tab cut: ' + JSON.stringify(box));
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A TCP gate in front of a loopback fake: while shut it drops every connection at once (the host
// answers nothing), once opened it passes the bytes through untouched, TLS and all.
function tcpGate(targetPort) {
  const socks = new Set();
  const keep = (c) => { socks.add(c); c.on('close', () => socks.delete(c)); c.on('error', () => c.destroy()); };
  const gate = { open: false, connections: 0 };
  const srv = net.createServer((c) => {
    keep(c);
    gate.connections++;
    if (!gate.open) { c.destroy(); return; }
    const up = net.connect(targetPort, '127.0.0.1');
    keep(up);
    up.on('close', () => c.destroy());
    c.on('close', () => up.destroy());
    c.pipe(up).pipe(c);
  });
  return new Promise((resolve) => srv.listen(0, '127.0.0.1', () => {
    gate.port = srv.address().port;
    gate.close = () => new Promise((r) => { for (const c of socks) c.destroy(); srv.close(() => r()); });
    resolve(gate);
  }));
}

test('a failed version list comes on 重试 once the host answers', { skip: fakesBinary() ? false : 'qv_fakeservices is not built', timeout: 120000 }, async () => {
  const fakes = await startFakes();
  const meta = fakes.connectTo.split(',').find((e) => e.startsWith('piston-meta.mojang.com:443:'));
  assert.ok(meta, fakes.connectTo);
  const gate = await tcpGate(Number(meta.split(':')[3]));
  const connectTo = fakes.connectTo.split(',').map((e) => (e === meta ? 'piston-meta.mojang.com:443:127.0.0.1:' + gate.port : e)).join(',');
  let own;
  try {
    own = await startProgram({
      env: { QUARVANE_CONNECT_TO: connectTo, QUARVANE_CA_FILE: fakes.caFile },
      prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }))
    });
    const page = await newPage(br.ctx);
    const asks = [];
    page.on('request', (r) => { if (r.url().includes('/api/mcversions')) asks.push(r.url()); });
    await page.goto(own.base + '/?token=' + own.token + '#/create/new');
    await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
    const err = page.locator('.ver-list .errbox', { hasText: '无法获取版本列表' });
    await err.waitFor({ timeout: 30000 });
    assert.ok(gate.connections > 0, 'the program asked the version host');
    assert.equal(asks.length, 1);
    assert.equal(await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).count(), 0);

    gate.open = true;
    await err.locator('[data-role="retry"]', { hasText: '重试' }).click();
    await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).waitFor({ timeout: 30000 });
    assert.equal(asks.length, 2, asks.join(' '));
    assert.equal(await page.locator('.ver-list .errbox').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    if (own) await own.stop();
    await gate.close();
    await fakes.stop();
  }
});
