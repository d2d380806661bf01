// A refusal whose sentence names a long path, through the built program in Chromium at two
// widths: the notice shows what failed, why and what to do (the path may be shortened, never the
// reason), and lies over no part of the server page's 上次没能启动 box. The data folder lies deep
// down, on a real tmpfs of few inodes mounted in a mount namespace of the program's own (gone
// with it), filled until it takes no more files.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, settled, coveredPoints, prepareServer, freePort, tempDir } = require('./lib.js');

const asRoot = { skip: process.getuid() !== 0 && 'mounting a disk of the test\'s own needs root', timeout: 240000 };

// The words of the reason and of what to do, as the program says them for a disk out of inodes.
const REASON = '磁盘上能放的文件数已经用完了（inode 用完了）';
const TODO = '删掉一些用不着的文件';

test('a backup and a restore refused for a disk out of inodes say why and what to do, whatever the path, at both widths', asRoot, async () => {
  const port = await freePort();
  const top = tempDir('deep');
  const home = path.join(top, ...Array(4).fill('一个名字很长的文件夹-quarvane-data-folder'));
  fs.mkdirSync(home, { recursive: true });
  const wrap = ['unshare', '-m', 'sh', '-c',
    'cp -a "$0" "$0.src" && mount -t tmpfs -o size=512m,nr_inodes=600 tmpfs "$0" && cp -a "$0.src/." "$0" && rm -rf "$0.src" && exec "$@"', ''];
  let prog = null, br = null;
  try {
    prog = await startProgram({
      home,
      wrap,
      prepare: (dir) => {
        wrap[5] = dir;
        fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
        const srv = prepareServer(dir, 'A', { port });
        fs.mkdirSync(path.join(srv, 'world'));
        fs.writeFileSync(path.join(srv, 'world', 'level.dat'), 'a world');
      }
    });
    // One backup to restore, made while the disk still takes files.
    const made = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: 'before' } });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const disk = path.join('/proc', String(prog.child.pid), 'root', prog.dataDir);
    fs.mkdirSync(path.join(disk, 'filler'));
    for (let i = 0; ; i++) {
      try {
        fs.writeFileSync(path.join(disk, 'filler', String(i)), '');
      } catch (e) {
        assert.equal(e.code, 'ENOSPC', e.message);
        break;
      }
    }
    // The sentence is long: the path alone is more than a notice's room.
    const backup = await prog.api('/api/instances/A/backups', { method: 'POST', body: { label: 'x' } });
    assert.equal(backup.status, 507, JSON.stringify(backup.json));
    assert.ok(backup.json.error.includes(prog.dataDir) && backup.json.error.includes(REASON) && backup.json.error.includes(TODO), backup.json.error);
    assert.ok(Array.from(backup.json.error).length > 300, backup.json.error);
    // A start refused too: the server page shows its 上次没能启动 box.
    assert.equal((await prog.api('/api/instances/A/start', { method: 'POST' })).status, 507);

    br = await launchBrowser();
    for (const viewport of [{ width: 1280, height: 800 }, { width: 420, height: 860 }]) {
      const page = await openAt(br.ctx, prog.url, '#/inst/A/world/backups', viewport);
      const box = page.locator('#main .pnotice.err', { hasText: '上次没能启动' });
      await box.waitFor({ timeout: 30000 });
      const boxText = await box.innerText();
      for (const w of [REASON, TODO]) assert.ok(boxText.includes(w), viewport.width + ' px, the box says ' + w + ': ' + boxText);
      const row = page.locator('tr', { hasText: 'before' });
      await row.waitFor({ timeout: 30000 });

      for (const [what, act, conclusion, words] of [
        ['backup', () => page.locator('#bk-create').click(), '无法备份', ['压缩备份失败']],
        ['restore', async () => {
          await row.locator('button[data-bk="restore"]').click();
          await page.locator('.dlg', { hasText: '还原这份备份？' }).locator('[data-role=ok]').click();
        }, '无法还原备份', ['还原前自动备份失败']]
      ]) {
        const at = viewport.width + ' px, ' + what;
        await act();
        const notice = page.locator('#toasts .toast.err', { hasText: conclusion });
        await notice.waitFor({ timeout: 60000 });
        await settled(page);
        // What a person reads in it: the text drawn, none of it clipped.
        const text = notice.locator('.t-text');
        const shown = await text.innerText();
        for (const w of words.concat(['写不了', '.zip', REASON, TODO])) assert.ok(shown.includes(w), at + ': the notice says ' + w + ': ' + shown);
        assert.ok(await text.evaluate((el) => el.scrollHeight <= el.clientHeight + 1 && el.scrollWidth <= el.clientWidth + 1), at + ': clipped');
        const t = await notice.boundingBox();
        assert.ok(t.y >= 0 && t.y + t.height <= viewport.height, at + ': the notice lies outside the window ' + JSON.stringify(t));
        assert.deepEqual(await coveredPoints(box), [], at + ': the 上次没能启动 box is covered');
        await notice.locator('.t-close').click();
        await notice.waitFor({ state: 'detached' });
      }
      assert.deepEqual(page.errors, []);
      await page.close();
    }
  } finally {
    if (br) await br.close();
    if (prog) await prog.stop();
    fs.rmSync(top, { recursive: true, force: true });
  }
});
