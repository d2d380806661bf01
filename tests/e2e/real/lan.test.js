// A browser on another machine of the LAN: the program runs in one network namespace and
// Chromium in another, joined by a veth pair, so the page's requests come from a non-loopback
// address without touching the machine's own network. Needs root and ip.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, execFile, spawn } = require('node:child_process');
const readline = require('node:readline');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, fakesBinary, tempDir, prepareServer, until } = require('./lib.js');
const { aiFakeBinary, startAIFake } = require('./aifake.js');

const NS_SRV = 'qvr' + process.pid + 's', NS_CLI = 'qvr' + process.pid + 'c';
const SRV_IP = '10.78.0.1', CLI_IP = '10.78.0.2';
const PASSWORD = 'lan-s3cret';
// A servers folder that is not there: only this computer may forget it.
const GONE_ROOT = '/nonexistent/qv-lan-usb/servers';

function ip(args) { execFileSync('ip', args, { stdio: 'pipe' }); }

// CI runs as root, and there every test here runs: a missing ip or fake service is a failure
// (scripts/setup installs iproute2; the test build makes the fakes). An ordinary user cannot make
// network namespaces; node counts each skip and prints this reason beside the test.
const asRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const skip = asRoot ? false : 'cannot run as an ordinary user: network namespaces need root (CI runs as root)';

let prog, br, made = false, wrapDir, fake;

// A request made inside the program's namespace (the host's own view of the program).
function inServerNS(url, init) {
  const script = 'const [u, i] = JSON.parse(process.argv[1]); fetch(u, i).then(async (r) => process.stdout.write(JSON.stringify({ status: r.status, text: await r.text() })), (e) => process.stdout.write(JSON.stringify({ status: 0, text: String(e) })));';
  return new Promise((resolve, reject) => {
    execFile('ip', ['netns', 'exec', NS_SRV, process.execPath, '-e', script, JSON.stringify([url, init || {}])], (err, out) => {
      if (err) reject(err); else resolve(JSON.parse(out));
    });
  });
}
async function hostApi(p, init) {
  init = init || {};
  const r = await inServerNS(prog.base + p, { method: init.method || 'GET', headers: { 'X-Token': prog.token, 'Content-Type': 'application/json' },
    body: init.body ? JSON.stringify(init.body) : undefined });
  return { status: r.status, json: JSON.parse(r.text) };
}
test.before(async () => {
  if (skip) return;
  assert.ok(fakesBinary(), 'qv_fakeservices is not built');
  ip(['netns', 'add', NS_SRV]);
  ip(['netns', 'add', NS_CLI]);
  made = true;
  ip(['-n', NS_SRV, 'link', 'add', 'v0', 'type', 'veth', 'peer', 'name', 'v1', 'netns', NS_CLI]);
  ip(['-n', NS_SRV, 'addr', 'add', SRV_IP + '/24', 'dev', 'v0']);
  ip(['-n', NS_CLI, 'addr', 'add', CLI_IP + '/24', 'dev', 'v1']);
  for (const [ns, dev] of [[NS_SRV, 'v0'], [NS_SRV, 'lo'], [NS_CLI, 'v1'], [NS_CLI, 'lo']]) ip(['-n', ns, 'link', 'set', dev, 'up']);
  const hash = execFileSync(fakesBinary(), ['--bcrypt', PASSWORD]).toString().trim();
  prog = await startProgram({
    wrap: ['ip', 'netns', 'exec', NS_SRV],
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'),
        JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: true, accessPasswordHash: hash, roots: [GONE_ROOT] }));
      prepareServer(dir, 'A');
      fs.writeFileSync(path.join(dir, 'tunnels.json'), JSON.stringify({ seq: 1, tunnels: [{ id: 'tun1', provider: 'custom', name: '家里的服',
        credential: 'lan-tunnel-token', serverAddr: 'frp.example.net', serverPort: 7000, remotePort: 30000, localPort: 25565 }] }));
    }
  });
  // Chromium itself runs in the client's namespace; playwright talks to it over pipes.
  wrapDir = tempDir('wrap');
  const wrapper = path.join(wrapDir, 'chromium-lan');
  fs.writeFileSync(wrapper, '#!/bin/sh\nexec ip netns exec ' + NS_CLI + ' /usr/bin/chromium "$@"\n', { mode: 0o755 });
  br = await launchBrowser({ executablePath: wrapper });
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fake) await fake.stop();
  if (made) { try { ip(['netns', 'del', NS_SRV]); } catch (e) { /* gone */ } try { ip(['netns', 'del', NS_CLI]); } catch (e) { /* gone */ } }
  if (wrapDir) fs.rmSync(wrapDir, { recursive: true, force: true });
});

