// The page inside the program's window: host functions injected before any script runs.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { start } = require('./fake-backend.js');
const { until } = require('../real/lib.js');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

// Records every host call in window.__calls.
const HOST = `
  window.__calls = [];
  window.__QV_BOOT = '0123456789abcdef';
  for (const n of ['hostWinClose', 'hostWinMin', 'hostWinMaxToggle', 'hostWinDrag', 'hostCloseAck', 'hostWinHide', 'hostWinQuit', 'hostOpenURL', 'hostReady']) {
    window[n] = (...a) => { window.__calls.push([n, ...a]); return Promise.resolve(); };
  }
  window.hostWinIsMax = () => Promise.resolve(false);
  window.hostDblClickTime = () => Promise.resolve(500);
`;

let ctx, dataDir;
test.before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-host-'));
  ctx = await chromium.launchPersistentContext(dataDir, { executablePath: '/usr/bin/chromium', args: FLAGS, headless: true });
  await ctx.addInitScript(HOST);
});
test.after(async () => { await ctx.close(); fs.rmSync(dataDir, { recursive: true, force: true }); });
function backend() { return new Promise((resolve) => start({}, (srv, st, url) => resolve({ srv, st, url }))); }

test('the start animation plays once per boot id, and the host is told the page is ready', async () => {
  const b = await backend();
  try {
    const page = await ctx.newPage();
    // the head script marks the animation before anything loads; it lasts at most a second
    await page.goto(b.url + '/?token=' + b.st.token + '#/instances', { waitUntil: 'commit' });
    await page.waitForSelector('html[data-splash="play"]', { state: 'attached', timeout: 5000 });
    await page.waitForFunction(() => !document.documentElement.dataset.splash, null, { timeout: 5000 });
    const calls = await page.evaluate(() => window.__calls.map((c) => c[0]));
    assert.ok(calls.includes('hostReady'));
    assert.ok(await page.isVisible('#titlebar'));
    await page.reload();
    await page.waitForSelector('.inst-card');
    assert.equal(await page.getAttribute('html', 'data-splash'), null);
    await page.close();
  } finally { b.srv.close(); }
});

test('the window is told the page is ready once the shell is styled and its fonts are in, without waiting for data', async () => {
  const b = await backend();
  const held = [];
  try {
    const page = await ctx.newPage();
    await page.route('**/api/**', (route) => { held.push(route); });
    await page.addInitScript(() => {
      const ready = window.hostReady;
      window.hostReady = () => {
        const bar = document.getElementById('titlebar');
        const fonts = performance.getEntriesByType('resource').filter((r) => r.name.endsWith('.woff2'));
        window.__atReady = {
          fonts: document.fonts.status, bar: bar ? bar.getBoundingClientRect().height : 0, text: document.fonts.check('14px "Noto Sans SC"', '服务器'),
          late: fonts.filter((r) => r.initiatorType !== 'link').map((r) => r.name.split('/').pop()), preloaded: fonts.length,
        };
        return ready();
      };
    });
    await page.goto(b.url + '/?token=' + b.st.token + '#/instances', { waitUntil: 'commit' });
    await page.waitForFunction(() => window.__atReady, null, { timeout: 10000 });
    const at = await page.evaluate(() => window.__atReady);
    assert.equal(at.fonts, 'loaded');
    assert.ok(at.text, 'the Chinese font is in');
    // Every font the window waited for was asked for with the page, not after the shell was laid out.
    assert.ok(at.preloaded > 0);
    assert.deepEqual(at.late, [], 'fonts fetched only once the shell was laid out');
    assert.ok(at.bar > 0, 'the title bar is laid out');
    assert.ok(held.length > 0, 'the page asked for its data, which has not come yet');
    assert.equal(await page.evaluate(() => window.__calls.filter((c) => c[0] === 'hostReady').length), 1);
    await page.close();
  } finally {
    for (const r of held) r.abort().catch(() => {});
    b.srv.close();
  }
});

