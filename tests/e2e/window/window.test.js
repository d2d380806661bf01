// The built program with its window under Xvfb and openbox: how the window shows, its close rules
// with a real (fake) server running, the tray menu, -minimized, interrupts, the browser fallback
// and the desktop entry. Screenshots of the window are kept in <build>/window-shots/.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { ROOT, binDir, binary, startProgram, prepareServer, freePort, until, tempDir } = require('../real/lib.js');
const { startDesktop, shotFacts } = require('./xenv.js');

const SHOTS = path.join(binDir(), 'window-shots');
fs.mkdirSync(SHOTS, { recursive: true });

async function launch(desk, opts) {
  opts = opts || {};
  const t0 = Date.now();
  const prog = await startProgram({ args: ['-port', '0'].concat(opts.args || []), env: Object.assign({}, desk.env, opts.env || {}), prepare: opts.prepare });
  prog.t0 = t0;
  prog.exited = new Promise((r) => {
    if (prog.child.exitCode !== null) r(prog.child.exitCode);
    else prog.child.once('exit', (c) => r(c));
  });
  return prog;
}

async function waitStatus(prog, name, status) {
  await until(async () => {
    const l = await prog.api('/api/instances');
    const row = (l.json && l.json.data || []).find((x) => x.name === name);
    return row && row.status === status;
  }, 90000, name + ' ' + status);
}

function serverLog(prog, name) {
  try { return fs.readFileSync(path.join(prog.dataDir, 'servers', name, 'logs', 'latest.log'), 'utf8'); } catch (e) { return ''; }
}

// Screenshots until the window's area shows more than black (just mapped, not yet drawn).
async function drawnShot(desk, win, keep) {
  let facts;
  await until(() => {
    desk.shot(win, keep);
    facts = shotFacts(keep);
    return facts.all.colours > 1;
  }, 30000, 'the window to be drawn');
  return facts;
}

