// Screen widths against the built program: the full sidebar at 1280 pixels, icons only at 900, the
// bar of the entries below the content at 390 (a phone), where the settings strip and the
// unsaved-changes bar keep the active section and the edited field in view.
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
  // the title bar across the top, with the assistant's entry and no window buttons in a browser
  const tb = await box(page, '#titlebar');
  assert.deepEqual([tb.x, tb.y, tb.width, tb.height], [0, 0, 1280, 34]);
  await page.locator('#tb-ai').waitFor();
  assert.equal(await shown(page, '.tb-btns'), false);
  const sb = await box(page, '#sidebar');
  assert.equal(sb.y, 34);
  assert.equal(sb.x, 0);
  assert.equal(sb.width, 220);
  assert.ok(sb.height >= 700, JSON.stringify(sb));
  assert.equal(await shown(page, '.sb-item .sb-label'), true);
  assert.equal(await shown(page, '.sb-item kbd'), true);
  assert.equal(await shown(page, '#sb-ver'), true);
  assert.equal(await shown(page, '#sb-quit'), true);
  const main = await box(page, '#main');
  assert.ok(main.x >= 220, JSON.stringify(main));
  // The assistant's panel floats over the main area unless 720 pixels stay beside it.
  await page.click('#tb-ai');
  const panel = await box(page, '#ai-panel');
  assert.deepEqual([panel.x, panel.y, panel.width], [1280 - 440, 34, 440]);
  assert.equal((await box(page, '#main')).width, main.width);
  await page.setViewportSize({ width: 1600, height: 800 });
  await page.waitForFunction(() => document.querySelector('#main').getBoundingClientRect().right <= 1600 - 440);
  await page.keyboard.press('Escape');
  await page.waitForFunction(() => document.querySelector('#main').getBoundingClientRect().right === 1600);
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

test('390 pixels: the entries in a bar below the content, sharing its width, 52 high', async () => {
  const page = await openAt(390, 844);
  const sb = await box(page, '#sidebar');
  assert.equal(sb.width, 390);
  assert.equal(Math.round(sb.y + sb.height), 844);
  // five, the toolbox among them, sharing what the appearance switch and 退出 leave at the end
  const items = await page.locator('.sb-item:visible').evaluateAll((els) => els.map((e) => { const r = e.getBoundingClientRect(); return { x: r.x, w: r.width, h: r.height }; }));
  assert.equal(items.length, 5);
  const foot = await box(page, '.sb-foot');
  for (const it of items) { assert.ok(Math.abs(it.w - foot.x / 5) < 1, JSON.stringify(it)); assert.equal(Math.round(it.h), 52); }
  assert.equal(await shown(page, '.sb-item .sb-label'), true);
  // both within the screen and what a tap there reaches
  for (const sel of ['#sb-mode', '#sb-quit']) {
    assert.equal(await page.locator(sel).evaluate((el) => {
      const r = el.getBoundingClientRect();
      return r.left >= 0 && r.right <= innerWidth && r.bottom <= innerHeight && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
    }), true, sel);
  }
  const mode = await page.evaluate(() => document.documentElement.dataset.themePref);
  await page.click('#sb-mode');
  assert.notEqual(await page.evaluate(() => document.documentElement.dataset.themePref), mode);
  // round the three modes back to the one the other tests see
  await page.click('#sb-mode');
  await page.click('#sb-mode');
  assert.equal(await page.evaluate(() => document.documentElement.dataset.themePref), mode);
  const main = await box(page, '#main');
  assert.ok(main.y + main.height <= sb.y + 1, JSON.stringify([main, sb]));
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth), 390);
  // the assistant's panel fills the width, without a resize handle
  await page.click('#tb-ai');
  const panel = await box(page, '#ai-panel');
  assert.deepEqual([panel.x, panel.width], [0, 390]);
  assert.equal(await shown(page, '.ai-grip'), false);
  await page.keyboard.press('Escape');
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

test('390 pixels: the settings strip shows the active section, and the unsaved bar never covers the field', async () => {
  const page = await openAt(390, 844);
  await page.evaluate(() => { location.hash = '#/settings/about'; });
  await page.locator('h2', { hasText: '更新与关于' }).waitFor();
  const nav = await box(page, '.set-nav');
  const act = await box(page, '.set-nav a.active');
  assert.ok(act.x >= nav.x - 1 && act.x + act.width <= nav.x + nav.width + 1, JSON.stringify([nav, act]));

  // a field at the very bottom of the screen when typing starts
  await page.evaluate(() => { location.hash = '#/inst/A/settings/raw'; });
  const field = page.locator('.prop-row input').first();
  await field.waitFor();
  await page.evaluate(() => {
    const main = document.querySelector('#main');
    main.style.paddingBottom = '900px'; // room to scroll the field down to the bottom edge
    const el = document.querySelector('.prop-row input');
    main.scrollTop += el.getBoundingClientRect().bottom - main.getBoundingClientRect().bottom + 4;
  });
  await field.focus();
  await page.keyboard.type('x');
  await page.locator('.savebar').waitFor();
  const bar = await box(page, '.savebar');
  const f = await field.boundingBox();
  assert.ok(f.y + f.height <= bar.y, JSON.stringify([f, bar]));
  await page.locator('.savebar button', { hasText: '放弃修改' }).click();
  assert.deepEqual(page.errors, []);
  await page.close();
});
