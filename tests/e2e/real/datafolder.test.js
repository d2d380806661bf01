// The data folder against the built program: a config.json that cannot be read is kept whole
// beside a fresh start on defaults (and said so in the log, the API and the page), a second start
// on a folder in use hands over to the running program (also with its socket crowded by idle and
// garbage connections), a lock left by a killed program never blocks the next start, and a taken
// page port is named in the log.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, newPage, binary, tempDir, until } = require('./lib.js');

// What a user's settings look like after some use: every one of these is lost with the file.
const FULL = JSON.stringify({
  source: 'mirror', webhookUrl: 'http://127.0.0.1:9/hook', listenLan: true,
  accessPasswordHash: '$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234', backupKeep: 11,
  onboarded: true, tosAccepted: true, instanceDirs: ['/srv/adopted'], chromeColor: '#123456'
}, null, 2);

function deep(n) { return '{"source":"auto","x":' + '['.repeat(n) + ']'.repeat(n) + '}'; }

// Each kind lays the damage into the data folder and returns how to tell that the kept copy is
// exactly what was there.
const KINDS = [
  { name: 'garbage', make: (f) => fs.writeFileSync(f, 'not json {') },
  { name: 'truncated', make: (f) => fs.writeFileSync(f, FULL.slice(0, 120)) },
  { name: 'empty', make: (f) => fs.writeFileSync(f, '') },
  { name: 'nested 65 deep', make: (f) => fs.writeFileSync(f, deep(65)) },
  { name: 'a wrong type', make: (f) => fs.writeFileSync(f, FULL.replace('"backupKeep": 11', '"backupKeep": "11"')) },
  { name: 'a folder', make: (f) => { fs.mkdirSync(f); fs.writeFileSync(path.join(f, 'inside.txt'), 'kept'); } },
  { name: 'a pipe', make: (f) => execFileSync('mkfifo', [f]) },
  { name: 'a link to a settings file elsewhere', make: (f, home) => { const t = path.join(home, 'elsewhere.json'); fs.writeFileSync(t, FULL); fs.symlinkSync(t, f); } },
  { name: 'a dangling link', make: (f, home) => fs.symlinkSync(path.join(home, 'missing.json'), f) }
];

// The entry as it lies on disk, without following a link: what "kept whole" compares.
function snapshot(p) {
  const st = fs.lstatSync(p);
  if (st.isSymbolicLink()) return 'link:' + fs.readlinkSync(p);
  if (st.isDirectory()) return 'dir:' + fs.readdirSync(p).map((n) => n + '=' + fs.readFileSync(path.join(p, n), 'utf8')).join(',');
  if (st.isFIFO()) return 'fifo';
  return 'file:' + fs.readFileSync(p).toString('base64');
}
function asides(dataDir) { return fs.readdirSync(dataDir).filter((n) => n.startsWith('config.json.broken-')); }

