// Results told as they are, in Chromium against the built program with the fake server in the
// real JVM: a world import's stop is not a crash, a server that dies before it runs is a failed
// start with the console's error lines and a diagnosis, a folder that does not open says so with
// its full path, and ports and server.properties values the game cannot use are refused.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, until, freePort, startFakes } = require('./lib.js');
const { worldFiles, writeFiles } = require('./worlds.js');

// xdg-open stub: records the folder it was given and ends as its control file says
// ("3": no desktop, "0": opened, "sleep": still running after the program's deadline, until the
// test lets it go or 40 s have passed, and then marks that it ended).
let prog, br, stubDir, fakes;
const stub = (mode) => fs.writeFileSync(path.join(stubDir, 'mode'), mode);
const opened = () => { try { return fs.readFileSync(path.join(stubDir, 'opened'), 'utf8').trim().split('\n'); } catch (e) { return []; } };

test.before(async () => {
  stubDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'qv-opener-'));
  fs.writeFileSync(path.join(stubDir, 'xdg-open'), '#!/bin/sh\nprintf "%s\\n" "$1" >> "' + stubDir + '/opened"\n' +
    'm=$(cat "' + stubDir + '/mode")\nif [ "$m" = sleep ]; then\n' +
    '  i=0; while [ ! -e "' + stubDir + '/release" ] && [ $i -lt 400 ]; do sleep 0.1; i=$((i+1)); done\n' +
    '  touch "' + stubDir + '/ended"; exit 0\nfi\nexit "$m"\n', { mode: 0o755 });
  stub('3');
  const ports = [await freePort(), await freePort(), await freePort(), await freePort()];
  // The fake Mojang: the version list of the wizard, and of the import's preview, which places a
  // world by whether the server's version comes before 26.1.
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  fakes = await startFakes();
  prog = await startProgram({
    env: { PATH: stubDir + ':' + process.env.PATH, QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile,
      QUARVANE_MIRROR_URL: 'https://bmclapi2.bangbang93.com' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      const a = prepareServer(dir, 'imp', { port: ports[0] });
      writeFiles(a, worldFiles('world', { name: 'Old world' }));
      // the same server, but its JVM ends a stop with exit code 1
      const a1 = prepareServer(dir, 'imp1', { port: ports[3] });
      writeFiles(a1, worldFiles('world', { name: 'Old world' }));
      fs.writeFileSync(path.join(a1, 'fakeserver.properties'), 'stop-exit-code=1\n');
      prepareServer(dir, 'bad', { port: ports[1] });
      prepareServer(dir, 'props', { port: ports[2] });
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (stubDir) fs.writeFileSync(path.join(stubDir, 'release'), '');
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
  fs.rmSync(stubDir, { recursive: true, force: true });
});

const row = async (name) => (await prog.api('/api/instances')).json.data.find((x) => x.name === name);
async function openPage(hash) {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate((h) => { location.hash = h; }, hash);
  return page;
}

// The import's stop is the program's own: neither its end nor the diagnosis may call it a crash,
// also when the JVM ends that stop with a non-zero code (as some servers do), where the closing
// line is not "服务器已正常关闭" and only the stop the import noted tells the two apart.
for (const [name, code, exit] of [['imp', 0, '[Quarvane] 服务器已正常关闭'], ['imp1', 1, '[Quarvane] 服务器进程已退出（退出码 1）']]) {
  test('a world import that stops the server is not reported as a crash (the JVM exits ' + code + ')', { timeout: 180000 }, async () => {
    assert.equal((await prog.api('/api/instances/' + name + '/start', { method: 'POST' })).status, 200);
    await until(async () => (await row(name)).status === 'running', 60000, name + ' running');
    const src = path.join(prog.home, 'newmap-' + name);
    writeFiles(src, worldFiles('New', { name: 'New map' }));
    const scan = await prog.api('/api/world/scan', { method: 'POST', body: { path: path.join(src, 'New') } });
    assert.equal(scan.status, 200, JSON.stringify(scan.json));
    const plan = await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.json.data.id, candidate: scan.json.data.candidates[0].id, inst: name } });
    assert.equal(plan.status, 200, JSON.stringify(plan.json));
    assert.equal(plan.json.data.mustStop, true);
    const run = await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.json.data.id, confirm: 'replace', acknowledge: true, stopFirst: true } });
    assert.equal(run.status, 200, JSON.stringify(run.json));
    const task = await prog.taskEnded(run.json.data.taskId, 120000, 'the import');
    assert.ok(!task.error, JSON.stringify(task));

    const diag = (await prog.api('/api/instances/' + name + '/diag')).json.data;
    assert.equal(diag.status, 'stopped');
    assert.equal(diag.crashed, false, JSON.stringify(diag));
    assert.equal(diag.exit, exit);
    assert.equal(diag.findings.length, 0, JSON.stringify(diag.findings));
    assert.equal((await row(name)).lastStartError, undefined);

    // The console tab runs the diagnosis when it opens: no crash banner.
    const page = await openPage('#/inst/' + name + '/console');
    const diags = [];
    page.on('response', (r) => { if (new RegExp('/api/instances/' + name + '/diag$').test(r.url())) diags.push(r.status()); });
    await page.locator('.console .cl', { hasText: exit.replace('[Quarvane] ', '') }).first().waitFor({ timeout: 30000 });
    await until(() => diags.length >= 1, 10000, 'the console tab diagnosis');
    await page.waitForTimeout(500);
    assert.equal(await page.locator('.qv-diag').count(), 0, await page.locator('.qv-diag').first().textContent().catch(() => ''));
    assert.equal(await page.getByText('服务器异常退出').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test('a server that dies before it runs is a failed start with its error lines and a cause', { timeout: 120000 }, async () => {
  // What the settings page sends for "-Dfoo=bar; rm -rf *": the text split at its spaces. (A "/"
  // there would be refused as it is saved: a word of the launch line naming a folder holds all
  // of it to the rule, and the system's root holds other users' files.)
  const set = await prog.api('/api/instances/bad/settings', { method: 'PUT', body: { extraJvm: ['-Dfoo=bar;', 'rm', '-rf', '*'] } });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  const page = await openPage('#/inst/bad');
  const head = page.locator('.dhead');
  await head.locator('button', { hasText: /^启动$/ }).click();
  const notice = page.locator('.pnotice.err', { hasText: '上次没能启动' });
  await notice.waitFor({ timeout: 60000 });
  assert.match(await notice.textContent(), /服务器还没启动完就退出了（退出码 1）/);
  assert.match(await notice.locator('.start-err-lines').textContent(), /Error: Could not find or load main class rm/);
  assert.ok(await notice.locator('.start-err-lines').isVisible());

  const r = await row('bad');
  assert.equal(r.status, 'stopped');
  assert.match(r.lastStartError, /^服务器还没启动完就退出了（退出码 1），控制台最后的报错：\nError: Could not find or load main class rm/);
  const diag = (await prog.api('/api/instances/bad/diag')).json.data;
  const f = diag.findings.find((x) => x.rule === 'main-class');
  assert.ok(f, JSON.stringify(diag));
  assert.equal(f.title, 'Java 找不到要运行的主类');
  assert.match(f.summary, /主类「rm」.*空格或分号/);
  assert.deepEqual(f.evidence, ['Error: Could not find or load main class rm']);
  assert.equal(diag.findings.some((x) => x.rule === 'crash'), false);

  // The server list shows the same lines beside its 启动.
  await page.evaluate(() => { location.hash = '#/instances'; });
  const card = page.locator('.line-warn', { hasText: '上次没能启动' });
  await card.waitFor();
  await page.locator('.start-err-lines', { hasText: 'Could not find or load main class rm' }).waitFor();

  // An option a start would refuse is refused when it is saved, and what was saved stays.
  const refused = await prog.api('/api/instances/bad/settings', { method: 'PUT', body: { extraJvm: ['-XX:OnOutOfMemoryError=kill -9 %p'] } });
  assert.equal(refused.status, 400, JSON.stringify(refused.json));
  assert.match(refused.json.error, /-XX:OnOutOfMemoryError.*这个参数没有保存/);
  assert.deepEqual((await row('bad')).extraJvm, ['-Dfoo=bar;', 'rm', '-rf', '*']);

  // Once the argument is gone the server starts, and the failure is no longer shown.
  assert.equal((await prog.api('/api/instances/bad/settings', { method: 'PUT', body: { extraJvm: [] } })).status, 200);
  assert.equal((await prog.api('/api/instances/bad/start', { method: 'POST' })).status, 200);
  await until(async () => (await row('bad')).status === 'running', 60000, 'bad running');
  assert.equal((await row('bad')).lastStartError, undefined);
  assert.equal((await prog.api('/api/instances/bad/stop', { method: 'POST' })).status, 200);
  await until(async () => (await row('bad')).status === 'stopped', 60000, 'bad stopped');
  assert.equal((await prog.api('/api/instances/bad/diag')).json.data.crashed, false);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('opening a folder waits for the opener and says when nothing opened, with the full path', { timeout: 60000 }, async () => {
  const dir = path.join(prog.dataDir, 'servers', 'props');
  stub('3');
  const failed = await prog.api('/api/openpath', { method: 'POST', body: { path: prog.dataDir } });
  assert.equal(failed.status, 500);
  assert.equal(failed.json.error, '没能打开文件夹：这台电脑上没有能打开文件夹的桌面程序（xdg-open 退出码 3）。请复制这个路径自己打开：' + prog.dataDir);
  const inst = await prog.api('/api/instances/props/opendir', { method: 'POST' });
  assert.equal(inst.status, 500);
  assert.match(inst.json.error, new RegExp('请复制这个路径自己打开：' + dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '$'));
  stub('4');
  assert.match((await prog.api('/api/openpath', { method: 'POST', body: { path: prog.dataDir } })).json.error, /^没能打开文件夹：xdg-open 出错了（退出码 4）。/);
  stub('0');
  assert.equal((await prog.api('/api/openpath', { method: 'POST', body: { path: prog.dataDir } })).status, 200);
  // An opener still running at the deadline counts as opened, and the answer does not wait for
  // it: it comes while the opener still runs (told by order, which no busy machine changes).
  stub('sleep');
  assert.equal((await prog.api('/api/instances/props/opendir', { method: 'POST' })).status, 200);
  assert.ok(!fs.existsSync(path.join(stubDir, 'ended')), 'answered only once the opener had ended');
  assert.equal(opened().at(-1), dir);
  fs.writeFileSync(path.join(stubDir, 'release'), '');
  await until(() => fs.existsSync(path.join(stubDir, 'ended')), 30000, 'the opener to end');

  // The page shows the whole sentence, path included, where 打开文件夹 was pressed.
  stub('3');
  const page = await openPage('#/inst/props');
  await page.locator('.dhead button', { hasText: '打开文件夹' }).click();
  const toast = page.locator('.toast.err', { hasText: '没能打开文件夹' });
  await toast.waitFor();
  assert.equal((await toast.textContent()).trim(), '没能打开文件夹：这台电脑上没有能打开文件夹的桌面程序（xdg-open 退出码 3）。请复制这个路径自己打开：' + dir);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('ports outside 1–65535 and properties the game cannot use are refused with a sentence', async () => {
  const propsFile = path.join(prog.dataDir, 'servers', 'props', 'server.properties');
  const before = fs.readFileSync(propsFile, 'utf8');
  const cases = [
    ['POST', '/api/instances', { name: 'P1', core: 'vanilla', mc: '1.20.1', port: 70000, eula: true }, /^参数 port 应在 1 到 65535 之间$/],
    ['POST', '/api/instances', { name: 'P1', core: 'vanilla', mc: '1.20.1', port: 0, eula: true }, /^参数 port 应在 1 到 65535 之间$/],
    ['POST', '/api/tunnels', { provider: 'custom', name: 't', serverAddr: '127.0.0.1', serverPort: 70000, remotePort: 99999, localPort: 25565 }, /^参数 (serverPort|remotePort) 应在 0 到 65535 之间$/],
    ['POST', '/api/tunnels', { provider: 'custom', name: 't', serverAddr: '127.0.0.1', serverPort: 7000, remotePort: 25565, localPort: -1 }, /^参数 localPort 应在 0 到 65535 之间$/],
    ['PUT', '/api/instances/props/properties', { pairs: [{ key: 'max-players', value: '-5' }] }, /^max-players 要填 0 到 2147483647 之间的整数（现在填的是「-5」）$/],
    ['PUT', '/api/instances/props/properties', { pairs: [{ key: 'view-distance', value: '40' }] }, /^view-distance 要填 3 到 32 之间的整数/],
    ['PUT', '/api/instances/props/properties', { pairs: [{ key: 'simulation-distance', value: '2' }] }, /^simulation-distance 要填 3 到 32 之间的整数/],
    ['PUT', '/api/instances/props/properties', { pairs: [{ key: 'motd', value: 'ok' }, { key: 'server-port', value: '70000' }] }, /^server-port 要填 1 到 65535 之间的整数/],
    ['PUT', '/api/instances/props/properties', { pairs: [{ key: 'max-players', value: 'many' }] }, /^max-players 要填 0 到 2147483647 之间的整数（现在填的是「many」）$/],
    ['POST', '/api/adopt', { dir: path.join(prog.dataDir, 'servers', 'props'), name: 'P2', core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', port: 70000, eula: true }, /65535/]
  ];
  for (const [method, url, body, want] of cases) {
    const r = await prog.api(url, { method, body });
    assert.equal(r.status, 400, url + ' ' + JSON.stringify(body) + ' → ' + JSON.stringify(r.json));
    assert.match(r.json.error, want, url + ' ' + JSON.stringify(body));
  }
  // The modpack upload form: refused before the upload is stored.
  const uploads = path.join(prog.dataDir, 'cache', 'import');
  const stored = () => (fs.existsSync(uploads) ? fs.readdirSync(uploads) : []);
  const storedBefore = stored();
  for (const [fields, want] of [
    [{ port: '70000' }, /^端口要填 1 到 65535 之间的整数（现在填的是「70000」）$/],
    [{ port: 'abc' }, /^端口要填 1 到 65535 之间的整数（现在填的是「abc」）$/],
    [{ port: '25566', xmxMb: 'lots' }, /^内存要填 1024 到 \d+ 之间的整数（单位 MB）$/]
  ]) {
    const fd = new FormData();
    for (const [k, v] of Object.entries({ name: 'P3', eula: 'true', ...fields })) fd.append(k, v);
    fd.append('file', new Blob([Buffer.from('PK\x05\x06' + '\0'.repeat(18), 'binary')]), 'pack.zip');
    const res = await fetch(prog.base + '/api/import/modpack', { method: 'POST', headers: { 'X-Token': prog.token }, body: fd });
    const json = await res.json();
    assert.equal(res.status, 400, JSON.stringify(fields) + ' → ' + JSON.stringify(json));
    assert.match(json.error, want, JSON.stringify(fields));
  }
  assert.deepEqual(stored(), storedBefore);
  assert.equal(fs.readFileSync(propsFile, 'utf8'), before);
  const tl = (await prog.api('/api/tunnels')).json.data;
  assert.deepEqual(Array.isArray(tl) ? tl : tl.tunnels, []);
  assert.equal(await row('P1'), undefined);
  // Values in range are still taken.
  const ok = await prog.api('/api/instances/props/properties', { method: 'PUT', body: { pairs: [{ key: 'max-players', value: '0' }, { key: 'view-distance', value: '32' }] } });
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  assert.match(fs.readFileSync(propsFile, 'utf8'), /max-players=0\n[\s\S]*view-distance=32/);
});

test('the creation form does not send a port outside 1–65535', { timeout: 120000 }, async () => {
  const page = await openPage('#/instances');
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && /\/api\/instances$/.test(r.url())) posts.push(r.postData()); });
  await page.evaluate(() => { location.hash = '#/create/new'; });
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  // the suggested port arrives after the step is drawn and would overwrite a typed one
  const suggested = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 15000 }).catch(() => null);
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
  await suggested;
  await page.locator('.field', { hasText: '服务器名' }).locator('input').fill('Ported');
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  const portInput = page.locator('input[type="number"][max="65535"]');
  for (const bad of ['70000', '0']) {
    await portInput.fill(bad);
    await page.locator('button', { hasText: '创建服务器' }).click();
    await page.locator('.toast.err', { hasText: '端口要在 1 到 65535 之间' }).first().waitFor();
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.type), 'number');
  }
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});
