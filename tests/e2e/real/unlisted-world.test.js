// A world folder its owner cannot look into (0000, or 0311: entered but not listed), against the
// built program run as an owner of the test's own (root may list anything): a backup, the
// automatic backup before a restore and a handover export say what the start says of it, with the
// start's status and the start's command, which the page shows with its copy button; run as
// written, the command lets the backup go.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startProgram, tempDir, until, prepareServer, launchBrowser, openAt, ownUser } = require('./lib.js');

const skip = process.getuid() !== 0 && 'needs root to run the program as a user of its own';

test('a world folder closed to its owner is told by backup, restore and export as the start tells it', { skip, timeout: 300000 }, async () => {
  const top = tempDir('unlisted');
  let user = null;
  let prog = null;
  let br = null;
  try {
    user = ownUser('qvu');
    const { uid, gid, name: owner } = user;
    const AS_OWNER = user.wrap;
    fs.chmodSync(top, 0o755);
    const home = path.join(top, 'home');
    const data = path.join(home, 'data');
    fs.mkdirSync(data, { recursive: true });
    fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
    const MODES = [0o000, 0o311];
    const dirs = MODES.map((mode) => {
      const dir = prepareServer(data, 'm' + mode.toString(8));
      fs.mkdirSync(path.join(dir, 'world', 'region'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'world', 'level.dat'), 'level');
      fs.writeFileSync(path.join(dir, 'world', 'region', 'r.0.0.mca'), 'region');
      fs.mkdirSync(path.join(dir, 'world', 'qz-closed'));
      fs.writeFileSync(path.join(dir, 'world', 'qz-closed', 'inside.dat'), 'inside');
      return dir;
    });
    execFileSync('chown', ['-R', uid + ':' + gid, home]);
    prog = await startProgram({ home, wrap: AS_OWNER });
    br = await launchBrowser();
    for (const [i, mode] of MODES.entries()) {
      const name = 'm' + mode.toString(8);
      const what = name + ': ';
      // A backup made while the folder was open, for the restore below.
      const kept = await prog.api('/api/instances/' + name + '/backups', { method: 'POST', body: { label: '开着' } });
      assert.equal(kept.status, 200, what + JSON.stringify(kept.json));
      fs.chmodSync(path.join(dirs[i], 'world', 'qz-closed'), mode);

      const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
      assert.equal(start.status, 403, what + JSON.stringify(start.json));
      assert.ok(start.json.error.includes(path.join(dirs[i], 'world', 'qz-closed') + ' 打不开来看（归 ' + owner), what + start.json.error);
      assert.ok(start.json.command, what + 'the start gives a command');
      // What the start says of the folder, before and after what it does not do.
      const [said, counted] = start.json.error.split('这台服务器不会启动');

      const backup = await prog.api('/api/instances/' + name + '/backups', { method: 'POST', body: { label: '关着' } });
      const restore = await prog.api('/api/instances/' + name + '/backups/restore', { method: 'POST', body: { file: kept.json.data.file || kept.json.data } });
      const exp = await prog.api('/api/instances/' + name + '/transfer/export', { method: 'POST', body: { mode: 'handover' } });
      assert.equal(exp.status, 200, what + JSON.stringify(exp.json));
      const id = exp.json.data.taskId;
      const task = await until(async () => { const t = (await prog.api('/api/tasks/' + id)).json.data; return t && t.ended && t; }, 60000, 'the export to end');
      // Every use that says otherwise than the start, at once.
      const wrong = [];
      for (const [use, status, error, command] of [['backup', backup.status, backup.json.error, backup.json.command],
        ['restore', restore.status, restore.json.error, restore.json.command],
        ['export', 403, task.error, task.errorCommand]]) {
        if (status !== 403 || !error.includes(said) || !error.includes(counted) || command !== start.json.command) {
          wrong.push([use, status, error, command]);
        }
      }
      // The export's task page shows the command whole, with its copy button.
      const page = await openAt(br.ctx, prog.url, '#/task/' + encodeURIComponent(id));
      await page.locator('[data-role="task-error"]').waitFor();
      const shown = await page.locator('#main [data-role="mend"]').evaluateAll((els) => els.map((e) => [
        e.querySelector('[data-role="command"]').innerText, e.querySelector('[data-role="copy-command"]').innerText]));
      if (JSON.stringify(shown) !== JSON.stringify([[start.json.command, '复制']])) wrong.push(['the task page', shown]);
      assert.deepEqual(page.errors, []);
      await page.close();
      assert.deepEqual(wrong, [], what + 'the start says: ' + start.json.error);
      // Mended as written by the owner, the backup goes.
      const ran = spawnSync(AS_OWNER[0], AS_OWNER.slice(1).concat(['sh', '-c', start.json.command]), { encoding: 'utf8' });
      assert.equal(ran.status, 0, start.json.command + ': ' + ran.stderr);
      const again = await prog.api('/api/instances/' + name + '/backups', { method: 'POST', body: { label: '改好' } });
      assert.equal(again.status, 200, what + JSON.stringify(again.json));
    }
  } finally {
    if (br) await br.close();
    if (prog) await prog.stop();
    if (user) await user.remove();
    fs.rmSync(top, { recursive: true, force: true });
  }
});
