// A second start on a data folder in use, under Xvfb with a tray: the running program's window
// comes out of the tray, and without a display its page opens in the browser again; the second
// start ends with 0 in both cases.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { binary, startProgram, until } = require('../real/lib.js');
const { startDesktop } = require('./xenv.js');

function startAgain(prog, env, args) {
  return new Promise((resolve) => {
    const child = spawn(binary(), ['-port', '0'].concat(args || []), {
      env: Object.assign({}, process.env, {
        QUARVANE_DATA_DIR: prog.dataDir, HOME: prog.home, XDG_DATA_HOME: path.join(prog.home, 'share'),
        ASAN_OPTIONS: 'detect_leaks=0', QUARVANE_UPDATE_API: 'http://127.0.0.1:9'
      }, env),
      stdio: ['ignore', 'pipe', 'pipe']
    });
    let out = '', err = '';
    child.stdout.on('data', (b) => { out += b; });
    child.stderr.on('data', (b) => { err += b; });
    const kill = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', (code) => { clearTimeout(kill); resolve({ code, out, err }); });
  });
}

test('a second start brings the running window out of the tray and ends; one meant to stay hidden does not', { timeout: 240000 }, async (t) => {
  const desk = await startDesktop({});
  t.after(() => desk.stop());
  const prog = await startProgram({ args: ['-port', '0', '-minimized'], env: desk.env });
  t.after(() => prog.stop());
  await desk.trayItem(prog);
  assert.deepEqual(desk.windows(), [], 'in the tray');

  // From the start of the second program to the window up: how long a handover that shows the
  // window takes on this machine now.
  const asked = Date.now();
  const second = await startAgain(prog, desk.env);
  assert.equal(second.code, 0, second.out + second.err);
  assert.ok(second.out.includes('Quarvane 已在运行: ' + prog.url), second.out);
  const win = await until(() => desk.windows()[0], 60000, 'the window shown by the second start');
  const showing = Date.now() - asked;
  assert.ok(desk.viewable(win.id));
  assert.equal(desk.windows().length, 1, 'one window: the second start made none');

  // Back into the tray, as its close button does with the setting on.
  assert.equal((await prog.api('/api/config', { method: 'PUT', body: { minimizeToTray: true } })).status, 200);
  desk.x('wmctrl', ['-i', '-c', win.id]);
  await until(() => !desk.viewable(win.id), 20000, 'hidden in the tray');

  // A start meant to stay in the tray (the one at login) hands over without showing anything: the
  // window it would bring up is watched for twice as long as the showing start took (at least 2 s).
  const quietAsked = Date.now();
  const quiet = await startAgain(prog, desk.env, ['-minimized']);
  assert.equal(quiet.code, 0, quiet.out + quiet.err);
  assert.ok(quiet.out.includes('Quarvane 已在运行: ' + prog.url), quiet.out);
  const bound = Math.max(2000, 2 * showing);
  await until(() => desk.viewable(win.id) || Date.now() - quietAsked > bound, bound + 20000, 'the watch to end');
  assert.equal(desk.viewable(win.id), false, 'shown by a hidden start within ' + bound + ' ms (a showing start took ' + showing + ' ms)');
  assert.equal((await prog.api('/api/app')).status, 200);
});

test('without a display a second start opens the running page in the browser again', { timeout: 180000 }, async (t) => {
  const desk = await startDesktop({});
  t.after(() => desk.stop());
  const env = Object.assign({}, desk.env, { DISPLAY: '', WAYLAND_DISPLAY: '' });
  const prog = await startProgram({ args: ['-port', '0'], env });
  t.after(() => prog.stop());
  await until(() => desk.opened().length > 0, 20000, 'the browser');

  const second = await startAgain(prog, env);
  assert.equal(second.code, 0, second.out + second.err);
  await until(() => desk.opened().length === 2, 20000, 'the browser again');
  assert.deepEqual(desk.opened(), [{ n: 1, arg: prog.url }, { n: 1, arg: prog.url }]);
});