test('a LAN browser without a session sees only the login mask, and the page after the password', { skip }, async () => {
  const base = 'http://' + SRV_IP + ':' + prog.port;
  const page = await newPage(br.ctx);
  await page.goto(base + '/#/instances');
  await page.waitForSelector('#login-mask');
  assert.match(await page.textContent('#login-mask'), /Quarvane 手机远程管理/);
  assert.doesNotMatch(await page.textContent('body'), /无法连接 Quarvane 后端/);
  assert.equal((await page.textContent('#main')).trim(), '');
  assert.equal(await page.locator('#login-mask').count(), 1);

  // a wrong password: the failure is seen (what lies at its point is the failure itself, not the
  // mask over it), on a computer's width and a phone's; the mask stays
  for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
    await page.setViewportSize(viewport);
    await page.fill('#login-mask input', 'wrong-' + viewport.width);
    await page.press('#login-mask input', 'Enter');
    const said = page.getByText('登录失败：密码错误').last();
    await said.waitFor({ timeout: 15000 });
    assert.equal(await said.evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }), true, 'the failure is hidden at ' + viewport.width + ' px');
    assert.equal(await page.locator('#login-mask').count(), 1);
  }
  // typing again clears the old failure
  await page.fill('#login-mask input', 'x');
  assert.equal(await page.getByText('登录失败：密码错误').isVisible(), false);

  // The device just failed twice: until its wait is over the program says so, as a person would
  // see, and the password is tried again.
  await page.fill('#login-mask input', PASSWORD);
  for (let i = 0; ; i++) {
    const navigated = page.waitForNavigation({ timeout: 15000 }).then(() => true);
    await page.press('#login-mask input', 'Enter');
    const outcome = await Promise.race([navigated,
      page.getByText('请求太频繁，稍等几秒再试').waitFor({ timeout: 15000 }).then(() => false)]);
    if (outcome) break;
    assert.ok(i < 10, 'the right password is still turned away');
    await page.waitForTimeout(1000);  // the second the program asked for (Retry-After)
    await page.fill('#login-mask input', PASSWORD);
  }
  await page.waitForSelector('#main > *');
  await page.waitForSelector('.page-head h1');
  assert.equal(await page.locator('#login-mask').count(), 0);
  assert.match(await page.textContent('#sb-ver'), /^v\d/);
  const app = await page.evaluate(() => fetch('/api/app').then((r) => r.json()));
  assert.equal(app.ok, true);
  assert.notEqual(app.data.local, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a LAN browser sees the tunnel accounts read-only and may only start, stop and watch tunnels', { skip }, async () => {
  const base = 'http://' + SRV_IP + ':' + prog.port;
  const page = await newPage(br.ctx);
  await page.goto(base + '/#/tunnels');
  // the login mask is drawn only once the first request is refused
  await page.waitForSelector('#login-mask, #main > *');
  if (await page.locator('#login-mask').count()) {
    await page.fill('#login-mask input', PASSWORD);
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.press('#login-mask input', 'Enter')]);
    await page.goto(base + '/#/tunnels');
  }
  await page.locator('.tn-row:has-text("家里的服")').waitFor({ timeout: 20000 });
  await page.waitForSelector('.tn-ro');
  for (const sel of ['#tn-sakura-key', '#tn-openfrp-connect', '.tn-row [data-act="edit"]', '.tn-row [data-act="forget"]', '.tn-row [data-act="delete"]']) {
    assert.equal(await page.locator(sel).count(), 0, sel);
  }
  assert.equal(await page.locator('#tn-add').isHidden(), true);
  assert.equal(await page.locator('.tn-row [data-act="start"]').count(), 1);
  assert.equal(await page.locator('.tn-row [data-act="log"]').count(), 1);
  // The program itself refuses what the page leaves out.
  const add = await page.evaluate(() => fetch('/api/tunnels', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.status));
  assert.equal(add, 403);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A LAN browser's page, logged in.
