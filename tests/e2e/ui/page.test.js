// Drives the page in Chromium (playwright-core, Debian's /usr/bin/chromium) against the fake
// backend: start-up, login, routing, dialogs, error texts and the forms' rules.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { start } = require('./fake-backend.js');
const { settleView, walkViews } = require('./views.js');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

let ctx, dataDir;
test.before(async () => {
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-ui-'));
  ctx = await chromium.launchPersistentContext(dataDir, { executablePath: '/usr/bin/chromium', args: FLAGS, headless: true });
});
test.after(async () => { await ctx.close(); fs.rmSync(dataDir, { recursive: true, force: true }); });

// Polls fn until it gives something truthy; the suite runs under load, so no fixed sleeps.
async function until(fn, what, ms) {
  const end = Date.now() + (ms || 10000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function backend(opts) { return new Promise((resolve) => start(opts || {}, (srv, st, url) => resolve({ srv, st, url }))); }
async function open(b, hash, opts) {
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.errors = errors;
  await page.goto(b.url + '/?token=' + b.st.token + (opts && opts.query || '') + (hash || '#/instances'));
  if (!(opts && opts.noWait)) await page.waitForSelector('#main > *');
  return page;
}

test('the token moves from the address into storage and the page draws', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/instances');
    await page.waitForSelector('.inst-card');
    assert.equal(new URL(page.url()).search, '');
    assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), b.st.token);
    assert.equal(await page.textContent('#sb-ver'), 'v3.2.2');
    // outside text stays text
    assert.equal(await page.locator('.motd b').count(), 0);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally { b.srv.close(); }
});

test('a LAN browser without a session sees the login mask and reloads after login', async () => {
  const b = await backend({ login: true });
  try {
    const page = await open(b, '#/instances', { noWait: true });
    await page.waitForSelector('#login-mask');
    assert.match(await page.textContent('#login-mask'), /Quarvane 手机远程管理/);
    assert.doesNotMatch(await page.textContent('body'), /无法连接 Quarvane 后端/);
    await page.fill('#login-mask input', 'pw');
    await Promise.all([page.waitForNavigation(), page.press('#login-mask input', 'Enter')]);
    await page.waitForSelector('.inst-card');
    assert.equal(await page.locator('#login-mask').count(), 0);
    await page.close();
  } finally { b.srv.close(); }
});