test('changing the scheme twice within 400 ms sends one colour report', async () => {
  const b = await backend();
  // A browser of its own: the clock belongs to the whole context, and the other tests need a
  // real one.
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: FLAGS, headless: true });
  try {
    const own = await browser.newContext();
    await own.addInitScript(HOST);
    const page = await own.newPage();
    // The page's clock is the test's: the debounce is decided by the time the test lets pass,
    // not by how fast a loaded machine clicks. Reports are counted where the page sends them.
    await page.clock.install();
    await page.addInitScript(() => {
      window.__reports = [];
      const send = window.fetch;
      window.fetch = (u, init) => {
        if (init && typeof init.body === 'string' && init.body.includes('chromeColor')) window.__reports.push(JSON.parse(init.body).chromeColor);
        return send(u, init);
      };
    });
    await page.goto(b.url + '/?token=' + b.st.token + '#/settings/appearance');
    await page.waitForSelector('.scheme-opt');
    // time stops here, after the report of the first draw (if one is due) has gone
    await page.clock.pauseAt(Date.now() + 5000);
    const reports = () => page.evaluate(() => window.__reports.length);
    const before = await reports();
    await page.locator('.scheme-opt', { hasText: 'Nord' }).click();
    await page.clock.runFor(200);
    await page.locator('.scheme-opt', { hasText: 'GitHub' }).click();
    await page.clock.runFor(399);
    assert.equal(await reports(), before, 'nothing is sent within 400 ms of the last change');
    await page.clock.runFor(1);
    assert.equal(await reports(), before + 1);
    await page.clock.runFor(5000);
    assert.equal(await reports(), before + 1, 'the two changes made one report');
    const sent = (await page.evaluate(() => window.__reports)).at(-1);
    assert.match(sent, /^#[0-9a-f]{6}$/);
    // and it reached the program
    await until(() => b.st.puts.some((p) => JSON.parse(p.body).chromeColor === sent), 10000, 'the report at the backend');
  } finally { await browser.close(); b.srv.close(); }
});

test('the close question offers the tray and hides the window', async () => {
  const b = await backend();
  try {
    const page = await ctx.newPage();
    await page.goto(b.url + '/?token=' + b.st.token + '#/instances');
    await page.waitForSelector('.inst-card');
    await page.evaluate(() => window.__qvCloseAsk({ tray: true, running: 2 }));
    await page.locator('.dlg h3', { hasText: '有 2 台服务器正在运行' }).waitFor();
    // The dialog moves the focus a moment after it shows.
    await page.waitForFunction(() => document.activeElement && document.activeElement.tagName === 'BUTTON', null, { timeout: 5000 });
    assert.equal(await page.evaluate(() => document.activeElement.textContent), '最小化到托盘');
    await page.locator('.dlg input[type="checkbox"]').check();
    await page.locator('.dlg button', { hasText: '最小化到托盘' }).click();
    await page.waitForFunction(() => window.__calls.some((c) => c[0] === 'hostWinHide'));
    const calls = await page.evaluate(() => window.__calls.map((c) => c[0]));
    assert.ok(calls.indexOf('hostCloseAck') >= 0 && calls.indexOf('hostCloseAck') < calls.indexOf('hostWinHide'));
    assert.ok(b.st.puts.some((p) => JSON.parse(p.body).minimizeToTray === true));
    await page.close();
  } finally { b.srv.close(); }
});

test('links to other sites go to the host browser', async () => {
  const b = await backend();
  try {
    const page = await ctx.newPage();
    await page.goto(b.url + '/?token=' + b.st.token + '#/instances');
    await page.waitForSelector('.inst-card');
    await page.evaluate(() => {
      const a = document.createElement('a'); a.href = 'https://example.invalid/x'; a.id = 'out'; a.textContent = 'x';
      document.getElementById('main').appendChild(a);
    });
    await page.click('#out');
    const calls = await page.evaluate(() => window.__calls.filter((c) => c[0] === 'hostOpenURL'));
    assert.deepEqual(calls, [['hostOpenURL', 'https://example.invalid/x']]);
    assert.match(page.url(), /^http:\/\/127\.0\.0\.1/);
    await page.close();
  } finally { b.srv.close(); }
});
