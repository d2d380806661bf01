// Public tunnels through the built program: the tunnel and account routes against loopback fakes
// of the two tunnel platforms (qv_fakeservices), and the tunnels page in Chromium.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, startFakes, binDir, until } = require('./lib.js');

let fakes, prog, br;
const skip = false;

async function control(p, body) {
  const res = await fetch(fakes.frpControl + p, body ? { method: 'POST', body: JSON.stringify(body) } : {});
  return res.json();
}
function fakeFrpc() {
  return path.join(binDir(), 'tests', 'fixtures', 'fakefrpc', 'fakefrpc');
}

test.before(async () => {
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  prog = await startProgram({
    env: {
      QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile,
      QUARVANE_OPENFRP_CONSOLE_URL: fakes.openfrpConsole
    },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      // The self-hosted frpc is the fake client: it logs in, names its public address and prints
      // the credential it got, which the log must mask.
      const folder = path.join(dir, 'runtimes', 'frpc', 'custom');
      fs.mkdirSync(folder, { recursive: true });
      fs.copyFileSync(fakeFrpc(), path.join(folder, 'frpc'));
      fs.chmodSync(path.join(folder, 'frpc'), 0o755);
      fs.writeFileSync(path.join(folder, 'fakefrpc.script'),
        'print login to server success, token {token}\nprint [mc] start proxy success, remote address frp.example.net:30000\nhang\n');
    }
  });
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
});

test('the tunnel and account routes answer through the operations', { skip }, async () => {
  const routes = (await prog.api('/api/routes')).json.data;
  for (const r of ['GET /api/tunnel-accounts', 'POST /api/tunnel-accounts/openfrp/login', 'POST /api/tunnel-accounts/openfrp/login/{id}/poll',
    'POST /api/tunnel-accounts/openfrp/login/{id}/cancel', 'POST /api/tunnel-accounts/natfrp/connect', 'DELETE /api/tunnel-accounts/{provider}',
    'GET /api/tunnel-accounts/{provider}/overview', 'POST /api/tunnel-accounts/{provider}/sign', 'GET /api/tunnel-accounts/{provider}/purchase',
    'POST /api/tunnel-accounts/{provider}/tunnels', 'POST /api/tunnel-accounts/{provider}/import']) assert.ok(routes.includes(r), r);

  // A body route without a body is refused before anything runs.
  for (const p of ['/api/tunnels', '/api/tunnel-accounts/natfrp/connect', '/api/tunnel-accounts/natfrp/tunnels', '/api/tunnel-accounts/natfrp/import']) {
    const r = await prog.api(p, { method: 'POST' });
    assert.equal(r.status, 400, p);
    assert.equal(r.json.error, 'EOF', p);
  }
  assert.deepEqual((await prog.api('/api/tunnels')).json.data, []);
  const add = await prog.api('/api/tunnels', { method: 'POST', body: { provider: 'custom', name: '第一条', credential: 'tok', serverAddr: '127.0.0.1', serverPort: 7000, remotePort: 30000, localPort: 25565 } });
  assert.equal(add.status, 200, JSON.stringify(add.json));
  assert.equal(add.json.data.credential, '');
  const id = add.json.data.id;
  // The path names the tunnel, whatever the body says.
  const put = await prog.api('/api/tunnels/' + id, { method: 'PUT', body: { id: 'tun999', name: '改过的名字' } });
  assert.equal(put.status, 200, JSON.stringify(put.json));
  assert.equal((await prog.api('/api/tunnels')).json.data[0].name, '改过的名字');
  assert.equal((await prog.api('/api/tunnels/' + id, { method: 'DELETE' })).status, 200);

  const sign = await prog.api('/api/tunnel-accounts/OpenFrp/sign', { method: 'POST', body: { ignored: true } });
  assert.equal(sign.json.data.openURL, fakes.openfrpConsole + '/dashboard?action=sign');
  const gone = await prog.api('/api/tunnel-accounts/OpenFrp', { method: 'DELETE' });
  assert.equal(gone.status, 400);
  assert.equal(gone.json.error, '未知穿透平台: OpenFrp');
});