test('every page, tab and settings section draws without script errors', async () => {
  const b = await backend({ features: true });
  try {
    const page = await open(b, '#/instances');
    const hashes = ['#/create', '#/create/new', '#/create/import', '#/create/adopt', '#/create/world', '#/create/transfer', '#/task/t2', '#/tunnels', '#/toolbox',
      '#/inst/生存服/console', '#/inst/生存服/players', '#/inst/生存服/world/backups', '#/inst/生存服/addons', '#/inst/生存服/schedule',
      '#/inst/生存服/settings/common', '#/inst/生存服/settings/jvm', '#/inst/生存服/settings/raw', '#/inst/proxy/console',
      '#/settings/appearance', '#/settings/download', '#/settings/storage', '#/settings/java', '#/settings/lan', '#/settings/notify',
      '#/settings/ai', '#/settings/startup', '#/settings/about'];
    // a view may wait on its data first; under load that can take a while
    await walkViews(page, hashes);
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally { b.srv.close(); }
});

// A page whose app.js is served with `from` replaced by `to`, so a view is made to misbehave
// the way a fault in it would.
async function openPatched(b, from, to) {
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  let served = false;
  await page.route('**/app.js*', async (route) => {
    const res = await route.fetch();
    const text = await res.text();
    const patched = text.replace(from, to);
    served = patched !== text;
    await route.fulfill({ response: res, body: patched });
  });
  await page.goto(b.url + '/?token=' + b.st.token + '#/instances');
  await page.waitForSelector('#main > *');
  assert.ok(served, from + ' was found in the served app.js');
  return page;
}

test('the walk fails on a view that throws while drawing, naming the view', async () => {
  const b = await backend({ features: true });
  try {
    // The router catches the throw and shows its error box, so no script error is raised.
    const page = await openPatched(b, 'function pageTunnels(main, r, gen) {', 'function pageTunnels(main, r, gen) { throw new Error("tunnels view broke");');
    await walkViews(page, ['#/create']);
    await assert.rejects(walkViews(page, ['#/toolbox', '#/tunnels', '#/settings/about']),
      (e) => /view #\/tunnels broke while drawing: 页面出错了/.test(e.message) || assert.fail(e.message));
    assert.deepEqual(page.errors, [], 'the error never reached the page as a script error');
    await page.close();
  } finally { b.srv.close(); }
});

test('the walk fails on a section or tab that draws nothing inside its frame, naming the view', async () => {
  const b = await backend({ features: true });
  try {
    // [the drawing function that returns at once, a view drawn before it, the view]
    const cases = [
      ['function secJava(el, app, gen) {', '#/settings/appearance', '#/settings/java'],
      ['function tabSchedule(body, ctx) {', '#/inst/生存服/console', '#/inst/生存服/schedule']
    ];
    for (const [fn, before, hsh] of cases) {
      const page = await openPatched(b, fn, fn + ' return;');
      await walkViews(page, [before]);
      await assert.rejects(walkViews(page, [hsh, '#/settings/about'], { deadline: 3000 }),
        (e) => e.message === 'view ' + hsh + ' drew nothing in 3 s' || assert.fail(e.message));
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally { b.srv.close(); }
});

test('the walk fails on a settings section that draws only its title, naming the view', async () => {
  const b = await backend({ features: true });
  try {
    const fn = 'function secNotify(el, app, gen) {';
    const page = await openPatched(b, fn, fn + " secTitle(el, '通知与集成', '出了事发到哪里。'); return;");
    await walkViews(page, ['#/settings/appearance']);
    await assert.rejects(walkViews(page, ['#/settings/notify', '#/settings/about'], { deadline: 3000 }),
      (e) => /^view #\/settings\/notify drew only its title: «通知与集成/.test(e.message) || assert.fail(e.message));
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally { b.srv.close(); }
});

test('the walk fails on a view that never gets past its loading line, naming the view', async () => {
  const b = await backend({ features: true });
  try {
    const page = await open(b, '#/instances');
    // The schedule tab's data never comes: the tab keeps its "正在读取…" line.
    let asked = 0;
    await page.route('**/policies*', () => { asked++; });
    await walkViews(page, ['#/inst/生存服/console']);
    // The walk's deadline starts once the tab shows its loading line: a busy machine that takes
    // long to draw the line at all would otherwise make the walk see an empty tab.
    const loadingShown = (p) => p.waitForFunction(() => /正在读取/.test(document.querySelector('#main').textContent), null, { timeout: 30000 });
    await assert.rejects(walkViews(page, ['#/inst/生存服/schedule', '#/settings/about'], { settle: async (p) => { await loadingShown(p); await settleView(p, 3000); } }),
      (e) => /^view #\/inst\/生存服\/schedule is still loading after 3 s: «.*正在读取/.test(e.message) || assert.fail(e.message));
    assert.ok(asked > 0, 'the schedule tab asked for its data');
    // a custom wait that gives up quietly does not hide it either (the console first, then the tab)
    let settled = 0;
    await assert.rejects(walkViews(page, ['#/inst/生存服/console', '#/inst/生存服/schedule'], { settle: async (p) => { if (++settled === 1) return settleView(p); await loadingShown(p); await p.waitForTimeout(200); } }),
      (e) => /^view #\/inst\/生存服\/schedule is still loading: «.*正在读取/.test(e.message) || assert.fail(e.message));
    assert.deepEqual(page.errors, []);
    await page.close();
  } finally { b.srv.close(); }
});

test('an old detail address is rewritten in place and a proxy has no players tab', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/inst/' + encodeURIComponent('生存服') + '/backups');
    await page.waitForSelector('.subtab.active');
    assert.match(decodeURIComponent(page.url()), /#\/inst\/生存服\/world\/backups$/);
    assert.equal(await page.textContent('.subtab.active'), '备份');
    // the rewrite adds no history entry: only about:blank and this address
    assert.equal(await page.evaluate(() => history.length), 2);
    await page.evaluate(() => { location.hash = '#/inst/proxy'; });
    await page.waitForSelector('.tab.active');
    const tabs = await page.locator('.tab').allTextContents();
    assert.ok(!tabs.includes('玩家') && !tabs.includes('世界与备份'), tabs.join(','));
    await page.close();
  } finally { b.srv.close(); }
});

test('a failed start shows the conclusion only, with the port fix from the server row', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/instances');
    const card = page.locator('.inst-card', { hasText: 'Fabric 模组' });
    await card.locator('button', { hasText: '启动' }).click();
    const t = page.locator('.toast.err');
    await t.waitFor();
    assert.match(await t.textContent(), /^无法启动服务器改端口详情$/);
    await t.locator('button', { hasText: '详情' }).click();
    const raw = await page.textContent('.dlg pre.raw');
    assert.match(raw, /C:\\srv\\x/);
    await page.close();
  } finally { b.srv.close(); }
});

test('Escape closes only the upper of two dialogs', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/instances');
    await page.waitForSelector('.inst-card');
    await page.evaluate(() => { window.QV.openDialog({ title: 'A' }); window.QV.openDialog({ title: 'B' }); });
    await page.waitForTimeout(50);
    await page.keyboard.press('Escape');
    await until(async () => (await page.locator('.dlg h3').count()) < 2, 'the upper dialog to close');
    await page.waitForTimeout(300);
    assert.deepEqual(await page.locator('.dlg h3').allTextContents(), ['A']);
    await page.close();
  } finally { b.srv.close(); }
});

test('removing a server with files needs the exact name typed', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/instances');
    const card = page.locator('.inst-card', { hasText: 'Fabric 模组' });
    await card.locator('button', { hasText: '更多' }).click();
    await page.locator('.mi', { hasText: '移除服务器' }).click();
    const ok = page.locator('.dlg [data-role="ok"]');
    assert.equal(await ok.isDisabled(), false);
    await page.locator('.dlg input.switch').check();
    assert.equal(await ok.isDisabled(), true);
    await page.locator('.dlg input[type="text"]').fill('Fabric 模');
    assert.equal(await ok.isDisabled(), true);
    await page.locator('.dlg input[type="text"]').fill('Fabric 模组');
    assert.equal(await ok.isDisabled(), false);
    await ok.click();
    const del = await until(() => b.st.posts.filter((x) => x.method === 'DELETE').pop(), 'the delete request');
    assert.equal(del.path, '/api/instances/Fabric 模组');
    assert.equal(del.query, '?files=1');
    await page.close();
  } finally { b.srv.close(); }
});

test('a schedule time typed as 2130 is saved as 21:30 and 24:00 is refused', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/inst/' + encodeURIComponent('生存服') + '/schedule');
    const at = page.locator('input[aria-label="时间"]');
    await at.fill('24:00');
    await at.press('Enter');
    await page.locator('.toast.err').waitFor();
    await at.fill('2130');
    await at.press('Enter');
    await page.locator('.badge.warn', { hasText: '未保存' }).waitFor();
    await page.locator('.savebar button', { hasText: '保存' }).click();
    const put = await until(() => b.st.puts.filter((p) => p.path.endsWith('/policies')).pop(), 'the policies request');
    assert.deepEqual(JSON.parse(put.body), { addSchedules: [{ type: 'restart', at: '21:30', args: '' }] });
    await page.close();
  } finally { b.srv.close(); }
});