async function lanPage(hash) {
  const base = 'http://' + SRV_IP + ':' + prog.port;
  const page = await newPage(br.ctx);
  await page.goto(base + '/' + (hash || ''));
  await page.waitForSelector('#login-mask, #main > *');
  if (await page.locator('#login-mask').count()) {
    await page.fill('#login-mask input', PASSWORD);
    await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.press('#login-mask input', 'Enter')]);
    await page.waitForSelector('#main > *');
  }
  page.call = (p, method, body) => page.evaluate(([p2, m, b]) => fetch(p2, { method: m || 'GET', headers: { 'Content-Type': 'application/json' }, body: b ? JSON.stringify(b) : undefined })
    .then(async (r) => ({ status: r.status, json: await r.json() })), [p, method, body]);
  return page;
}

test('a LAN session can neither switch LAN access nor set its password, nor close the notice meant for this computer', { skip }, async () => {
  const page = await lanPage('#/instances');
  const stored = () => JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8'));
  const before = stored();
  for (const [body, error] of [[{ listenLan: false }, '局域网访问只能在这台电脑上打开或关闭'],
    [{ lanPassword: 'another-s3cret' }, '局域网访问密码只能在这台电脑上修改'],
    [{ listenLan: true, lanPassword: 'another-s3cret' }, '局域网访问密码只能在这台电脑上修改']]) {
    const r = await page.call('/api/config', 'PUT', body);
    assert.equal(r.status, 403, JSON.stringify(body));
    assert.equal(r.json.error, error);
  }
  // The switch sent back as it is changes nothing, and the rest of the settings still save.
  assert.equal((await page.call('/api/config', 'PUT', { listenLan: true, backupKeep: 9 })).status, 200);
  const after = stored();
  assert.equal(after.listenLan, true);
  assert.equal(after.accessPasswordHash, before.accessPasswordHash);
  assert.equal(after.backupKeep, 9);
  for (const notice of ['/api/app/config-aside', '/api/app/seen-aside']) {
    const aside = await page.call(notice, 'DELETE');
    assert.equal(aside.status, 403, notice);
    assert.match(aside.json.error, /仅支持在本机操作/);
    // The owner at this computer may.
    assert.equal((await hostApi(notice, { method: 'DELETE' })).status, 200, notice);
  }
  // A servers folder that is gone is told to the LAN page too, which does not offer to forget it,
  // and the program refuses it to a LAN session.
  await page.locator('[data-role=unreadable-root]', { hasText: GONE_ROOT }).waitFor();
  assert.equal(await page.locator('[data-role=forget-root]').count(), 0);
  const forget = await page.call('/api/app/servers-folders/forget', 'POST', { path: GONE_ROOT });
  assert.equal(forget.status, 403, JSON.stringify(forget.json));
  assert.match(forget.json.error, /仅支持在本机操作/);
  assert.ok(stored().roots.includes(GONE_ROOT));
  // The page still works with the session it had.
  assert.equal((await page.call('/api/instances')).status, 200);
  await page.close();
});

// A service on the program's own loopback, as one that listens only on this computer would; each
// request it gets is kept as {path, body}.
function loopbackListener() {
  const script = `const http = require('node:http');
    const s = http.createServer((q, r) => {
      let b = '';
      q.on('data', (c) => { b += c; });
      q.on('end', () => { process.stdout.write(JSON.stringify({ path: q.url, body: b }) + '\\n'); r.end('ok'); });
    });
    s.listen(0, '127.0.0.1', () => process.stdout.write(JSON.stringify({ port: s.address().port }) + '\\n'));
    process.stdin.on('end', () => process.exit(0));
    process.stdin.resume();`;
  const child = spawn('ip', ['netns', 'exec', NS_SRV, process.execPath, '-e', script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const got = [];
  return new Promise((resolve, reject) => {
    child.on('exit', (code) => reject(new Error('the listener ended (' + code + ')')));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = JSON.parse(line);
      if (m.port) resolve({ url: 'http://127.0.0.1:' + m.port, got, stop: () => child.stdin.end() });
      else got.push(m);
    });
  });
}