test('a config.json that cannot be read is kept whole, the program starts on defaults and says so', async (t) => {
  for (const kind of KINDS) {
    await t.test(kind.name, async () => {
      let before;
      const prog = await startProgram({
        prepare: (dir) => {
          const f = path.join(dir, 'config.json');
          kind.make(f, path.dirname(dir));
          before = snapshot(f);
        }
      });
      try {
        const kept = asides(prog.dataDir);
        assert.equal(kept.length, 1, 'one kept copy: ' + fs.readdirSync(prog.dataDir).join(' '));
        assert.equal(snapshot(path.join(prog.dataDir, kept[0])), before, 'kept byte for byte');
        assert.equal(fs.existsSync(path.join(prog.dataDir, 'config.json')), false);

        const app = await prog.api('/api/app');
        assert.equal(app.status, 200);
        const cfg = app.json.data.config;
        assert.equal(cfg.source, 'auto');
        assert.equal(cfg.backupKeep, undefined);
        assert.equal(cfg.instanceDirs, undefined);
        const aside = app.json.data.configAside;
        assert.ok(aside, 'the API names the damage');
        assert.equal(aside.file, kept[0]);
        assert.ok(aside.message.includes(kept[0]) && /局域网访问/.test(aside.message) && /接管的服务器/.test(aside.message), aside.message);
        await until(() => prog.child.errText.includes(kept[0]), 5000, 'the log line');

        // The first save writes a fresh file and leaves the kept copy as it was.
        const put = await prog.api('/api/config', { method: 'PUT', body: { backupKeep: 7 } });
        assert.equal(put.status, 200, JSON.stringify(put.json));
        assert.equal(JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8')).backupKeep, 7);
        assert.deepEqual(asides(prog.dataDir), kept);
        assert.equal(snapshot(path.join(prog.dataDir, kept[0])), before);
        if (kind.name.startsWith('a link to')) assert.equal(fs.readFileSync(path.join(prog.home, 'elsewhere.json'), 'utf8'), FULL);
      } finally {
        await prog.stop();
      }
    });
  }
});

// The program's other own documents × a pipe or a link at their name. A pipe used to hold the
// start (or the stop) for good; a link must never be followed out of the data folder, so what the
// outside file says never shows. Each reader handles the entry as it handles a damaged document:
// set aside whole, or refused with a sentence and left where it is.
const OWN = [
  { file: 'secrets.json', outside: JSON.stringify({ 'cf.key': 'outside-plain-key' }), setAside: false,
    check: async (prog) => {
      const app = (await prog.api('/api/app')).json.data;
      assert.equal(app.cfKeySet, false, 'the key in the outside file is not taken');
      assert.equal(app.cfKeyBroken, true, 'the store is named unreadable');
    } },
  { file: 'data/ai/settings.json', outside: JSON.stringify({ quota: { assistant: 4321 } }), setAside: true,
    check: async (prog, kept) => {
      const r = await prog.api('/api/ai/settings');
      assert.equal(r.status, 200, JSON.stringify(r.json));
      assert.notEqual((r.json.data.quota || {}).assistant, 4321, 'the outside quota is not taken');
      assert.ok(r.json.data.settingsAside && r.json.data.settingsAside.includes(kept), JSON.stringify(r.json.data.settingsAside));
    } },
  { file: 'tunnels.json', setAside: false,
    outside: JSON.stringify({ seq: 1, tunnels: [{ id: 'tun1', name: 'outside', provider: 'custom', type: 'tcp', localPort: 25565, remotePort: 30000, purpose: 'game' }] }),
    check: async (prog, kept, kind) => {
      const r = await prog.api('/api/tunnels');
      assert.notEqual(r.status, 200, JSON.stringify(r.json));
      assert.match(r.json.error, /tunnels\.json/);
      assert.match(r.json.error, kind === 'a pipe' ? /不是普通文件/ : /链接/);
      assert.doesNotMatch(JSON.stringify(r.json), /outside/);
    } },
  { file: 'cache/javas.json', outside: JSON.stringify([{ path: '/outside/bin/java', major: 99 }]), setAside: true,
    check: async (prog) => {
      const r = await prog.api('/api/javas');
      assert.equal(r.status, 200, JSON.stringify(r.json));
      assert.doesNotMatch(JSON.stringify(r.json.data), /outside/);
    } }
];
const OWN_KINDS = [
  { name: 'a pipe', make: (f) => execFileSync('mkfifo', [f]) },
  { name: 'a link out of the data folder', make: (f, outside) => fs.symlinkSync(outside, f) }
];

// How long a start (to its start line) and a stop (SIGTERM to the exit) of the program take on
// this machine now, on a data folder with nothing wrong in it.
async function pace() {
  const began = Date.now();
  const prog = await startProgram();
  const start = Date.now() - began;
  const stopBegan = Date.now();
  assert.equal(await prog.stop(), 0);
  return { start, stop: Date.now() - stopBegan };
}

test('a pipe or a link at one of the program\'s own documents never holds the start or the stop, nor is followed', async (t) => {
  // A held start or stop was held for good (the start line's own wait gives up after a minute,
  // a stop is cut with SIGKILL after 30 s); a busy machine slows a start without the fault alike
  // (a stop that took 5 s on a clean folder once took 22 s here), so each is held to four times
  // that start's or stop's time, and never less than 25 s.
  const clean = await pace();
  const bound = { start: Math.max(25000, 4 * clean.start), stop: Math.max(25000, 4 * clean.stop) };
  const took = (what, ms, usual) => what + ' in ' + ms + ' ms (without the fault in ' + usual + ' ms)';
  for (const row of OWN) {
    for (const kind of OWN_KINDS) {
      await t.test(row.file + ' is ' + kind.name, async () => {
        let before, outside;
        const began = Date.now();
        const prog = await startProgram({
          prepare: (dir) => {
            const f = path.join(dir, row.file);
            fs.mkdirSync(path.dirname(f), { recursive: true });
            outside = path.join(path.dirname(dir), 'outside-' + path.basename(row.file));
            fs.writeFileSync(outside, row.outside);
            kind.make(f, outside);
            before = snapshot(f);
          }
        });
        let stopped = false;
        try {
          assert.equal((await prog.api('/api/app')).status, 200);
          assert.ok(Date.now() - began < bound.start, took('started', Date.now() - began, clean.start));
          const f = path.join(prog.dataDir, row.file);
          const dir = path.dirname(f);
          const asideOf = () => fs.readdirSync(dir).filter((n) => n.startsWith(path.basename(row.file) + '.broken-'));
          await row.check(prog, asideOf()[0] || '', kind.name);
          if (row.setAside) {
            const kept = asideOf();
            assert.equal(kept.length, 1, fs.readdirSync(dir).join(' '));
            assert.equal(snapshot(path.join(dir, kept[0])), before, 'kept as it was');
          } else {
            assert.equal(snapshot(f), before, 'left where it is');
          }
          assert.equal(fs.readFileSync(outside, 'utf8'), row.outside, 'the outside file is untouched');
          const stopBegan = Date.now();
          const code = await prog.stop();
          stopped = true;
          assert.ok(Date.now() - stopBegan < bound.stop, took('stopped', Date.now() - stopBegan, clean.stop));
          assert.equal(code, 0, 'ended by itself on SIGTERM');
        } finally {
          if (!stopped) await prog.stop();
        }
      });
    }
  }
});

test('a config.json that cannot be moved aside is never written over', async () => {
  // The data folder read-only for the program alone, in a mount namespace of its own.
  const wrap = ['unshare', '-m', 'sh', '-c', 'mount --make-rprivate / && mount --bind "$QUARVANE_DATA_DIR" "$QUARVANE_DATA_DIR" && ' +
    'mount -o remount,ro,bind "$QUARVANE_DATA_DIR" && exec "$0" "$@"'];
  const prog = await startProgram({
    wrap,
    prepare: (dir) => {
      for (const d of ['servers', 'backups', 'cache', 'runtimes']) fs.mkdirSync(path.join(dir, d));
      fs.writeFileSync(path.join(dir, 'config.json'), FULL.slice(0, 120));
    }
  });
  try {
    const aside = (await prog.api('/api/app')).json.data.configAside;
    assert.ok(aside && /没能把它改名保留/.test(aside.message) && /不会保存/.test(aside.message), JSON.stringify(aside));
    const put = await prog.api('/api/config', { method: 'PUT', body: { backupKeep: 7 } });
    assert.equal(put.status, 409);
    assert.match(put.json.error, /config\.json 读不出来也没能挪开/);
    assert.equal(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8'), FULL.slice(0, 120));
  } finally {
    await prog.stop();
  }
});

test('the page shows which file was kept and what went back to defaults', async () => {
  const prog = await startProgram({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), FULL.slice(0, 100)) });
  const br = await launchBrowser();
  try {
    const kept = asides(prog.dataDir)[0];
    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    const notice = page.locator('.toast.config-aside');
    await notice.waitFor({ timeout: 20000 });
    const text = await notice.textContent();
    assert.ok(text.includes(kept) && text.includes('默认设置') && text.includes('访问密码'), text);
    // It stays until closed: the user has to be able to read it.
    await page.waitForTimeout(4500);
    assert.equal(await notice.isVisible(), true);
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
    await prog.stop();
  }
});