test('leaving a page with unsaved changes asks first', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/inst/' + encodeURIComponent('生存服') + '/settings/raw');
    const first = page.locator('.prop-row input').first();
    await first.fill('changed');
    await page.evaluate(() => { location.hash = '#/settings'; });
    await page.locator('.dlg h3', { hasText: '放弃未保存的修改？' }).waitFor();
    assert.match(decodeURIComponent(page.url()), /settings\/raw$/);
    assert.equal(await page.locator('.dlg [data-role="ok"]').textContent(), '放弃 1 项修改');
    await page.locator('.dlg [data-role="ok"]').click();
    await page.locator('.settings-page').waitFor();
    await page.close();
  } finally { b.srv.close(); }
});

test('the first-run dialog saves its choices only after agreeing', async () => {
  const b = await backend({ firstRun: true });
  try {
    const page = await open(b, '#/instances');
    const go = page.locator('.dlg [data-role="go"]');
    await go.waitFor();
    assert.equal(await go.isDisabled(), true);
    await page.locator('.dlg input[type="checkbox"]').check();
    await page.locator('.dlg input[value="mirror"]').check();
    await go.click();
    const put = await until(() => b.st.puts.filter((p) => p.path === '/api/config').pop(), 'the config request');
    assert.deepEqual(JSON.parse(put.body), { source: 'mirror', onboarded: true, tosAccepted: true });
    await page.close();
  } finally { b.srv.close(); }
});

