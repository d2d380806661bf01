// Actions of the page against the built program: restart from the detail page (the button stays
// disabled while the request runs; the head keeps the running player limit; removal asks to stop
// first), and a new server's port from the program's suggestion, with the warnings for a port
// another server or another program holds.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, startFakes, fakesBinary, fakeServerJar, until } = require('./lib.js');

const skip = fakesBinary() && fakeServerJar() ? false : 'qv_fakeservices or the fake server is not built';
let fakes, prog, br;
test.before(async () => {
  if (skip) return;
  fakes = await startFakes();
  prog = await startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, QUARVANE_MIRROR_URL: 'https://bmclapi2.bangbang93.com' },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }));
      // the first server has the default port, as a first server gets it; a second one shares it
      prepareServer(dir, 'A', { port: 25565 });
      prepareServer(dir, 'Z', { port: 25565 });
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
});

async function instA() { return (await prog.api('/api/instances')).json.data.find((i) => i.name === 'A'); }

test('restart from the detail page stops and starts the server once', { skip, timeout: 180000 }, async () => {
  // A's port may be taken on this machine; the restart only needs it to run somewhere.
  const free = await new Promise((r) => { const s = net.createServer().listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => r(p)); }); });
  await prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'server-port', value: String(free) }] } });
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST' })).status, 200);
  await until(async () => (await instA()).status === 'running', 60000, 'A running');
  await new Promise((r) => setTimeout(r, 2500));
  const before = (await instA()).uptimeSec;
  const page = await newPage(br.ctx);
  const posts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/restart')) posts.push(r.url()); });
  await page.goto(prog.url + '#/inst/A/console');
  const btn = page.locator('.dhead button', { hasText: '重启' });
  await btn.waitFor();
  await btn.click();
  // a second click while the request runs does nothing
  assert.equal(await btn.isDisabled(), true);
  await btn.click({ timeout: 500 }).catch(() => {});
  await page.locator('.toast', { hasText: '正在重启' }).waitFor({ timeout: 60000 });
  await until(async () => { const a = await instA(); return a.status === 'running' && a.uptimeSec < before + 2; }, 90000, 'A running again');
  assert.equal(posts.length, 1);
  assert.equal(await page.locator('.toast.err').count(), 0);
  await page.locator('.dhead button', { hasText: '重启' }).and(page.locator(':enabled')).waitFor({ timeout: 15000 });

  // an edited player limit takes effect at the next start: the head keeps the running one
  await page.locator('.dhead', { hasText: '/20 人在线' }).waitFor();
  await prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'max-players', value: '5' }] } });
  await until(async () => (await instA()).maxPlayers === 5, 10000, 'edited limit listed');
  await page.waitForTimeout(3000); // a head refresh or two
  assert.match(await page.textContent('.dhead'), /\/20 人在线/);

  // removing it says first that it must be stopped, before anything is typed
  await page.locator('.dhead button', { hasText: '更多' }).click();
  await page.locator('.mi', { hasText: '移除服务器' }).click();
  const dlg = page.locator('.dlg');
  await dlg.waitFor();
  assert.match(await dlg.textContent(), /正在运行，要先停止才能移除/);
  assert.equal(await dlg.locator('input').count(), 0);
  await dlg.locator('button', { hasText: '取消' }).click();
  assert.deepEqual(page.errors, []);
  await prog.api('/api/instances/A/stop', { method: 'POST' });
  await until(async () => (await instA()).status === 'stopped', 60000, 'A stopped');
  await page.close();
});

test('a new server gets the suggested port, and a port in use is warned about', { skip, timeout: 120000 }, async () => {
  await prog.api('/api/instances/A/properties', { method: 'PUT', body: { pairs: [{ key: 'server-port', value: '25565' }] } });
  const sug = (await prog.api('/api/ports/suggest')).json.data;
  assert.equal(sug.usedBy, 'A');
  assert.ok(sug.port > 25565, JSON.stringify(sug));
  const page = await newPage(br.ctx);
  await page.goto(prog.url + '#/create/new');
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  const suggested = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 15000 });
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
  await suggested;
  const field = page.locator('label.field', { hasText: '端口' });
  const input = field.locator('input[type="number"]');
  await until(async () => (await input.inputValue()) === String(sug.port), 10000, 'suggested port in the field');
  if (sug.port === 25566) assert.equal(await input.inputValue(), '25566');
  assert.match(await field.locator('.field-note').textContent(), /25565.*「A」/);

  // the port of another server: only a warning
  await input.fill('25565');
  // A, Z and this one: three that cannot run together
  await field.locator('.field-warn', { hasText: '服务器「A」「Z」也用这个端口，三台不能同时运行。' }).waitFor({ timeout: 10000 });
  // a port another program listens on
  const other = net.createServer();
  await new Promise((r) => other.listen(0, '0.0.0.0', r));
  try {
    await input.fill(String(other.address().port));
    await field.locator('.field-warn', { hasText: '占用' }).waitFor({ timeout: 10000 });
  } finally { other.close(); }
  // a free one: no warning
  await input.fill(String(sug.port));
  await until(async () => (await field.locator('.field-warn').textContent()) === '', 10000, 'warning cleared');
  assert.deepEqual(page.errors, []);
  await page.close();
});
