// A new user's first server, end to end against the built program with Mojang and the mirror
// faked on loopback: the wizard, the creation task, the detail page, start, console, a command,
// stop, all without reloading the page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { newPage, fakedFile, freePort } = require('./lib.js');

const { skip, faked } = fakedFile();

test('a new user creates a vanilla server, starts it, talks to its console and stops it', { skip, timeout: 240000 }, async () => {
  const page = await newPage(faked.br.ctx);
  await page.goto(faked.prog.url);
  await page.evaluate(() => { window.__sameDocument = true; });
  await page.locator('.empty', { hasText: '还没有服务器' }).waitFor();
  await page.locator('a.btn', { hasText: '从零创建' }).click();

  // core, version (one the machine's Java 17 runs, so no Java download starts), settings
  await page.locator('.core-opt', { hasText: 'vanilla' }).first().click();
  // the suggested port arrives after the step is drawn and would overwrite a typed one
  const suggested = page.waitForResponse((r) => r.url().includes('/api/ports/suggest'), { timeout: 15000 }).catch(() => null);
  await page.locator('.ver-list button', { hasText: /^1\.20\.1$/ }).click();
  await page.locator('.wiz-step.cur', { hasText: '基本设置' }).waitFor();
  await page.locator('input[placeholder="比如：生存服"]').fill('first');
  const port = await freePort();
  await suggested;
  await page.waitForTimeout(100);
  const portInput = page.locator('input[type="number"][max="65535"]');
  await portInput.fill(String(port));
  await page.locator('label.check', { hasText: 'Minecraft EULA' }).locator('input').check();
  await page.locator('button', { hasText: '创建服务器' }).click();

  // the task page follows the creation to its end
  await page.waitForURL(/#\/task\//, { timeout: 15000 });
  const enter = page.locator('a.btn', { hasText: '进入服务器' });
  await enter.waitFor({ timeout: 180000 }).catch(async (e) => { throw new Error(e.message + '\n' + await page.textContent('#main')); });
  assert.equal(await page.locator('.errbox').count(), 0, await page.textContent('#main'));
  await enter.click();
  await page.waitForURL(/#\/inst\/first/);
  await page.locator('.dhead h1', { hasText: 'first' }).waitFor();
  await page.locator('.dhead .lamp, .dhead', { hasText: '已停止' }).first().waitFor();

  // start: the state changes and the console lines arrive
  await page.locator('.dhead button', { hasText: '启动' }).click();
  const con = page.locator('.console');
  await con.locator('.cl', { hasText: /Done \(/ }).waitFor({ timeout: 60000 });
  await page.locator('.dhead', { hasText: '运行中' }).waitFor({ timeout: 15000 });

  // a command from the command field, and its answer in the console
  await page.fill('#con-cmd', 'list');
  await page.press('#con-cmd', 'Enter');
  await con.locator('.cl', { hasText: /There are 0 of a max of \d+ players online/ }).waitFor({ timeout: 15000 });
  assert.equal(await page.inputValue('#con-cmd'), '');

  // stop: the state goes back without a reload
  await page.locator('.dhead button', { hasText: '停止' }).click();
  await page.locator('.dhead', { hasText: '已停止' }).waitFor({ timeout: 60000 });
  await con.locator('.cl', { hasText: /Stopping server$/ }).first().waitFor();
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.deepEqual(page.errors, []);
  await page.close();
});