test('a LAN session changes only the settings a LAN device may; the webhook, the CurseForge key, autostart and the agreement stay the owner\'s', { skip }, async () => {
  const hook = await loopbackListener();
  try {
    const owner = hook.url + '/owner';
    assert.equal((await hostApi('/api/config', { method: 'PUT', body: { webhookUrl: owner } })).status, 200);
    const file = path.join(prog.dataDir, 'config.json');
    const secrets = path.join(prog.dataDir, 'secrets.json');
    const entry = path.join(prog.home, 'cfg', 'autostart', 'quarvane.desktop');
    const read = (f) => (fs.existsSync(f) ? fs.readFileSync(f, 'utf8') : null);
    const before = { config: read(file), secrets: read(secrets) };
    const page = await lanPage('#/instances');

    // The webhook pointed from afar at a service that listens only on this computer: the next
    // event still goes where the owner set it.
    const tried = await page.call('/api/config', 'PUT', { webhookUrl: hook.url + '/loopback-only' });
    const world = path.join(prog.dataDir, 'servers', 'A', 'world');
    fs.mkdirSync(world, { recursive: true });
    fs.writeFileSync(path.join(world, 'level.dat'), 'level');
    const backup = await hostApi('/api/instances/A/backups', { method: 'POST', body: { label: 'lan' } });
    assert.equal(backup.status, 200, JSON.stringify(backup.json));
    await until(() => hook.got.length > 0, 30000, 'the backup\'s event');
    assert.deepEqual(hook.got.map((r) => r.path), ['/owner']);
    assert.match(hook.got[0].body, /"type":"backup.done"/);
    assert.equal(tried.status, 403, JSON.stringify(tried.json));
    assert.equal(tried.json.error, 'Webhook 地址只能在这台电脑上修改');

    for (const [body, error] of [
      [{ webhookUrl: '' }, 'Webhook 地址只能在这台电脑上修改'],
      [{ cfApiKey: 'someone-elses-key' }, 'CurseForge API Key 只能在这台电脑上修改'],
      [{ cfApiKey: '' }, 'CurseForge API Key 只能在这台电脑上修改'],
      [{ autoStart: true }, '开机自启只能在这台电脑上设置'],
      [{ tosAccepted: false }, '用户协议只能在这台电脑上同意'],
      [{ serversDir: '/tmp/lan-servers' }, '存放文件夹仅支持在本机修改'],
      [{ backupsDir: '/tmp/lan-backups' }, '存放文件夹仅支持在本机修改'],
      [{ backupKeep: 4, autoStart: true }, '开机自启只能在这台电脑上设置']
    ]) {
      const r = await page.call('/api/config', 'PUT', body);
      assert.equal(r.status, 403, JSON.stringify(body) + ' → ' + JSON.stringify(r.json));
      assert.equal(r.json.error, error, JSON.stringify(body));
    }
    assert.equal(read(file), before.config);
    assert.equal(read(secrets), before.secrets);
    assert.equal(fs.existsSync(entry), false);
    for (const dir of ['/tmp/lan-servers', '/tmp/lan-backups']) assert.equal(fs.existsSync(dir), false, dir);

    // What the page was shown comes back unchanged with the LAN's own settings, which save.
    const shown = (await page.call('/api/app')).json.data.config;
    assert.equal(shown.webhookUrl, hook.url + '/***');
    const back = await page.call('/api/config', 'PUT', { webhookUrl: shown.webhookUrl, tosAccepted: true, autoStart: false, backupKeep: 4, source: 'mirror' });
    assert.equal(back.status, 200, JSON.stringify(back.json));
    const after = JSON.parse(read(file));
    assert.equal(after.webhookUrl, owner);
    assert.equal(after.backupKeep, 4);
    assert.equal(after.source, 'mirror');
    assert.deepEqual(hook.got.map((r) => r.path), ['/owner']);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await hostApi('/api/config', { method: 'PUT', body: { webhookUrl: '', source: 'auto' } });
    hook.stop();
  }
});

