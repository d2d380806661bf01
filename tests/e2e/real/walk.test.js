// A walk through every page of the built program, in light and dark and every colour scheme: no
// script or console error, no failed request, every drawn text readable on what it is drawn on
// and drawn by a face the page carries (no missing-glyph boxes where this machine's own faces
// are absent); and the entry points of the optional parts this build has, with the title bar and the
// assistant's entry.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, freePort, until, fakeServerJar } = require('./lib.js');
const { drawnContrastProblems } = require('./contrast.js');
const { undrawnGlyphs } = require('./glyphs.js');
const { walkViews } = require('../ui/views.js');

const SCHEMES = ['craft', 'fluent', 'github', 'graphite', 'nord', 'catppuccin', 'solarized'];
let prog, br, taskId;
const running = !!fakeServerJar();

test.before(async () => {
  const [pa, pb] = [await freePort(), await freePort()];
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { port: pa, motd: '§a欢迎 §l来玩§r §7灰色' });
      prepareServer(dir, 'B', { port: pb });
    }
  });
  if (running) {
    assert.equal((await prog.api('/api/instances/A/start', { method: 'POST' })).status, 200);
    await until(async () => ((await prog.api('/api/instances')).json.data.find((i) => i.name === 'A') || {}).status === 'running', 60000, 'A running');
  }
  // A creation that fails at once (every download source is a closed port) leaves a task to look at.
  const t = await prog.api('/api/instances', { method: 'POST', body: { name: 'C', core: 'vanilla', mc: '1.20.1', xmxMb: 1024, port: 25570, eula: true } });
  taskId = t.json.data.taskId;
  await until(async () => (await prog.api('/api/tasks/' + taskId)).json.data.ended, 60000, 'task ended');
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

