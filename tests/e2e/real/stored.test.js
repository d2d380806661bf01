// Stored data against the built program, start after start: a config.json set aside is told at
// every start until the person closes the notice; start-up cleaning takes only the temporary
// names the program gives, never a file of the user's that looks like one; a damaged Java list
// keeps the Javas it still names (a hand-added one too) and is set aside and said; a key store or
// sealing key that cannot be read is named in the log.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, tempDir, until } = require('./lib.js');

function asides(dir, name) { return fs.readdirSync(dir).filter((n) => n.startsWith(name + '.broken-')).sort(); }
// Runs body(start, home) on a home folder of its own; each start(opts) stops the program that
// runs and starts it again on that folder. What runs at the end is stopped, the folder removed.
async function onOneHome(body) {
  const home = tempDir('home');
  let prog;
  const start = async (opts) => {
    if (prog) await prog.stop();
    prog = await startProgram(Object.assign({ home }, opts));
    return prog;
  };
  try {
    await body(start, home);
  } finally {
    if (prog) await prog.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}
async function configAside(prog) {
  const r = await prog.api('/api/app');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data.configAside;
}

test('a config.json set aside is told start after start until the person closes the notice', () => onOneHome(async (start) => {
  const damaged = '{\n  "source": "mirror",\n  "listenLan": true,\n  "instanceDirs": ["/srv/adop';
  let prog = await start({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), damaged) });
  const kept = asides(prog.dataDir, 'config.json');
  assert.equal(kept.length, 1, fs.readdirSync(prog.dataDir).join(' '));
  assert.equal((await configAside(prog)).file, kept[0]);
  // Killed right after the start that moved it, then stopped after a save of the page's own (as
  // the first-run guide makes): each next start tells it again and keeps what was saved.
  for (const how of ['SIGKILL', 'SIGTERM']) {
    if (how === 'SIGKILL') prog.child.kill('SIGKILL');
    prog = await start();
    const aside = await configAside(prog);
    assert.ok(aside && aside.file === kept[0] && aside.message.includes(kept[0]), how + ': ' + JSON.stringify(aside));
    await until(() => prog.child.errText.includes(kept[0]), 10000, 'the log line after ' + how);
    if (how === 'SIGKILL') {
      const put = await prog.api('/api/config', { method: 'PUT', body: { onboarded: true, tosAccepted: true, backupKeep: 7 } });
      assert.equal(put.status, 200, JSON.stringify(put.json));
    } else {
      assert.equal((await prog.api('/api/app')).json.data.config.backupKeep, 7);
    }
  }
  // The person closes it on the page: the program stops telling it, the kept file stays.
  const br = await launchBrowser();
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    const notice = page.locator('.config-aside');
    await notice.waitFor({ timeout: 20000 });
    await notice.getByRole('button', { name: '关闭' }).click();
    await until(async () => !(await configAside(prog)), 10000, 'the close reaching the program');
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
  }
  prog = await start();
  assert.equal(await configAside(prog), undefined);
  assert.equal(fs.readFileSync(path.join(prog.dataDir, kept[0]), 'utf8'), damaged);
  assert.equal((await prog.api('/api/app')).json.data.config.backupKeep, 7);
}));
