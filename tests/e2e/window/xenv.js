// A desktop of its own for the window tests: Xvfb with openbox, a private session bus with the
// fake tray watcher and notification service (fakebus.py), an xdg-open stub first on PATH and
// GTK settings of the test's choosing. Helpers read the program's window through the X tools.
'use strict';
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempDir, until } = require('../real/lib.js');

function lineReader(stream, onLine) {
  let buf = '';
  stream.setEncoding('utf8'); // a character split across chunks stays whole
  stream.on('data', (b) => {
    buf += b;
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) { onLine(buf.slice(0, nl)); buf = buf.slice(nl + 1); }
  });
}

function killAll(children) {
  for (const c of children.reverse()) {
    if (c.exitCode === null && c.signalCode === null) { try { c.kill('SIGTERM'); } catch (e) { /* gone */ } }
  }
}

// opts: {width, height, watcher (default true), lateBus, gtk: {key: value} for settings.ini}
async function startDesktop(opts) {
  opts = opts || {};
  const dir = tempDir('desk');
  const children = [];
  const desk = { dir, children, events: [] };
  try {
    // An X server of its own with openbox on it. X servers that start at once may race for one
    // display number, and the loser's tidying up can take the winner's lock and socket file
    // away: openbox then cannot open the display. Such a start is tried again on another
    // display, the first server kept until the end so that its number is not handed out again.
    let display = null;
    for (let tries = 1; !display; tries++) {
      const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', (opts.width || 1920) + 'x' + (opts.height || 1080) + 'x24', '-nolisten', 'tcp'],
        { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
      children.push(xvfb);
      const d = await new Promise((resolve, reject) => {
        let out = '';
        const timer = setTimeout(() => reject(new Error('Xvfb gave no display')), 20000);
        xvfb.stdio[3].on('data', (b) => { out += b.toString(); if (out.includes('\n')) { clearTimeout(timer); resolve(':' + out.trim()); } });
        xvfb.on('exit', (c) => { clearTimeout(timer); reject(new Error('Xvfb ended ' + c)); });
      });
      const env = Object.assign({}, process.env, { DISPLAY: d });
      const wm = spawn('openbox', ['--sm-disable'], { env, stdio: ['ignore', 'ignore', 'pipe'] });
      children.push(wm);
      let said = '';
      wm.stderr.on('data', (b) => { said += b; });
      await until(() => {
        if (wm.exitCode !== null) return true;
        try { execFileSync('wmctrl', ['-m'], { env, stdio: 'ignore' }); return true; } catch (e) { return false; }
      }, 20000, 'openbox');
      if (wm.exitCode === null) { display = d; break; }
      if (tries === 3) throw new Error('openbox could not start on ' + d + ': ' + said.trim());
    }
    desk.display = display;
    const xenv = Object.assign({}, process.env, { DISPLAY: display });

    // The session bus with the fake services; with `lateBus` it comes up only when the test
    // calls desk.startBus(), at an address the program is given from the start.
    const late = path.join(dir, 'bus');
    desk.startBus = async () => {
      const bus = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'].concat(opts.lateBus ? ['--address=unix:path=' + late] : []),
        { stdio: ['ignore', 'pipe', 'ignore'] });
      children.push(bus);
      const address = await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no bus address')), 20000);
        lineReader(bus.stdout, (l) => { if (l.includes('=')) { clearTimeout(timer); resolve(l.trim()); } });
      });
      const benv = Object.assign({}, xenv, { DBUS_SESSION_BUS_ADDRESS: address });
      const fake = spawn('/usr/bin/python3', [path.join(__dirname, 'fakebus.py')].concat(opts.watcher === false ? ['--no-watcher'] : []),
        { env: benv, stdio: ['pipe', 'pipe', 'inherit'] });
      children.push(fake);
      desk.fake = fake;
      lineReader(fake.stdout, (l) => { try { desk.events.push(JSON.parse(l)); } catch (e) { /* not ours */ } });
      await until(() => desk.events.some((e) => e.event === 'ready'), 20000, 'the fake bus services');
      return address;
    };
    const address = opts.lateBus ? 'unix:path=' + late : await desk.startBus();

    // The opener stub records how often and with what it was called: "<argument count>\t<first>".
    const bin = path.join(dir, 'bin');
    fs.mkdirSync(bin);
    desk.calls = path.join(dir, 'opened');
    // Addresses with "fail" in them make it exit 3.
    fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\n{ printf \'%s\\t\' "$#"; printf \'%s\\n\' "$1"; } >> "' + desk.calls + '"\n' +
      'case "$1" in *fail*) exit 3 ;; esac\nexit 0\n', { mode: 0o755 });
    const cfg = path.join(dir, 'config');
    fs.mkdirSync(path.join(cfg, 'gtk-3.0'), { recursive: true });
    // No animations: the page then skips its splash, so what the window shows first is the page.
    const gtk = Object.assign({ 'gtk-enable-animations': 0, 'gtk-double-click-time': 333 }, opts.gtk || {});
    fs.writeFileSync(path.join(cfg, 'gtk-3.0', 'settings.ini'), '[Settings]\n' + Object.entries(gtk).map(([k, v]) => k + '=' + v).join('\n') + '\n');
    desk.env = {
      DISPLAY: display, DBUS_SESSION_BUS_ADDRESS: address, PATH: bin + ':' + process.env.PATH,
      XDG_CONFIG_HOME: cfg, NO_AT_BRIDGE: '1', GDK_BACKEND: 'x11', WAYLAND_DISPLAY: ''
    };
    desk.xenv = Object.assign({}, process.env, desk.env);
  } catch (e) {
    killAll(children);
    throw e;
  }
  desk.stop = () => { killAll(children); fs.rmSync(dir, { recursive: true, force: true }); };
  desk.opened = () => { try { return fs.readFileSync(desk.calls, 'utf8').split('\n').filter(Boolean).map((l) => { const [n, a] = l.split('\t'); return { n: +n, arg: a }; }); } catch (e) { return []; } };
  desk.send = (cmd) => desk.fake.stdin.write(cmd + '\n');
  desk.waitEvent = (pred, ms, what) => until(() => desk.events.find(pred), ms || 20000, what || 'a bus event');
  // The program's tray item as the fake watcher saw it register. When it never comes, what the
  // bus saw, the program's windows (made right after the tray is asked for) and its last log
  // lines (of `prog`, a started program) say how far it got.
  desk.trayItem = async (prog) => {
    try {
      return await desk.waitEvent((e) => e.event === 'item', 90000, 'the tray item');
    } catch (e) {
      e.message += '; the bus saw ' + JSON.stringify(desk.events) + '; its windows: ' + JSON.stringify(desk.anyWindow()) + (prog ? '; the program\'s last words: ' + prog.child.errText.slice(-3000) : '');
      throw e;
    }
  };
  desk.x = (cmd, args) => execFileSync(cmd, args, { env: desk.xenv, encoding: 'utf8' });
  // The program's top-level windows that the window manager knows: [{id, x, y, w, h, title}].
  desk.windows = () => desk.x('wmctrl', ['-lGx']).split('\n').filter((l) => / quarvane\.Quarvane /.test(l)).map((l) => {
    const f = l.trim().split(/\s+/);
    return { id: f[0], x: +f[2], y: +f[3], w: +f[4], h: +f[5], title: f.slice(8).join(' ') };
  });
  // Every X window of the program's class, managed or not, with its map state.
  desk.anyWindow = () => {
    let ids = [];
    try { ids = desk.x('xdotool', ['search', '--classname', '^quarvane$']).split('\n').filter(Boolean); } catch (e) { return []; }
    return ids.map((id) => {
      const info = desk.x('xwininfo', ['-id', id]);
      return { id, viewable: /Map State: IsViewable/.test(info), x: +/Absolute upper-left X:\s+(-?\d+)/.exec(info)[1], y: +/Absolute upper-left Y:\s+(-?\d+)/.exec(info)[1] };
    });
  };
  desk.prop = (id, name) => { try { return desk.x('xprop', ['-id', id, name]); } catch (e) { return ''; } };
  desk.iconic = (id) => /window state: Iconic/.test(desk.prop(id, 'WM_STATE'));
  desk.viewable = (id) => /Map State: IsViewable/.test(desk.x('xwininfo', ['-id', id]));
  // A screenshot of the window's area into `keep` (or a scratch file); returns the file.
  desk.shot = (win, keep) => {
    const file = keep || path.join(dir, 'shot.png');
    desk.x('import', ['-window', 'root', '-crop', win.w + 'x' + win.h + '+' + win.x + '+' + win.y, '+repage', file]);
    return file;
  };
  return desk;
}