test('OpenFrp connects through the browser login, sealed on disk', { skip }, async () => {
  const begun = await prog.api('/api/tunnel-accounts/openfrp/login', { method: 'POST' });
  assert.equal(begun.status, 200, JSON.stringify(begun.json));
  assert.ok(begun.json.data.url.startsWith(fakes.openfrpConsole + '/'), begun.json.data.url);
  const poll = () => prog.api('/api/tunnel-accounts/openfrp/login/' + encodeURIComponent(begun.json.data.id) + '/poll', { method: 'POST', body: { ignored: 1 } });
  assert.equal((await poll()).json.data.pending, true);
  const polls = async () => (await control('/requests?service=login')).filter((r) => r.path === '/argoAccess/pollLogin').length;
  const seen = await polls();
  assert.equal((await poll()).json.data.pending, true);
  assert.equal(await polls(), seen, 'a second poll within 5 s reached the service');
  await control('/openfrp/approve', { authorization: 'openfrp-e2e-authorization' });
  const done = await until(async () => { const r = await poll(); return r.json.data && r.json.data.pending === false && r; }, 20000, 'the approved login');
  assert.equal(done.status, 200);
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, true);
  const secrets = fs.readFileSync(path.join(prog.dataDir, 'secrets.json'), 'utf8');
  assert.ok(!secrets.includes('openfrp-e2e-authorization'), secrets);
  assert.ok(secrets.includes('tunnel.openfrp.authorization'), secrets);
  const ov = await prog.api('/api/tunnel-accounts/openfrp/overview');
  assert.equal(ov.status, 200, JSON.stringify(ov.json));
  assert.equal(ov.json.data.account.name, 'tester');
  assert.equal((await prog.api('/api/tunnel-accounts/openfrp', { method: 'DELETE' })).status, 200);
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, false);
});

function card(page, provider) { return page.locator('.tn-acct[data-provider="' + provider + '"]'); }