test('LAN access asked for without a password switches back, and saving the password turns it on', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/settings/lan');
    const sw = page.locator('.set-body input.switch');
    await sw.click();
    await page.locator('.toast.err', { hasText: '请先设置访问密码' }).waitFor();
    assert.equal(await sw.isChecked(), false);
    assert.equal(b.st.puts.length, 0);
    await page.fill('.set-body input[type="password"]', 'secret');
    await page.locator('.set-body button', { hasText: '保存密码' }).click();
    await until(() => b.st.puts.length > 0, 'the password request');
    assert.deepEqual(JSON.parse(b.st.puts.pop().body), { lanPassword: 'secret', listenLan: true });
    // the switch turns on once the answer is in
    await until(() => sw.isChecked(), 'the switch to turn on');
    await page.close();
  } finally { b.srv.close(); }
});

test('a failed creation offers to go back to the filled-in form', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/create/new');
    await page.locator('.core-opt', { hasText: 'Paper' }).click();
    await page.locator('.ver-list .btn', { hasText: '1.21.1' }).click();
    await page.locator('.ver-list .btn', { hasText: '130' }).click();
    await page.locator('label.field', { hasText: '服务器名' }).locator('input').fill('fail');
    await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
    await page.locator('button', { hasText: '创建服务器' }).click();
    await page.waitForURL(/#\/task\/tfail$/);
    const post = JSON.parse(b.st.posts.filter((x) => x.path === '/api/instances').pop().body);
    assert.equal(post.core, 'paper'); assert.equal(post.mc, '1.21.1'); assert.equal(post.build, '130'); assert.equal(post.port, 25568);
    await page.locator('button', { hasText: '返回修改' }).click();
    await page.waitForURL(/#\/create\/new$/);
    assert.equal(await page.locator('label.field', { hasText: '服务器名' }).locator('input').inputValue(), 'fail');
    await page.close();
  } finally { b.srv.close(); }
});

test('a late answer for a page the user has left draws nothing', async () => {
  const b = await backend();
  try {
    const page = await open(b, '#/inst/' + encodeURIComponent('Fabric 模组') + '/players');
    await page.waitForSelector('.tab.active');
    await page.evaluate(() => { location.hash = '#/settings/startup'; });
    await page.locator('#main', { hasText: '启动与托盘' }).waitFor();
    await page.waitForTimeout(1600); // the players view's late replies land meanwhile
    const text = await page.textContent('#main');
    assert.match(text, /启动与托盘/);
    assert.doesNotMatch(text, /在线玩家|白名单/);
    await page.close();
  } finally { b.srv.close(); }
});

test('add-on buttons are offered only once the server has stopped', async () => {
  const b = await backend({ features: true });
  try {
    const page = await open(b, '#/inst/' + encodeURIComponent('生存服') + '/addons');
    const toggle = page.locator('.table button', { hasText: '停用' });
    await toggle.waitFor();
    assert.equal(await toggle.isDisabled(), true);
    b.st.instances[0].status = 'stopped';
    await page.waitForFunction(() => { const x = [...document.querySelectorAll('.table button')].find((e) => e.textContent === '停用'); return x && !x.disabled; }, null, { timeout: 5000 });
    await page.close();
  } finally { b.srv.close(); }
});

test('cancelling a task says it waits for the clean-up, or why it cannot', async () => {
  const b = await backend();
  try {
    for (const [id, want] of [['t2', /^正在取消，等待清理半成品$/], ['tbusy', /^暂时无法取消：这个任务已经结束或正在完成登记，现在不能取消/]]) {
      const page = await open(b, '#/task/' + id);
      await page.locator('button', { hasText: '取消' }).click();
      const t = page.locator('.toast > div').first();
      await t.waitFor();
      assert.match(await t.textContent(), want);
      await page.close();
    }
  } finally { b.srv.close(); }
});