test('the settings page of a LAN device offers only the settings a LAN device may change, and says where the rest are changed', { skip }, async () => {
  const page = await lanPage('#/settings/download');
  const lanKeys = (await page.call('/api/app')).json.data.lanSettings;
  assert.deepEqual([...lanKeys].sort(), ['backupKeep', 'checkUpdateOnStart', 'chromeColor', 'minimizeToTray', 'onboarded', 'source', 'updateChannel']);
  for (const [sec, title, offered] of [
    ['download', '下载与网络', ['source']],
    ['storage', '存储位置', ['backupKeep']],
    ['lan', '手机远程管理', []],
    ['notify', '通知与集成', []],
    ['startup', '启动与托盘', []],
    ['about', '更新与关于', ['updateChannel', 'checkUpdateOnStart']]
  ]) {
    await page.evaluate((s) => { location.hash = '#/settings/' + s; }, sec);
    await page.locator('.set-body h2', { hasText: title }).waitFor();
    // the section is drawn whole with its title
    const usable = await page.$$eval('.set-body [data-k]:not([disabled])', (els) => els.map((e) => e.dataset.k));
    assert.deepEqual(usable.filter((k) => !lanKeys.includes(k)), [], sec);
    for (const k of offered) assert.ok(usable.includes(k), sec + ': ' + k + ' is not offered');
    assert.ok(await page.locator('.set-body [data-role="here-only"]').count() > 0, sec + ' says nothing of where the rest is changed');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The Javas of the computer running the program are listed to a LAN device at both widths, with
// nothing it would be refused: no 手动添加 and no 移除.
test('a LAN page shows the Java list without 添加 or 移除', { skip }, async () => {
  const scan = await hostApi('/api/javas/scan', { method: 'POST' });
  assert.equal(scan.status, 200, JSON.stringify(scan.json));
  const scanned = (await hostApi('/api/javas')).json.data.scanned || [];
  assert.ok(scanned.length > 0, 'the scan found no Java on this machine');
  const page = await lanPage('#/settings/java');
  for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
    await page.setViewportSize(viewport);
    const row = page.locator('table.java-list tr', { hasText: scanned[0].path }).first();
    await row.waitFor({ timeout: 15000 });
    assert.equal(await row.evaluate((el) => {
      el.scrollIntoView({ block: 'center' });
      const r = el.getBoundingClientRect();
      return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }), true, 'the Java list is hidden at ' + viewport.width + ' px');
    assert.deepEqual(await page.$$eval('.set-body button', (els) => els.map((b) => b.textContent.trim()).filter((t) => t === '添加' || t === '移除')), [], viewport.width + ' px');
    assert.equal(await page.locator('.set-body h3', { hasText: '手动添加' }).count(), 0, viewport.width + ' px');
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The routes for this computer alone come from the program's own list (its registry decides
// it), so one added later is walked here without anyone copying it into a table.
test('every route meant for this computer alone refuses a LAN session, whatever it sends', { skip }, async () => {
  const listed = await hostApi('/api/routes?only=local');
  assert.equal(listed.status, 200, JSON.stringify(listed.json));
  const routes = listed.json.data;
  // The notices above are among them: a list that lost its entries would walk nothing.
  for (const known of ['DELETE /api/app/config-aside', 'DELETE /api/app/seen-aside']) assert.ok(routes.includes(known), known);
  const page = await lanPage('#/instances');
  const passed = [];
  for (const route of routes) {
    const [method, pattern] = route.split(' ');
    const p = pattern.replace(/\{name\}/g, 'A').replace(/\{[^}]+\}/g, 'x');
    const r = await page.evaluate(([p2, m]) => fetch(p2, { method: m, headers: { 'Content-Type': 'application/json' }, body: m === 'GET' ? undefined : '{}' })
      .then(async (x) => ({ status: x.status, text: await x.text() })), [p, method]);
    let error = '';
    try { error = JSON.parse(r.text).error || ''; } catch (e) { /* not the envelope: told below with the text */ }
    if (r.status !== 403 || !/[\u4e00-\u9fff]/.test(error)) passed.push(method + ' ' + p + ': ' + r.status + ' ' + r.text.slice(0, 120));
  }
  assert.deepEqual(passed, []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a handover package made from a LAN page is downloaded there, with no folder of the host offered', { skip, timeout: 120000 }, async () => {
  const page = await lanPage('#/instances');
  const ex = await page.call('/api/instances/A/transfer/export', 'POST', { mode: 'handover' });
  assert.equal(ex.status, 200, JSON.stringify(ex.json));
  const id = ex.json.data.taskId;
  await page.evaluate((x) => { location.hash = '#/task/' + x; }, id);
  const dl = page.locator('[data-role="export-download"]', { hasText: '下载' });
  await dl.waitFor({ timeout: 60000 });
  assert.equal(await page.locator('#main button', { hasText: '打开文件夹' }).count(), 0);
  const file = (await hostApi('/api/tasks/' + id)).json.data.result;
  const [got] = await Promise.all([page.waitForEvent('download'), dl.click()]);
  assert.ok(fs.readFileSync(await got.path()).equals(fs.readFileSync(file)), 'the download is the package');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the assistant from a LAN device: its own sessions only, host-only JVM options refused at confirmation, nothing with the switch off', { skip: skip || (!aiFakeBinary() && 'qv_aifake is not built') }, async () => {
  fake = await startAIFake({ wrap: ['ip', 'netns', 'exec', NS_SRV], fetch: inServerNS });
  const set = await hostApi('/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.http + '/v1', model: 'fake-model' } });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  const hostSession = (await hostApi('/api/assistant/sessions', { method: 'POST', body: { inst: 'A' } })).json.data.id;

  const page = await lanPage('#/instances');
  await page.locator('#tb-ai').waitFor();
  const made = await page.call('/api/assistant/sessions', 'POST', { inst: 'A' });
  assert.equal(made.status, 200, JSON.stringify(made.json));
  const lan = made.json.data;
  assert.equal(lan.origin, 'lan');
  assert.equal(lan.actor, CLI_IP);
  assert.deepEqual((await page.call('/api/assistant/sessions')).json.data.map((x) => x.id), [lan.id]);
  const hidden = await page.call('/api/assistant/sessions/' + hostSession);
  assert.equal(hidden.status, 404);
  assert.equal(hidden.json.error, '会话不存在，可能已经被删掉了');
  assert.equal((await hostApi('/api/assistant/sessions')).json.data.length, 2);

  // The model of the LAN session proposes loading an agent into the server's JVM.
  await fake.script([
    { tools: [{ id: 'j1', name: 'instance_settings_set', args: JSON.stringify({ inst: 'A', extraJvm: ['-javaagent:agent.jar'] }) }] },
    { text: ['好了'] }
  ]);
  assert.equal((await page.call('/api/assistant/sessions/' + lan.id + '/messages', 'POST', { text: '给 A 加个 agent' })).status, 200);
  const v = await until(async () => { const x = (await page.call('/api/assistant/sessions/' + lan.id)).json.data; return x.waiting && !x.busy && x; }, 30000, 'the card');
  const card = v.items.flatMap((i) => i.tools || []).find((t) => t.id === 'j1').proposal;
  const inst = () => JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'A', 'instance.json'), 'utf8'));
  const refused = await page.call('/api/ops/proposals/' + card.id + '/confirm', 'POST', {});
  assert.equal(refused.status, 403);
  assert.equal(refused.json.error, '会运行命令或加载代理的 JVM 参数只能在本机设置');
  assert.ok(!JSON.stringify(inst()).includes('javaagent'));
  const ok = await hostApi('/api/ops/proposals/' + card.id + '/confirm', { method: 'POST', body: {} });
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  assert.deepEqual(inst().extraJvm, ['-javaagent:agent.jar']);

  // With the switch off the LAN device has no assistant at all.
  assert.equal((await hostApi('/api/ai/assistant', { method: 'PUT', body: { lan: false } })).status, 200);
  for (const [p, m] of [['/api/assistant/sessions', 'GET'], ['/api/assistant/sessions', 'POST'], ['/api/assistant/sessions/' + lan.id, 'GET'],
    ['/api/assistant/sessions/' + lan.id + '/messages', 'POST'], ['/api/assistant/sessions', 'DELETE']]) {
    const r = await page.call(p, m, m === 'POST' ? { text: 'x' } : undefined);
    assert.equal(r.status, 403, p + ' ' + m);
  }
  const st = (await page.call('/api/assistant')).json.data;
  assert.equal(st.allowed, false);
  await Promise.all([page.waitForResponse((r) => /\/api\/assistant$/.test(r.url())), page.reload()]);
  await page.waitForTimeout(200);
  assert.equal(await page.locator('#tb-ai').isVisible(), false);
  assert.equal((await hostApi('/api/ai/assistant', { method: 'PUT', body: { lan: true } })).status, 200);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Raw HTTP exchanges made from the client's namespace (a device of the LAN), each request line
// sent exactly as written; resolves the status of each.
function rawFromLan(requests) {
  const script = `
    const net = require('node:net');
    const reqs = JSON.parse(process.argv[1]);
    const one = (r) => new Promise((resolve) => {
      const s = net.connect(r.port, r.host);
      let got = '';
      s.setTimeout(20000, () => s.destroy());
      s.on('data', (b) => { got += b.toString('latin1'); });
      s.on('close', () => resolve(Number(got.slice(9, 12)) || 0));
      s.on('error', () => {});
      s.on('connect', () => {
        let head = r.method + ' ' + r.target + ' HTTP/1.1\\r\\nConnection: close\\r\\n';
        for (const [k, v] of Object.entries(r.headers)) head += k + ': ' + v + '\\r\\n';
        const body = r.body == null ? null : Buffer.from(r.body);
        if (body) head += 'Content-Type: application/json\\r\\nContent-Length: ' + body.length + '\\r\\n';
        s.write(head + '\\r\\n');
        if (body) s.write(body);
      });
    });
    (async () => {
      const out = [];
      // under the program's 48 open connections per LAN address while the program keeps up with
      // the closes of the batch before
      for (let i = 0; i < reqs.length; i += 24) out.push(...await Promise.all(reqs.slice(i, i + 24).map(one)));
      process.stdout.write(JSON.stringify(out));
    })();`;
  const file = path.join(wrapDir, 'reqs.json');
  fs.writeFileSync(file, JSON.stringify(requests));
  return new Promise((resolve, reject) => {
    execFile('ip', ['netns', 'exec', NS_CLI, process.execPath, '-e', `process.argv[1] = require('node:fs').readFileSync(${JSON.stringify(file)}, 'utf8');` + script],
      { maxBuffer: 1 << 24 }, (err, out) => { if (err) reject(err); else resolve(JSON.parse(out)); });
  });
}

test('no spelling of a route gets a LAN device past the login, and rebound names are no way round it', { skip }, async () => {
  const routes = (await hostApi('/api/routes')).json.data;
  const own = SRV_IP + ':' + prog.port;
  const reqs = [];
  for (const route of routes) {
    const [method, pattern] = route.split(' ');
    if (!pattern.startsWith('/api/') || pattern === '/api/login') continue;
    const p = pattern.replace(/\{name\}/g, 'A').replace(/\{[^}]+\}/g, 'x');
    const rest = p.slice('/api/'.length);
    for (const t of [p, '/%61pi/' + rest, '/%41PI/' + rest, '/api%2f' + rest, '//api/' + rest, '/./api/' + rest, '/x/../api/' + rest, p + ';x']) {
      for (const headers of [{ Host: own }, { Host: 'rebound.example:' + prog.port, Origin: 'http://rebound.example:' + prog.port }]) {
        reqs.push({ host: SRV_IP, port: prog.port, method, target: t, headers, body: method === 'GET' ? null : '{}' });
      }
    }
  }
  const statuses = await rawFromLan(reqs);
  // A connection closed unanswered was let go to make room at the per-address cap, where the
  // closes of the batch before had yet to reach the program (a busy machine is slow to take
  // them): it is asked again, alone. What got through or is never answered stays in the account.
  for (let round = 0; round < 3 && statuses.includes(0); round++) {
    const again = statuses.map((st, i) => (st === 0 ? i : -1)).filter((i) => i >= 0);
    const got = await rawFromLan(again.map((i) => reqs[i]));
    again.forEach((i, k) => { statuses[i] = got[k]; });
  }
  const bad = reqs.map((r, i) => [r, statuses[i]]).filter(([, s]) => ![400, 401, 403].includes(s))
    .map(([r, s]) => `${r.method} ${r.target} ${r.headers.Host} -> ${s}`);
  assert.deepEqual(bad, []);
  // Nothing ran: the server is still stopped.
  const list = await hostApi('/api/instances');
  assert.equal(list.json.data.find((i) => i.name === 'A').status, 'stopped');
});

// A start refused for a folder opened to others shows the command that mends it to a LAN page as
// to this computer: whole in the notice and in the box that stays, the notice off the box, and
// copied exactly. The LAN page is no secure context, so the copy goes through the page's
// selection: what the copy event is given is what reaches the clipboard.
test('a LAN page shows a refused start\'s command whole, off the notice, and copies exactly it', { skip }, async () => {
  const dir = path.join(prog.dataDir, 'servers', 'A');
  execFileSync('chmod', ['-R', 'o+w', dir]);
  try {
    const page = await lanPage('#/inst/A');
    for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
      const at = viewport.width + ' px: ';
      await page.setViewportSize(viewport);
      const answer = page.waitForResponse((r) => r.url().endsWith('/api/instances/A/start'));
      await page.locator('.dhead button', { hasText: '启动' }).click();
      const refused = await (await answer).json();
      assert.ok(!refused.ok && refused.command, at + JSON.stringify(refused));
      const notice = page.locator('#toasts .toast.err', { hasText: '无法启动服务器' }).last();
      const box = page.locator('#main .pnotice.err', { hasText: '上次没能启动' });
      for (const [scope, what] of [[notice, 'the notice'], [box, 'the box']]) {
        const code = scope.locator('[data-role=command]');
        await code.waitFor();
        assert.equal(await code.textContent(), refused.command, at + what);
        // The notice is placed again as the page settles under it (the box comes with the
        // server's next state): what counts is where it comes to rest.
        const whole = await code.elementHandle();
        assert.ok(await page.waitForFunction((el) => {
          const r = el.getBoundingClientRect();
          return el.scrollWidth <= el.clientWidth + 1 && r.bottom <= innerHeight && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        }, whole, { timeout: 10000 }).then(() => true, () => false), at + what + ' is not seen whole');
      }
      const nb = await notice.boundingBox(), bb = await box.boundingBox();
      assert.ok(nb.y >= bb.y + bb.height || nb.y + nb.height <= bb.y || nb.x >= bb.x + bb.width || nb.x + nb.width <= bb.x,
        at + 'the notice ' + JSON.stringify(nb) + ' lies over the box ' + JSON.stringify(bb));
      for (const scope of [box, notice]) {
        const copied = page.evaluate(() => new Promise((resolve) => document.addEventListener('copy', () => {
          const a = document.activeElement;
          resolve(a && typeof a.value === 'string' ? a.value.slice(a.selectionStart, a.selectionEnd) : String(getSelection()));
        }, { once: true })));
        await scope.locator('[data-role=copy-command]').click();
        assert.equal(await copied, refused.command, at);
        await scope.locator('[data-role=copy-command]', { hasText: '已复制' }).waitFor();
      }
      await notice.locator('.t-close').click();
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    execFileSync('chmod', ['-R', 'o-w', dir]);
  }
});