// A page that records script errors, console errors and failed requests.
async function watched() {
  const page = await newPage(br.ctx);
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push('console: ' + m.text()); });
  page.on('requestfailed', (r) => {
    // a console stream closed by leaving its page is not a failure
    if (/\/console\?/.test(r.url()) && /ERR_ABORTED/.test(r.failure().errorText)) return;
    page.problems.push('failed: ' + r.method() + ' ' + r.url() + ' ' + r.failure().errorText);
  });
  page.on('response', (r) => { if (r.status() >= 400) page.problems.push('HTTP ' + r.status() + ': ' + r.request().method() + ' ' + r.url()); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  return page;
}

function cardOf(page, name) { return page.locator('.inst-card').filter({ has: page.locator('.inst-name', { hasText: new RegExp('^' + name + '$') }) }); }

test('every page in every scheme, light and dark: no errors, no failed requests, readable text in the page\'s own faces', { timeout: 900000 }, async () => {
  const page = await watched();
  const sections = await (async () => {
    await page.evaluate(() => { location.hash = '#/settings'; });
    await page.waitForSelector('.set-nav a');
    return page.locator('.set-nav a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  })();
  const hashes = ['#/instances', '#/create', '#/create/new', '#/task/' + taskId,
    '#/inst/A/console', '#/inst/A/players', '#/inst/A/world/backups', '#/inst/A/schedule', '#/inst/A/settings/common',
    '#/inst/A/settings/jvm', '#/inst/A/settings/raw', '#/inst/B/console', '#/create/import', '#/create/transfer', '#/create/adopt',
    '#/tunnels', '#/toolbox', ...sections];
  const bad = [];
  const check = async (where) => {
    // colours are read once the entrance animations (dialogs, notices) have finished
    await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== 'running'), null, { timeout: 10000 });
    for (const g of await undrawnGlyphs(page)) bad.push(`${where}: ${g}`);
    for (const theme of ['light', 'dark']) for (const scheme of SCHEMES) {
      const found = await page.evaluate(([t, s, fn]) => {
        window.QV.setAppearance(t, s, 'auto');
        // eslint-disable-next-line no-new-func
        return new Function('return (' + fn + ')()')();
      }, [theme, scheme, drawnContrastProblems.toString()]);
      for (const f of found) bad.push(`${where} ${scheme}/${theme}: ${f}`);
    }
  };
  // each view draws something and shows no caught drawing error, then passes the checks above
  await walkViews(page, hashes, { each: check });
  // a dialog over the list, and the unsaved-changes bar of a form
  await page.evaluate(() => { location.hash = '#/instances'; });
  await cardOf(page, 'B').locator('button', { hasText: '更多' }).click();
  await page.locator('.mi', { hasText: '移除服务器' }).click();
  await page.locator('.dlg').waitFor();
  await check('removal dialog');
  await page.keyboard.press('Escape');
  await page.locator('.dlg').waitFor({ state: 'detached' });
  await page.evaluate(() => { location.hash = '#/inst/B/settings/jvm'; });
  await page.locator('textarea.mono').fill('-XX:+UseG1GC');
  await page.locator('.savebar').waitFor();
  await check('unsaved bar');
  await page.locator('.savebar button', { hasText: '放弃修改' }).click();
  // the assistant's panel, which without AI set up leads to the settings
  await page.click('#tb-ai');
  await page.locator('.ai-gate', { hasText: 'AI 还没配置' }).waitFor();
  await check('assistant panel');
  await page.keyboard.press('Escape');
  await page.locator('#ai-panel').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.problems, []);
  assert.equal([...new Set(bad)].join('\n'), '');
  await page.close();
});

test('the MCP copy menu, a task log and a notice are drawn in the page\'s own faces', async () => {
  assert.equal((await prog.api('/api/mcp', { method: 'PUT', body: { enabled: true } })).status, 200);
  const page = await newPage(br.ctx);
  try {
    await page.goto(prog.url + '#/settings/ai');
    const copyCfg = page.locator('button', { hasText: '复制配置…' });
    await copyCfg.waitFor();
    await copyCfg.click();
    await page.locator('.qv-mcp-menu-item').first().waitFor();
    assert.deepEqual(await undrawnGlyphs(page), []);
    await page.keyboard.press('Escape');
    // the failed creation's log, and an error notice over it
    await page.evaluate((x) => { location.hash = '#/task/' + x; }, taskId);
    await page.locator('.tasklog').waitFor();
    await page.evaluate(() => window.QV.toastErr('无法测试', new Error('⚠ 这一步没有做完：HTTP 502')));
    await page.locator('.toast.err').waitFor();
    assert.deepEqual(await undrawnGlyphs(page), []);
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    await prog.api('/api/mcp', { method: 'PUT', body: { enabled: false } });
  }
});

test('every optional part of this build shows its entry points', async () => {
  const routes = (await prog.api('/api/routes')).json.data;
  // the tunnels, the modpack import, the adoption, the toolbox, the handover and the world import
  // are all part of this build
  for (const r of ['GET /api/tunnel-accounts', 'POST /api/import/modpack', 'POST /api/adopt/scan', 'POST /api/toolbox/mrpack/build',
    'POST /api/transfer/upload', 'POST /api/world/upload']) assert.ok(routes.includes(r), r);
  const page = await watched();
  // The title bar shows in a browser too, with the assistant's entry and without window buttons.
  await page.locator('#tb-ai').waitFor();
  assert.equal(await page.locator('#titlebar').isVisible(), true);
  assert.equal(await page.locator('.tb-btns').isVisible(), false);
  const items = await page.locator('.sb-item:visible').allTextContents();
  assert.deepEqual(items.map((t) => t.replace(/\d$/, '')), ['服务器', '新建服务器', '内网穿透', '工具箱', '设置']);
  await page.evaluate(() => { location.hash = '#/create'; });
  await page.locator('.mode-card').first().waitFor();
  assert.deepEqual(await page.locator('.mode-card b').allTextContents(), ['从零创建', '导入整合包', '用已有地图开服', '导入交接包', '接管已有服务器']);
  assert.equal(await page.locator('h2', { hasText: '搬过来' }).count(), 1);
  // The AI provider is part of this build, so its section shows.
  await page.evaluate(() => { location.hash = '#/settings/ai'; });
  await page.locator('.set-nav a').first().waitFor();
  assert.equal(await page.locator('.set-nav a.active').textContent(), 'AI（可选）');
  await page.evaluate(() => { location.hash = '#/settings/startup'; });
  await page.locator('h2', { hasText: '启动与托盘' }).waitFor();
  assert.doesNotMatch(await page.textContent('#main'), /最小化到托盘/);
  await page.evaluate(() => { location.hash = '#/instances'; });
  await cardOf(page, 'B').locator('button', { hasText: '更多' }).click();
  assert.equal(await page.locator('.mi', { hasText: '导出交接包' }).count(), 1);
  assert.deepEqual(page.errors, []);
  assert.deepEqual(page.problems, []);
  await page.close();
});