// Another start with the running program's environment; resolves {code, out, err}.
function startAgain(prog, args) {
  return new Promise((resolve) => {
    const child = spawn(binary(), args || ['-nogui', '-port', '0'], {
      env: Object.assign({}, process.env, {
        QUARVANE_DATA_DIR: prog.dataDir, HOME: prog.home, XDG_CONFIG_HOME: path.join(prog.home, 'cfg'),
        XDG_DATA_HOME: path.join(prog.home, 'share'), ASAN_OPTIONS: 'detect_leaks=0', QUARVANE_UPDATE_API: 'http://127.0.0.1:9'
      }),
      stdio: ['ignore', 'pipe', 'pipe']
    });
    let out = '', err = '';
    child.stdout.on('data', (b) => { out += b; });
    child.stderr.on('data', (b) => { err += b; });
    const kill = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', (code, sig) => { clearTimeout(kill); resolve({ code, sig, out, err, child }); });
  });
}

// What a handover costs besides its own work, measured outside the program's handover: a start
// of the same executable that only prints its usage, and a round trip over a Unix socket of this
// test's own. A handover that waits for nothing shows against it on a busy machine as on a quiet
// one, where a bound taken from another handover would grow with the same wait. Each is timed
// just before and just after the handover it judges, and the longer counts.
async function processAndSocketTime(prog) {
  const began = process.hrtime.bigint();
  const help = await new Promise((resolve, reject) => {
    const child = spawn(binary(), ['-h'], { env: Object.assign({}, process.env, { ASAN_OPTIONS: 'detect_leaks=0' }), stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', resolve);
  });
  assert.equal(help, 0, 'quarvane -h');
  const sock = path.join(prog.home, 'reference.sock');
  const echo = net.createServer((c) => c.on('data', (b) => c.end(b)));
  await new Promise((resolve) => echo.listen(sock, resolve));
  try {
    await new Promise((resolve, reject) => {
      const c = net.createConnection(sock, () => c.write('ping'));
      c.on('data', () => c.end());
      c.on('close', resolve);
      c.on('error', reject);
    });
  } finally {
    await new Promise((resolve) => echo.close(resolve));
  }
  return Number(process.hrtime.bigint() - began) / 1e6;
}

// A handover timed between two reference times; resolves what startAgain does, with `took` and
// `bound`: five times the longer reference.
async function timedHandover(prog) {
  const before = await processAndSocketTime(prog);
  const began = process.hrtime.bigint();
  const second = await startAgain(prog);
  second.took = Number(process.hrtime.bigint() - began) / 1e6;
  second.bound = 5 * Math.max(before, await processAndSocketTime(prog));
  second.said = `handed over in ${second.took.toFixed(0)} ms; a start of the executable and a socket round trip took ${(second.bound / 5).toFixed(0)} ms`;
  return second;
}

test('a second start on a data folder in use hands over to the running program and ends', async () => {
  const prog = await startProgram({ prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', backupKeep: 11 })) });
  try {
    const second = await timedHandover(prog);
    assert.equal(second.code, 0, second.out + second.err);
    assert.ok(second.out.includes('Quarvane 已在运行: ' + prog.url), second.out);
    assert.doesNotMatch(second.out, /Quarvane 已启动/);
    assert.ok(second.took < second.bound, 'the handover waits for nothing: ' + second.said);
    // The first saw the handover and keeps working, with its settings untouched by the second.
    await until(() => /交给这里/.test(prog.child.errText), 5000, 'the first logs the handover');
    const put = await prog.api('/api/config', { method: 'PUT', body: { chromeColor: '#abcdef' } });
    assert.equal(put.status, 200);
    const cfg = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'config.json'), 'utf8'));
    assert.equal(cfg.backupKeep, 11);
    assert.equal(cfg.chromeColor, '#abcdef');
    assert.deepEqual(asides(prog.dataDir), []);
  } finally {
    await prog.stop();
  }
});

// Keeps `idle` connections on the socket that never say a word and `garbage` that say something
// else than the question, each opened again as soon as the program closes it, until stopped.
function crowd(sockPath, idle, garbage) {
  const socks = new Set();
  let stopped = false, tried = 0;
  const open = (talk) => {
    if (stopped) return;
    tried++;
    const s = net.createConnection(sockPath);
    socks.add(s);
    s.on('connect', () => { if (talk) s.write('garbage garbage garbage\n'); });
    s.on('error', () => {});
    s.on('close', () => { socks.delete(s); setTimeout(() => open(talk), 50); });
  };
  for (let i = 0; i < idle; i++) open(false);
  for (let i = 0; i < garbage; i++) open(true);
  return {
    tried: () => tried,
    stop() { stopped = true; for (const s of socks) s.destroy(); }
  };
}

test('idle and garbage connections on the handover socket hold up no second start, nor pass for another user', async () => {
  const prog = await startProgram({});
  let crowded = null;
  try {
    crowded = crowd(path.join(prog.dataDir, 'quarvane.sock'), 100, 100);
    await until(() => crowded.tried() >= 400, 20000, 'the connections under way');
    for (let round = 0; round < 3; round++) {
      const second = await timedHandover(prog);
      assert.doesNotMatch(second.out + second.err, /另一个用户/);
      assert.equal(second.code, 0, second.out + second.err);
      assert.ok(second.out.includes('Quarvane 已在运行: ' + prog.url), second.out);
      assert.ok(second.took < second.bound, `round ${round}: ${second.said}`);
    }
  } finally {
    if (crowded) crowded.stop();
    await prog.stop();
  }
});

test('a lock left by a killed program does not block the next start, which then hands over in turn', async () => {
  const prog = await startProgram({});
  let next = null;
  try {
    prog.child.kill('SIGKILL');
    await new Promise((r) => prog.child.once('exit', r));
    // The killed program's lock file and socket are still there.
    assert.ok(fs.existsSync(path.join(prog.dataDir, 'quarvane.lock')));
    assert.ok(fs.existsSync(path.join(prog.dataDir, 'quarvane.sock')));

    const started = new Promise((resolve, reject) => {
      next = spawn(binary(), ['-nogui', '-port', '0'], {
        env: Object.assign({}, process.env, {
          QUARVANE_DATA_DIR: prog.dataDir, HOME: prog.home, XDG_CONFIG_HOME: path.join(prog.home, 'cfg'),
          XDG_DATA_HOME: path.join(prog.home, 'share'), ASAN_OPTIONS: 'detect_leaks=0', QUARVANE_UPDATE_API: 'http://127.0.0.1:9'
        }),
        stdio: ['ignore', 'pipe', 'pipe']
      });
      let out = '';
      next.stdout.on('data', (b) => {
        out += b;
        const m = /Quarvane 已启动: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]+)/.exec(out);
        if (m) resolve(m[1]);
      });
      next.on('exit', (code) => reject(new Error('the next start ended (' + code + '): ' + out)));
    });
    const url = await Promise.race([started, new Promise((_, rej) => setTimeout(() => rej(new Error('no start within 60 s')), 60000))]);
    const res = await fetch(url.replace('/?token=', '/api/app?token='));
    assert.equal(res.status, 200);

    const third = await startAgain(prog);
    assert.equal(third.code, 0, third.out + third.err);
    assert.ok(third.out.includes('Quarvane 已在运行: ' + url), third.out);
  } finally {
    if (next && next.exitCode === null) {
      next.kill('SIGTERM');
      await new Promise((r) => { next.once('exit', r); setTimeout(r, 30000); });
    }
    fs.rmSync(prog.home, { recursive: true, force: true });
  }
});

