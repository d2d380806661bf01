// The in-game AI tab of a server through the built program: granting a player sends that one name
// and is logged as such, the budget is edited in units of ten thousand tokens, a page opened from
// the LAN is read-only while the recognition test still works, and a proxy server has no tab.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer } = require('./lib.js');

let prog, br, dirA;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirA = prepareServer(dir, 'A');
      prepareServer(dir, 'P', { core: 'velocity', mc: '3.4.0' });
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('in-game AI tab: one-name grants, budget in ten thousands, test field', async () => {
  const page = await newPage(br.ctx);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && /\/gameai$/.test(r.url())) puts.push(JSON.parse(r.postData())); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/gameai'; });
  await page.locator('input[aria-label="按名字授权"]').waitFor();

  await page.fill('input[aria-label="按名字授权"]', '@Alex');
  await page.locator('button', { hasText: '授权' }).click();
  await page.locator('.gc-err', { hasText: '以 @ 开头的名字不行' }).waitFor();
  assert.deepEqual(puts, []);

  await page.fill('input[aria-label="按名字授权"]', 'Alex');
  await page.locator('button', { hasText: '授权' }).click();
  await page.locator('input[aria-label="允许 Alex"]').waitFor();
  assert.equal(await page.locator('input[aria-label="允许 Alex"]').isChecked(), true);
  assert.deepEqual(puts, [{ addAllowed: ['Alex'] }]);
  const log = (await prog.api('/api/ops/log?op=gameai.set&limit=10')).json.data;
  assert.equal(log.length, 1);
  assert.deepEqual(log[0].args, { addAllowed: ['Alex'] });
  assert.equal(log[0].inst, 'A');

  const budget = page.locator('input[aria-label="全服每天的 token"]');
  assert.equal(await budget.inputValue(), '50');
  await budget.fill('12.5');
  // The file is read once the program has answered the change.
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'PUT' && /\/gameai$/.test(r.url())),
    budget.locator('xpath=..').locator('button', { hasText: '保存' }).click()
  ]);
  assert.equal(puts.length, 2);
  assert.deepEqual(puts[1], { budget: 125000 });
  const file = JSON.parse(fs.readFileSync(path.join(dirA, 'gameai.json'), 'utf8'));
  assert.equal(file.budget, 125000);
  assert.deepEqual(file.custom, ['budget']);
  assert.deepEqual(file.allowed, ['Alex']);

  await page.locator('button', { hasText: '填入示例' }).click();
  await page.locator('button', { hasText: '识别' }).click();
  await page.locator('.gc-result .card', { hasText: 'Steve 提问「今晚怎么打末影龙」：回答只发给 Steve' }).waitFor();
  assert.match(await page.textContent('.gc-result'), /Forge \/ NeoForge/);
  assert.deepEqual(page.errors, []);
});

test('in-game AI tab from the LAN is read-only, the test still works; a proxy has no tab', async () => {
  const page = await newPage(br.ctx);
  // The program answers a LAN caller's view with local false; the page must follow it.
  await page.route('**/api/instances/A/gameai', async (route) => {
    if (route.request().method() !== 'GET') return route.continue();
    const res = await route.fetch();
    const body = await res.json();
    body.data.local = false;
    await route.fulfill({ response: res, json: body });
  });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/gameai'; });
  await page.locator('input[aria-label="按名字授权"]').waitFor();
  for (const sel of ['input[aria-label="打开游戏内 AI"]', 'input[aria-label="按名字授权"]', 'input[aria-label="允许 Alex"]',
    'input[aria-label="改时间、查时间"]', 'input[aria-label="全服每天的 token"]']) {
    assert.equal(await page.locator(sel).isDisabled(), true, sel);
  }
  assert.match(await page.textContent('#main'), /从局域网打开的页面只能查看设置/);
  await page.fill('input[aria-label="一行服务器日志"]', '[12:00:00] [Server thread/INFO]: <Alex> hello');
  await page.locator('input[aria-label="一行服务器日志"]').press('Enter');
  await page.locator('.gc-result .card', { hasText: 'Alex 的聊天，不触发' }).waitFor();

  await page.evaluate(() => { location.hash = '#/inst/P'; });
  await page.waitForTimeout(500);
  assert.doesNotMatch(await page.textContent('#main'), /游戏内 AI/);
  assert.deepEqual(page.errors, []);
});
