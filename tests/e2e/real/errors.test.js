// A real failure of the built program whose text holds a file path: the notice shows the
// conclusion with the program's whole sentence, the path included, and closes by its own button.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, freePort } = require('./lib.js');

let prog, br, dirB;
test.before(async () => {
  const port = await freePort();
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirB = prepareServer(dir, 'B', { port });
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

test('a removal refused with the folder in its text shows the whole sentence, the folder included', async () => {
  // The folder no longer proves it belongs to the server, so the program refuses to delete it.
  fs.rmSync(path.join(dirB, 'instance.json'));
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  const card = page.locator('.inst-card', { hasText: 'B' });
  await card.waitFor();
  await card.locator('button', { hasText: '更多' }).click();
  await page.locator('.mi', { hasText: '移除服务器' }).click();
  await page.locator('.dlg input.switch').check();
  await page.locator('.dlg input[type="text"]').fill('B');
  await page.locator('.dlg [data-role="ok"]').click();

  const t = page.locator('.toast.err');
  await t.waitFor();
  const shownText = (await t.locator('> div').first().textContent()).trim();
  // the program's sentence is shown whole: the folder is what the user needs to look at
  assert.match(shownText, /^无法移除服务器。找不到 instance\.json，已拒绝删除：\S*\/servers\/B$/);
  assert.ok(shownText.endsWith(dirB) || shownText.endsWith(path.join(fs.realpathSync(path.dirname(dirB)), 'B')), shownText);
  // nothing more to read: no 详情
  assert.equal(await t.locator('button', { hasText: '详情' }).count(), 0);
  await t.locator('button.t-close').click();
  await t.waitFor({ state: 'detached' });
  // the server stays, and so does its folder
  assert.ok(fs.existsSync(path.join(dirB, 'server.jar')));
  assert.deepEqual(page.errors, []);
  await page.close();
});
