// The page against the built program: the start address hands its token to the page, and the
// first-run dialog saves its choices once.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage } = require('./lib.js');

let prog, br;
test.before(async () => { prog = await startProgram(); br = await launchBrowser(); });
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('the start address stores the token and leaves no query in the address bar', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  const u = new URL(page.url());
  assert.equal(u.search, '');
  assert.equal(u.hash, '#/instances');
  assert.equal(await page.evaluate(() => localStorage.getItem('qv_token')), prog.token);
  assert.match(await page.textContent('#sb-ver'), /^v\d/);
  // the token is no longer in the address but still opens the API
  await page.reload();
  await page.waitForSelector('#main > *');
  assert.doesNotMatch(await page.textContent('body'), /无法连接 Quarvane 后端/);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('the first-run dialog saves its choices and does not come back', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  const dlg = page.locator('.dlg', { hasText: '首次使用' });
  await dlg.waitFor();
  // it stays over everything until its choice is saved
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 400);
  await page.waitForTimeout(300);
  assert.equal(await dlg.count(), 1);
  const go = dlg.locator('[data-role="go"]');
  assert.equal(await go.isDisabled(), true);
  await dlg.locator('input[value="official"]').check();
  await dlg.locator('input[type="checkbox"]').check();
  assert.equal(await go.isDisabled(), false);
  const put = page.waitForResponse((r) => r.url().endsWith('/api/config') && r.request().method() === 'PUT');
  await go.click();
  const res = await put;
  assert.equal(res.status(), 200, await res.text());
  await page.waitForSelector('.dlg', { state: 'detached' });
  assert.equal(await page.locator('.toast.err').count(), 0);

  const cfg = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8'));
  assert.equal(cfg.source, 'official');
  assert.equal(cfg.onboarded, true);
  assert.equal(cfg.tosAccepted, true);

  await page.reload();
  await page.waitForSelector('#main > *');
  await page.waitForTimeout(800);
  assert.equal(await page.locator('.dlg', { hasText: '首次使用' }).count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});