test('the tunnels page: connect SakuraFrp, import its tunnel, run a tunnel of your own and read its log', { skip }, async () => {
  br = br || await launchBrowser();
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/tunnels');
  await page.waitForSelector('#tn-sakura-key');
  assert.equal(await page.locator('.sb-item[data-view="tunnels"]').isHidden(), false, 'the 内网穿透 entry is shown');
  await page.fill('#tn-sakura-key', ' sakura-demo-key-1 ');
  await page.click('#tn-sakura-connect');
  const sakura = card(page, 'natfrp');
  await sakura.locator('tr[data-proxy="4321"]').waitFor({ timeout: 20000 });
  // Names and descriptions from the platform are text, never markup.
  assert.match(await sakura.textContent(), /<i>老隧道<\/i>/);
  assert.match(await sakura.textContent(), /<b>宁波多线<\/b>/);
  assert.equal(await sakura.locator('i, b:has-text("宁波多线") b, img').count(), 0);
  assert.match(await sakura.locator('tr[data-proxy="4321"]').textContent(), /宁波多线<\/b>:34567/);
  await sakura.locator('tr[data-proxy="4321"] [data-act="import"]').click();
  await page.locator('.dlg button:has-text("导入")').click();
  await page.locator('.tn-row:has-text("<i>老隧道</i>")').waitFor({ timeout: 20000 });

  await page.click('#tn-add');
  await page.selectOption('#tn-a-provider', 'custom');
  await page.fill('#tn-a-name', 'mc');
  await page.fill('#tn-a-cred', 'cred-secret-xyz');
  await page.fill('#tn-a-saddr', 'frp.example.net');
  await page.fill('#tn-a-rport', '30000');
  await page.locator('.dlg button:has-text("保存")').click();
  const row = page.locator('.tn-row:has-text("mc")').filter({ hasText: '自建 frps' });
  await row.waitFor({ timeout: 20000 });
  await row.locator('[data-act="start"]').click();
  await row.locator('.badge:has-text("在线")').waitFor({ timeout: 30000 });
  assert.match(await row.locator('.tn-addr').textContent(), /:30000$/);
  await row.locator('[data-act="log"]').click();
  await until(async () => /start proxy success/.test(await page.textContent('#tn-console')), 20000, 'the frpc log');
  const log = await page.textContent('#tn-console');
  assert.ok(!log.includes('cred-secret-xyz'), log);
  await row.locator('[data-act="stop"]').click();
  await row.locator('.badge:has-text("已停止")').waitFor({ timeout: 30000 });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the OpenFrp login opens its page in a new tab, turns connected after approval, and stops when the page is left', { skip }, async () => {
  br = br || await launchBrowser();
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/tunnels');
  const polls = async () => (await control('/requests?service=login')).filter((r) => r.path === '/argoAccess/pollLogin').length;
  // The authorization page is answered inside the browser; the tab's address is what counts.
  await br.ctx.route(fakes.openfrpConsole + '/**', (route) => route.fulfill({ body: '<p>授权页</p>', contentType: 'text/html' }));
  let tab = br.ctx.waitForEvent('page');
  await page.click('#tn-openfrp-connect');
  tab = await tab;
  await tab.waitForLoadState();
  assert.ok(tab.url().startsWith(fakes.openfrpConsole + '/authorize'), tab.url());
  await tab.close();
  await card(page, 'openfrp').locator('.tn-waiting').waitFor();
  await control('/openfrp/approve', { authorization: 'openfrp-page-authorization' });
  await card(page, 'openfrp').locator('.badge:has-text("已连接")').waitFor({ timeout: 20000 });
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, true);
  assert.equal((await prog.api('/api/tunnel-accounts/openfrp', { method: 'DELETE' })).status, 200);

  // A second login, left unfinished: leaving the page stops the polling.
  await page.reload();
  tab = br.ctx.waitForEvent('page');
  await page.click('#tn-openfrp-connect');
  await (await tab).close();
  await card(page, 'openfrp').locator('.tn-waiting').waitFor();
  await page.goto(prog.url + '#/instances');
  await new Promise((r) => setTimeout(r, 1000));
  const before = await polls();
  await new Promise((r) => setTimeout(r, 11000));
  assert.equal(await polls(), before, 'the page kept polling after it was left');
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, false);
  await page.close();
});

test('a damaged tunnels.json shows its load error and blocks changes until it is fixed', { skip }, async () => {
  const broken = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      fs.writeFileSync(path.join(dir, 'tunnels.json'), '{"seq": 1, "tunnels": [ {"id": "tun1", "name": "a"} ,, ]}');
    }
  });
  try {
    assert.equal((await broken.api('/api/tunnels')).status, 503);
    br = br || await launchBrowser();
    const page = await newPage(br.ctx);
    await page.goto(broken.url + '#/tunnels');
    await page.waitForSelector('#tn-retry');
    assert.match(await page.textContent('.tn-list-err'), /tunnels\.json/);
    assert.equal(await page.isDisabled('#tn-add'), true);
    fs.writeFileSync(path.join(broken.dataDir, 'tunnels.json'), '{"seq": 1, "tunnels": [ {"id": "tun1", "provider": "custom", "name": "修好了", "serverAddr": "frp.example.net", "serverPort": 7000, "remotePort": 30000, "localPort": 25565} ]}');
    await page.click('#tn-retry');
    await page.locator('.tn-row:has-text("修好了")').waitFor({ timeout: 20000 });
    assert.equal(await page.isDisabled('#tn-add'), false);
    assert.equal(await page.locator('.tn-row [data-act="delete"]').isDisabled(), false);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally {
    await broken.stop();
  }
});