function differing(a, b) {
  try {
    return +execFileSync('compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (e) {
    return +String(e.stderr).trim().split(/\s/)[0]; // compare exits 1 when the images differ
  }
}

function meanLevel(file) {
  return +execFileSync('convert', [file, '-colorspace', 'Gray', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
}

test('the page shows in a frameless, centred window only once painted (light and dark)', { timeout: 240000 }, async (t) => {
  for (const theme of ['light', 'dark']) {
    const desk = await startDesktop({ gtk: theme === 'dark' ? { 'gtk-application-prefer-dark-theme': 1 } : {} });
    t.after(() => desk.stop());
    const prog = await launch(desk);
    t.after(() => prog.stop());
    const win = await until(() => desk.windows()[0], 60000, 'the window');
    const shot = path.join(SHOTS, theme + '.png');
    const facts = await drawnShot(desk, win, shot);
    t.diagnostic(theme + ': exec to a drawn window ' + (Date.now() - prog.t0) + ' ms; screenshot ' + shot);
    assert.deepEqual([win.w, win.h, win.x, win.y], [1280, 850, 320, 115]);
    assert.match(desk.prop(win.id, '_NET_FRAME_EXTENTS'), /= 0, 0, 0, 0|not found/, 'no frame around the window');
    // What shows first is the painted page (many colours), with no white border.
    assert.ok(facts.all.colours > 30, 'a painted page, not a plain background: ' + JSON.stringify(facts));
    for (const edge of ['top', 'bottom', 'left', 'right']) assert.ok(facts[edge].white < 0.5, edge + ' edge white: ' + JSON.stringify(facts));
    if (theme === 'dark') assert.ok(meanLevel(shot) < 0.35, 'a dark window');
    else assert.ok(meanLevel(shot) > 0.6, 'a light window');
    const item = await desk.trayItem(prog);
    assert.equal(item.title, 'Quarvane · MC 一键开服');
    assert.ok(fs.existsSync(path.join(item.themePath, item.icon + '.png')), 'the tray icon file');
    // Nothing running: closing quits.
    desk.x('wmctrl', ['-i', '-c', win.id]);
    assert.equal(await prog.exited, 0);
    assert.equal(desk.events.filter((e) => e.event === 'notify').length, 0);
  }
});

test('closing with a server running: to the tray with one hint, then the page is asked, then a late second close quits', { timeout: 240000 }, async (t) => {
  const desk = await startDesktop({});
  t.after(() => desk.stop());
  const port = await freePort();
  const prog = await launch(desk, { prepare: (dir) => prepareServer(dir, 'A', { port }) });
  t.after(() => prog.stop());
  const win = await until(() => desk.windows()[0], 60000, 'the window');
  await desk.trayItem(prog);
  await prog.api('/api/instances/A/start', { method: 'POST' });
  await waitStatus(prog, 'A', 'running');

  // With minimizeToTray and a tray: hidden, the hint once.
  assert.equal((await prog.api('/api/config', { method: 'PUT', body: { minimizeToTray: true } })).status, 200);
  for (let i = 0; i < 2; i++) {
    desk.x('wmctrl', ['-i', '-c', win.id]);
    await until(() => !desk.viewable(win.id), 10000, 'hidden in the tray');
    desk.send('click 打开 Quarvane');
    await until(() => desk.viewable(win.id), 10000, 'shown again from the tray menu');
  }
  // The hint goes out from a thread of its own, so a busy machine may deliver it after the window is back.
  await until(() => desk.events.some((e) => e.event === 'notify'), 10000, 'the tray hint');
  assert.deepEqual(desk.events.filter((e) => e.event === 'notify').map((e) => e.summary), ['Quarvane 还在运行'], prog.child.errText.slice(-3000));

  // Without it: the page is asked and the window stays; unanswered, a close 5 s later quits.
  assert.equal((await prog.api('/api/config', { method: 'PUT', body: { minimizeToTray: false } })).status, 200);
  await new Promise((r) => setTimeout(r, 1000));
  const before = path.join(desk.dir, 'before.png'), after = path.join(desk.dir, 'after.png');
  await drawnShot(desk, desk.windows()[0], before);
  desk.x('wmctrl', ['-i', '-c', win.id]);
  await new Promise((r) => setTimeout(r, 1500));
  assert.ok(desk.viewable(win.id), 'the window stays');
  desk.shot(desk.windows()[0], after);
  assert.ok(differing(before, after) > 10000, 'the page shows its question');
  await new Promise((r) => setTimeout(r, 3500));
  desk.x('wmctrl', ['-i', '-c', win.id]);
  assert.equal(await prog.exited, 0);
  assert.match(serverLog(prog, 'A'), /Stopping (the )?server/);
});

test('-minimized with a tray never maps; the tray menu opens the window and stops everything', { timeout: 240000 }, async (t) => {
  const desk = await startDesktop({});
  t.after(() => desk.stop());
  const port = await freePort();
  const prog = await launch(desk, { args: ['-minimized'], prepare: (dir) => prepareServer(dir, 'A', { port }) });
  t.after(() => prog.stop());
  await desk.trayItem(prog);
  await prog.api('/api/instances/A/start', { method: 'POST' });
  await waitStatus(prog, 'A', 'running');
  await new Promise((r) => setTimeout(r, 4000)); // past the reveal fallback
  assert.deepEqual(desk.anyWindow().filter((w) => w.viewable), [], 'never mapped');
  assert.deepEqual(desk.windows(), []);
  desk.send('click 打开 Quarvane');
  const win = await until(() => desk.windows()[0], 20000, 'the window from the tray');
  assert.ok(desk.viewable(win.id));
  assert.equal(desk.events.filter((e) => e.event === 'notify').length, 0, 'no hint at start');
  desk.send('click 全部停止并退出');
  assert.equal(await prog.exited, 0);
  assert.match(serverLog(prog, 'A'), /Stopping (the )?server/);
});

test('a session bus that comes up after the program still gets the tray', { timeout: 240000 }, async (t) => {
  const desk = await startDesktop({ lateBus: true });
  t.after(() => desk.stop());
  const prog = await launch(desk);
  t.after(() => prog.stop());
  await until(() => desk.windows()[0], 60000, 'the window');
  await until(() => /托盘暂时连不上桌面的会话总线/.test(prog.child.errText), 30000, 'the first try to fail');
  await desk.startBus();
  await desk.trayItem(prog);
  await until(() => /托盘连上了桌面的会话总线/.test(prog.child.errText), 10000, 'the log line');
});

test('-minimized without a tray waits iconified; an interrupt stops the server and closes the window', { timeout: 240000 }, async (t) => {
  const desk = await startDesktop({ watcher: false });
  t.after(() => desk.stop());
  const port = await freePort();
  const prog = await launch(desk, { args: ['-minimized'], prepare: (dir) => prepareServer(dir, 'A', { port }) });
  t.after(() => prog.stop());
  const win = await until(() => desk.windows()[0], 60000, 'the window');
  await until(() => desk.iconic(win.id), 10000, 'iconified');
  let active = '';
  try { active = desk.x('xdotool', ['getactivewindow']).trim(); } catch (e) { /* no active window at all */ }
  assert.notEqual(active, String(parseInt(win.id, 16)), 'not focused');
  await prog.api('/api/instances/A/start', { method: 'POST' });
  await waitStatus(prog, 'A', 'running');
  prog.child.kill('SIGINT');
  assert.equal(await prog.exited, 0);
  assert.match(serverLog(prog, 'A'), /Stopping (the )?server/);
  assert.deepEqual(desk.windows(), []);
});

test('without a display the browser gets the page; -nogui opens no window; the program needs no GTK', { timeout: 180000 }, async (t) => {
  const desk = await startDesktop({});
  t.after(() => desk.stop());
  const prog = await launch(desk, { env: { DISPLAY: '', WAYLAND_DISPLAY: '' } });
  t.after(() => prog.stop());
  await until(() => desk.opened().length > 0, 20000, 'the browser');
  assert.deepEqual(desk.opened(), [{ n: 1, arg: prog.url }]);
  assert.match(prog.child.errText, /WebKitGTK 不可用，使用默认浏览器打开界面/);
  await prog.stop();

  const nogui = await startProgram({ env: desk.env });
  t.after(() => nogui.stop());
  await new Promise((r) => setTimeout(r, 3000));
  assert.deepEqual(desk.anyWindow(), []);
  assert.equal(desk.opened().length, 1);
  const libs = execFileSync('ldd', [binary()], { encoding: 'utf8' });
  assert.doesNotMatch(libs, /gtk|webkit|gdk|ayatana|javascriptcore/i);
});

test('sizes follow the desktop scale and the screen', { timeout: 240000 }, async (t) => {
  const big = await startDesktop({ width: 3000, height: 2000 });
  t.after(() => big.stop());
  const scaled = await launch(big, { env: { GDK_SCALE: '2' } });
  t.after(() => scaled.stop());
  const w2 = await until(() => big.windows()[0], 60000, 'the window');
  assert.deepEqual([w2.w, w2.h], [2560, 1700]);
  await scaled.stop();

  const small = await startDesktop({ width: 1000, height: 600 });
  t.after(() => small.stop());
  const prog = await launch(small);
  t.after(() => prog.stop());
  const w = await until(() => small.windows()[0], 60000, 'the window');
  const hints = small.prop(w.id, 'WM_NORMAL_HINTS');
  assert.match(hints, /minimum size: 1000 by 576/);
  assert.ok(w.w <= 1000 && w.h <= 600, 'fits the screen: ' + JSON.stringify(w));
});

test('the desktop entry installs, validates and uninstalls', { timeout: 60000 }, async () => {
  const home = tempDir('entry');
  try {
    const env = Object.assign({}, process.env, { XDG_DATA_HOME: path.join(home, 'share') });
    execFileSync('bash', [path.join(ROOT, 'scripts', 'desktop-entry'), 'install', binary()], { env });
    const entry = path.join(home, 'share', 'applications', 'quarvane.desktop');
    const text = fs.readFileSync(entry, 'utf8');
    assert.match(text, new RegExp('^Exec="' + binary().replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '"$', 'm'));
    assert.match(text, /^Icon=quarvane$/m);
    assert.match(text, /^StartupWMClass=Quarvane$/m);
    execFileSync('desktop-file-validate', [entry]);
    for (const n of [16, 32, 48, 96]) assert.ok(fs.existsSync(path.join(home, 'share', 'icons', 'hicolor', n + 'x' + n, 'apps', 'quarvane.png')));
    execFileSync('bash', [path.join(ROOT, 'scripts', 'desktop-entry'), 'uninstall'], { env });
    assert.ok(!fs.existsSync(entry));
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
