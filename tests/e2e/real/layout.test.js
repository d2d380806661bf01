// Screen widths against the built program: the full sidebar at 1280 pixels, icons only at 900, the
// bar of five entries below the content at 390 (a phone).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, freePort } = require('./lib.js');

let prog, br;
test.before(async () => {
  const port = await freePort();
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'A', { port });
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

async function openAt(width, height, mobile) {
  const page = await newPage(br.ctx);
  await page.setViewportSize({ width, height });
  await page.goto(prog.url);
  await page.waitForSelector('.page-head h1');
  return page;
}
function box(page, sel) { return page.locator(sel).first().boundingBox(); }
async function shown(page, sel) { return page.locator(sel).first().isVisible(); }

test('1280 pixels: the full sidebar on the left with labels, shortcuts and footer', async () => {
  const page = await openAt(1280, 800);
  const sb = await box(page, '#sidebar');
  assert.equal(sb.x, 0);
  assert.equal(sb.width, 220);
  assert.ok(sb.height >= 700, JSON.stringify(sb));
  assert.equal(await shown(page, '.sb-item .sb-label'), true);
  assert.equal(await shown(page, '.sb-item kbd'), true);
  assert.equal(await shown(page, '#sb-ver'), true);
  assert.equal(await shown(page, '#sb-quit'), true);
  const main = await box(page, '#main');
  assert.ok(main.x >= 220, JSON.stringify(main));
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('900 pixels: the sidebar shrinks to 64 pixels of icons', async () => {
  const page = await openAt(900, 800);
  const sb = await box(page, '#sidebar');
  assert.equal(sb.x, 0);
  assert.equal(sb.width, 64);
  assert.equal(await shown(page, '.sb-item .sb-label'), false);
  assert.equal(await shown(page, '.sb-item kbd'), false);
  assert.equal(await shown(page, '#sb-ver'), false);
  assert.equal(await shown(page, '.sb-item .sb-ico svg'), true);
  const main = await box(page, '#main');
  assert.equal(main.x, 64);
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 900);
  await page.close();
});

test('390 pixels: five entries in a bar below the content, each a fifth wide and 52 high', async () => {
  const page = await openAt(390, 844);
  const sb = await box(page, '#sidebar');
  assert.equal(sb.width, 390);
  assert.equal(Math.round(sb.y + sb.height), 844);
  const items = await page.locator('.sb-item').evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return { x: r.x, w: r.width, h: r.height }; }));
  assert.equal(items.length, 5);
  for (const it of items) { assert.equal(Math.round(it.w), 78); assert.equal(Math.round(it.h), 52); }
  assert.equal(await shown(page, '.sb-item .sb-label'), true);
  assert.equal(await shown(page, '.sb-foot'), false);
  const main = await box(page, '#main');
  assert.ok(main.y + main.height <= sb.y + 1, JSON.stringify([main, sb]));
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  // the server card fits the screen, and a dialog keeps 16 pixels from the edges
  const card = await box(page, '.inst-card');
  assert.ok(card && card.x >= 0 && card.x + card.width <= 390, JSON.stringify(card));
  await page.locator('.inst-card button', { hasText: '更多' }).click();
  await page.locator('.mi', { hasText: '移除服务器' }).click();
  const dlg = await box(page, '.dlg');
  assert.equal(Math.round(dlg.x), 16);
  assert.equal(Math.round(dlg.x + dlg.width), 390 - 16);
  await page.keyboard.press('Escape');
  assert.deepEqual(page.errors, []);
  await page.close();
});
