// Links in a server's mods or plugins folder that lead out of the server folder, on the add-ons
// tab in Chromium at 1280×800 and 420×860: each is listed whatever it leads to (a jar, a folder),
// with a sentence saying what the link is, where it leads and what can be done; it offers no
// 停用, and its delete takes away the link itself, leaving what it leads to as it was.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, prepareServer, tempDir, zip } = require('./lib.js');

const WIDE = { width: 1280, height: 800 }, NARROW = { width: 420, height: 860 };

let prog, br, outside;
const dirs = {};
test.before(async () => {
  outside = tempDir('outside');
  fs.writeFileSync(path.join(outside, 'evil.jar'), 'their jar');
  fs.mkdirSync(path.join(outside, 'linked-folder'));
  fs.writeFileSync(path.join(outside, 'linked-folder', 'in.jar'), 'their folder');
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      for (const [name, core, folder] of [['M', 'fabric', 'mods'], ['P', 'paper', 'plugins']]) {
        const d = prepareServer(dir, name, { core });
        fs.mkdirSync(path.join(d, folder));
        fs.writeFileSync(path.join(d, folder, 'ours.jar'), zip({ 'fabric.mod.json': '{"schemaVersion":1,"id":"ours","version":"1"}', 'plugin.yml': 'name: ours\nversion: 1\n' }));
        fs.symlinkSync(path.join(outside, 'evil.jar'), path.join(d, folder, 'evil.jar'));
        fs.symlinkSync(path.join(outside, 'linked-folder'), path.join(d, folder, 'linked-folder'));
        dirs[name] = path.join(d, folder);
      }
    }
  });
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (outside) fs.rmSync(outside, { recursive: true, force: true });
});

// What a click at the centre of the element reaches is the element itself.
const reached = (loc) => loc.evaluate((el) => {
  el.scrollIntoView({ block: 'center' });
  const r = el.getBoundingClientRect();
  return r.width > 0 && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
});

test('a link out of the mods or plugins folder is listed with what it is, and only the link itself can be deleted', { timeout: 120000 }, async () => {
  // One link of each server deleted at each width: the jar link on a computer, the folder link on a phone.
  for (const [name, folder] of [['M', 'mods'], ['P', 'plugins']]) {
    for (const [viewport, gone, stays] of [[WIDE, 'evil.jar', 'linked-folder'], [NARROW, 'linked-folder', null]]) {
      const at = name + ' ' + viewport.width + ' px';
      const page = await openAt(br.ctx, prog.url, '#/inst/' + name + '/addons', viewport);
      await page.locator('td', { hasText: 'ours.jar' }).first().waitFor({ timeout: 20000 });
      for (const file of stays ? [gone, stays] : [gone]) {
        const row = page.locator('tr[data-role=mod-link]', { hasText: file });
        await row.waitFor({ timeout: 5000 }).catch(() => { throw new Error('no row for the link ' + file + ' at ' + at); });
        const text = await row.innerText();
        assert.ok(text.includes(folder + '/' + file + ' 是一个链接，指向服务器文件夹外面的 ' + path.join(outside, file) + '。'), at + ': ' + text);
        assert.match(text, /可以删除这个链接（只删链接本身，它指向的东西不会动）/, at);
        assert.match(text, new RegExp('把文件本身放进 ' + folder + ' 文件夹'), at);
        assert.equal(await row.locator('button', { hasText: /停用|启用/ }).count(), 0, at);
        assert.equal(await reached(row.locator('button', { hasText: '删除链接' })), true, 'the delete of ' + file + ' is covered at ' + at);
      }
      assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= innerWidth), true, 'the page scrolls sideways at ' + at);

      const row = page.locator('tr[data-role=mod-link]', { hasText: gone });
      await row.locator('button', { hasText: '删除链接' }).click();
      const dlg = page.locator('.dlg', { hasText: '删除链接「' + gone + '」？' });
      await dlg.waitFor();
      assert.match(await dlg.innerText(), new RegExp('只删除这个链接本身，它指向的 ' + path.join(outside, gone).replace(/[.]/g, '\\.') + ' 不会动'), at);
      assert.doesNotMatch(await dlg.innerText(), /回收文件夹/, at);
      await dlg.locator('[data-role=ok]').click();
      await page.locator('.toast', { hasText: '已删除链接 ' + gone }).waitFor({ timeout: 10000 });
      await row.waitFor({ state: 'detached', timeout: 10000 });
      assert.equal(fs.lstatSync(path.join(dirs[name], gone), { throwIfNoEntry: false }), undefined, at);
      assert.deepEqual(page.errors, [], at);
      await page.close();
    }
    // What the links led to is as it was, and the server's own jar stays.
    assert.equal(fs.readFileSync(path.join(outside, 'evil.jar'), 'utf8'), 'their jar');
    assert.equal(fs.readFileSync(path.join(outside, 'linked-folder', 'in.jar'), 'utf8'), 'their folder');
    assert.deepEqual(fs.readdirSync(dirs[name]), ['ours.jar']);
  }
});