// Colours of an image's edge strips and of the whole, read with ImageMagick: for each of top,
// bottom, left, right and all, the fraction of pure white pixels and the number of colours.
function shotFacts(file) {
  const facts = {};
  const size = execFileSync('identify', ['-format', '%w %h', file], { encoding: 'utf8' }).split(' ').map(Number);
  const [w, h] = size;
  const regions = { top: w + 'x2+0+0', bottom: w + 'x2+0+' + (h - 2), left: '2x' + h + '+0+0', right: '2x' + h + '+' + (w - 2) + '+0', all: w + 'x' + h + '+0+0' };
  for (const [name, crop] of Object.entries(regions)) {
    const hist = execFileSync('convert', [file, '-crop', crop, '+repage', '-format', '%c', 'histogram:info:-'], { encoding: 'utf8', maxBuffer: 64 << 20 });
    let total = 0, white = 0, colours = 0;
    for (const line of hist.split('\n')) {
      const m = /^\s*(\d+):.*#([0-9A-F]{6})/i.exec(line);
      if (!m) continue;
      total += +m[1]; colours++;
      if (m[2].toUpperCase() === 'FFFFFF') white += +m[1];
    }
    facts[name] = { white: total ? white / total : 0, colours };
  }
  facts.w = w; facts.h = h;
  return facts;
}

module.exports = { startDesktop, shotFacts };