test('a taken page port is named in the log with the port taken instead', async () => {
  const holder = net.createServer();
  await new Promise((r) => holder.listen(0, '127.0.0.1', r));
  const busy = holder.address().port;
  const home = tempDir('port');
  const prog = { dataDir: path.join(home, 'data'), home };
  fs.mkdirSync(prog.dataDir);
  try {
    const started = await new Promise((resolve, reject) => {
      const child = spawn(binary(), ['-nogui', '-port', String(busy)], {
        env: Object.assign({}, process.env, {
          QUARVANE_DATA_DIR: prog.dataDir, HOME: home, XDG_CONFIG_HOME: path.join(home, 'cfg'), XDG_DATA_HOME: path.join(home, 'share'),
          ASAN_OPTIONS: 'detect_leaks=0', QUARVANE_UPDATE_API: 'http://127.0.0.1:9'
        }),
        stdio: ['ignore', 'pipe', 'pipe']
      });
      let out = '', err = '';
      child.stderr.on('data', (b) => { err += b; });
      child.stdout.on('data', (b) => {
        out += b;
        const m = /Quarvane 已启动: http:\/\/127\.0\.0\.1:(\d+)\//.exec(out);
        if (m) resolve({ child, port: +m[1], err: () => err });
      });
      child.on('exit', (code) => reject(new Error('ended (' + code + '): ' + out + err)));
    });
    try {
      assert.notEqual(started.port, busy);
      assert.match(started.err(), new RegExp('端口 ' + busy + ' 已被别的程序占用，改用系统分配的空闲端口 ' + started.port));
    } finally {
      started.child.kill('SIGTERM');
      await new Promise((r) => started.child.once('exit', r));
    }
  } finally {
    holder.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
