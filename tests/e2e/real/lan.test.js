// A browser on another machine of the LAN: the program runs in one network namespace and
// Chromium in another, joined by a veth pair, so the page's requests come from a non-loopback
// address without touching the machine's own network. Needs root and ip.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, fakesBinary, tempDir } = require('./lib.js');

const NS_SRV = 'qvr' + process.pid + 's', NS_CLI = 'qvr' + process.pid + 'c';
const SRV_IP = '10.78.0.1', CLI_IP = '10.78.0.2';
const PASSWORD = 'lan-s3cret';

function canNetns() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return false;
  try { execFileSync('ip', ['-V'], { stdio: 'ignore' }); return true; } catch (e) { return false; }
}
function ip(args) { execFileSync('ip', args, { stdio: 'pipe' }); }

const skip = !canNetns() ? 'needs root and ip for network namespaces' : !fakesBinary() ? 'qv_fakeservices is not built' : false;

let prog, br, made = false, wrapDir;
test.before(async () => {
  if (skip) return;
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
        JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, listenLan: true, accessPasswordHash: hash }));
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

  // a wrong password: the notice, the mask stays
  await page.fill('#login-mask input', 'wrong');
  await page.press('#login-mask input', 'Enter');
  await page.locator('.toast.err', { hasText: '登录失败' }).waitFor({ timeout: 15000 });
  assert.equal(await page.locator('#login-mask').count(), 1);

  await page.fill('#login-mask input', PASSWORD);
  await Promise.all([page.waitForNavigation({ timeout: 15000 }), page.press('#login-mask input', 'Enter')]);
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
