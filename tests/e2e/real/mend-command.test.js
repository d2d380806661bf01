// The one command that mends what a refusal names, as the page shows it, through the built program
// in Chromium at both widths: whole (every line of it in sight and what a click there reaches),
// selectable, copied exactly by its own button, in the notice and in the box that stays, with the
// notice never over the box; and the same wherever else an answer of the program carries one.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, openAt, prepareServer } = require('./lib.js');

const VIEWPORTS = [{ width: 1280, height: 800 }, { width: 420, height: 860 }];

let prog, br;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'open');
    }
  });
  br = await launchBrowser({ context: { permissions: ['clipboard-read', 'clipboard-write'] } });
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
});

// The command block shows `command` whole: its text is the command, no line of it is cut or out
// of the window, what a click at each line reaches is the block, and it can be selected.
async function assertWhole(block, command, what) {
  await block.waitFor({ timeout: 30000 });
  const seen = await block.evaluate((el) => {
    const range = document.createRange();
    range.selectNodeContents(el);
    const lines = Array.from(range.getClientRects()).filter((r) => r.width > 1 && r.height > 1);
    const hidden = lines.filter((r) => {
      const x = r.left + Math.min(r.width / 2, 4), y = r.top + r.height / 2;
      return r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight || !el.contains(document.elementFromPoint(x, y)) ||
        !el.contains(document.elementFromPoint(r.right - 2, y));
    }).length;
    const b = el.getBoundingClientRect();
    const sel = getSelection();
    sel.selectAllChildren(el);
    const selected = sel.toString();
    sel.removeAllRanges();
    return {
      text: el.textContent, lines: lines.length, hidden, selected, userSelect: getComputedStyle(el).userSelect,
      centre: el.contains(document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2)), cut: el.scrollWidth > el.clientWidth + 1
    };
  });
  assert.equal(seen.text, command, what);
  assert.ok(seen.lines > 0 && seen.hidden === 0 && seen.centre && !seen.cut, what + ' is not seen whole: ' + JSON.stringify(seen));
  assert.notEqual(seen.userSelect, 'none', what);
  assert.equal(seen.selected, command, what + ' cannot be selected');
}

// Its button puts exactly the command on the clipboard and says so on itself.
async function assertCopies(page, scope, command, what) {
  await page.evaluate(() => navigator.clipboard.writeText('something else'));
  const button = scope.locator('[data-role=copy-command]');
  assert.equal((await button.innerText()).trim(), '复制', what);
  await button.click();
  await scope.locator('[data-role=copy-command]', { hasText: '已复制' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), command, what);
}

function overlap(a, b) { return a.x < b.x + b.width && a.x + a.width > b.x && a.y < b.y + b.height && a.y + a.height > b.y; }

test('a start refused for a folder opened to others shows its command whole in the notice and the box, copied exactly, the notice off the box', async () => {
  const dir = path.join(prog.dataDir, 'servers', 'open');
  // Opened once the program listed it, as a person does by mistake.
  execFileSync('chmod', ['-R', 'o+w', dir]);
  try {
    for (const viewport of VIEWPORTS) {
      for (const [hash, startIn] of [['#/instances', '.inst-card'], ['#/inst/open', '.dhead']]) {
        const at = viewport.width + ' px ' + hash + ': ';
        const page = await openAt(br.ctx, prog.url, hash, viewport);
        const answer = page.waitForResponse((r) => r.url().endsWith('/api/instances/open/start'));
        await page.locator(startIn + ' button', { hasText: '启动' }).first().click();
        const refused = await (await answer).json();
        assert.equal(refused.ok, false, at + JSON.stringify(refused));
        assert.ok(refused.command, at + 'the refusal carries no command: ' + JSON.stringify(refused));
        const kept = (await prog.instances()).find((r) => r.name === 'open').lastStartCommand;
        assert.equal(kept, refused.command, at);

        const notice = page.locator('#toasts .toast.err', { hasText: '无法启动服务器' });
        await assertWhole(notice.locator('[data-role=command]'), refused.command, at + 'the notice\'s command');
        const box = page.locator('#main [data-role=mend]').locator('xpath=..');
        await assertWhole(box.locator('[data-role=command]'), kept, at + 'the box\'s command');
        assert.match(await box.innerText(), /上次没能启动/, at);
        const nb = await notice.boundingBox(), bb = await box.boundingBox();
        assert.ok(!overlap(nb, bb), at + 'the notice ' + JSON.stringify(nb) + ' lies over the box ' + JSON.stringify(bb));

        await assertCopies(page, box, kept, at + 'the box');
        await assertCopies(page, notice, refused.command, at + 'the notice');
        // copying from the notice opened no details over the page
        assert.equal(await page.locator('.dlg').count(), 0, at);
        assert.deepEqual(page.errors, [], at);
        await page.close();
      }
    }
  } finally {
    execFileSync('chmod', ['-R', 'o-w', dir]);
  }
});

test('a servers folder, a folder to adopt and a Java refused for a folder opened to others show their command whole and copy it', async () => {
  const open = fs.mkdtempSync(path.join(prog.home, 'open-'));
  fs.chmodSync(open, 0o777);
  const folder = path.join(open, 'srv');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'server.jar'), 'not a jar');
  const javaDir = path.join(open, 'jdk', 'bin');
  fs.mkdirSync(javaDir, { recursive: true });
  fs.writeFileSync(path.join(javaDir, 'java'), '#!/bin/sh\nexit 1\n', { mode: 0o755 });
  const places = [
    ['#/settings/storage', 'input[aria-label="服务器文件夹"]', folder, '应用', '/api/config', '#toasts .toast.err'],
    ['#/create/adopt', 'input[placeholder="服务器文件夹路径"]', folder, '读取', '/api/adopt/scan', '#main .errbox'],
    ['#/settings/java', 'input[placeholder^="java 程序的完整路径"]', path.join(javaDir, 'java'), '添加', '/api/javas/add', '#toasts .toast.err']
  ];
  try {
    for (const viewport of VIEWPORTS) {
      for (const [hash, input, value, press, route, shownIn] of places) {
        const at = viewport.width + ' px ' + hash + ': ';
        const page = await openAt(br.ctx, prog.url, hash, viewport);
        await page.locator(input).fill(value);
        const answer = page.waitForResponse((r) => r.url().endsWith(route) && r.request().method() !== 'GET');
        await page.locator('button', { hasText: press }).first().click();
        const refused = await (await answer).json();
        assert.ok(!refused.ok && refused.command, at + JSON.stringify(refused));
        const where = page.locator(shownIn).filter({ has: page.locator('[data-role=command]') });
        await assertWhole(where.locator('[data-role=command]'), refused.command, at);
        await assertCopies(page, where, refused.command, at);
        assert.deepEqual(page.errors, [], at);
        await page.close();
      }
    }
  } finally {
    fs.rmSync(open, { recursive: true, force: true });
  }
});
