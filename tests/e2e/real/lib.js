// Shared pieces of the browser tests against the built program: finding and starting the program
// on a free port with a data folder of its own, the loopback fakes of Mojang, and Chromium.
'use strict';
const zlib = require('node:zlib');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../../..');
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

function binDir() {
  const cands = [process.env.QV_BINARY_DIR, path.join(ROOT, 'build-test'), path.join(ROOT, 'build')].filter(Boolean);
  for (const d of cands) if (fs.existsSync(path.join(d, 'quarvane'))) return d;
  throw new Error('quarvane is not built (looked in ' + cands.join(', ') + ')');
}
function binary() { return path.join(binDir(), 'quarvane'); }
// Files the fixtures' CMake places beside the fake services (the fake server jar among them).
function fakesBinary() {
  const p = path.join(binDir(), 'tests', 'fixtures', 'fakes', 'qv_fakeservices');
  return fs.existsSync(p) ? p : null;
}
function fakeServerJar() {
  const cands = [process.env.QV_FAKESERVER_JAR, path.join(binDir(), 'tests', 'fixtures', 'fakeserver', 'fakeserver.jar')].filter(Boolean);
  for (const c of cands) if (fs.existsSync(c)) return c;
  return null;
}

// Every outside source the program knows points at a closed loopback port, so nothing a test
// does can leave the machine; tests that need Mojang reroute its host names to the fakes.
const DEAD = 'http://127.0.0.1:9';
const NO_OUTSIDE = {
  QUARVANE_UPDATE_API: DEAD, QUARVANE_MIRROR_URL: DEAD, QUARVANE_FABRIC_META_URL: DEAD, QUARVANE_FORGE_FILES_URL: DEAD,
  QUARVANE_FORGE_MAVEN_URL: DEAD, QUARVANE_NEOFORGE_MAVEN_URL: DEAD, QUARVANE_PAPER_API_URL: DEAD, QUARVANE_PURPUR_API_URL: DEAD,
  QUARVANE_LEAVES_API_URL: DEAD, QUARVANE_MOHIST_API_URL: DEAD, QUARVANE_TUNA_URL: DEAD, QUARVANE_ADOPTIUM_API_URL: DEAD,
  QUARVANE_AI_PRICES_URL: DEAD,
  QUARVANE_MODRINTH_API: DEAD,
  https_proxy: '', http_proxy: '', all_proxy: '', HTTPS_PROXY: '', HTTP_PROXY: '', ALL_PROXY: ''
};

// What this process made in the temporary folder goes as it ends, whichever way its tests ended:
// a test that failed midway never reached its own removal. A program still running then is
// ended first.
const madeDirs = new Set(), running = new Set();
process.on('exit', () => {
  for (const child of running) { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }
  for (const d of madeDirs) { try { fs.rmSync(d, { recursive: true, force: true }); } catch (e) { /* left for the check */ } }
});
function tempDir(tag) {
  const d = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-real-' + tag + '-'));
  madeDirs.add(d);
  return d;
}

// Reads stdout until the start line; resolves {url, base, token, port}.
function waitStartLine(child, ms) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('no start line within ' + ms + ' ms; stdout: ' + out)), ms);
    child.stdout.on('data', (b) => {
      out += b.toString();
      const m = /Quarvane 已启动: (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]+)/.exec(out);
      if (m) { clearTimeout(timer); resolve({ url: m[0].slice('Quarvane 已启动: '.length), base: m[1], port: +m[2], token: m[3] }); }
    });
    child.on('exit', (code, sig) => { clearTimeout(timer); reject(new Error('quarvane ended early (' + code + ', ' + sig + '): ' + out + child.errText)); });
  });
}

// An error with the causes Node keeps behind it ("fetch failed: other side closed
// (UND_ERR_SOCKET)").
function failure(e) {
  const parts = [];
  for (let c = e; c && parts.length < 4; c = c.cause) parts.push(c.message + (c.code ? ' (' + c.code + ')' : ''));
  return parts.join(': ');
}

// A request that went on a kept-alive connection the other side closed as it arrived got no
// answer: an orderly close says "other side closed" (UND_ERR_SOCKET), but a close that finds the
// request's bytes unread is a reset (ECONNRESET, or EPIPE for what was still being written). A
// test that blocked its own event loop for long (writing a big world) may send on a connection
// the program already closed as idle. Such a request is sent once more, on a new connection;
// any other failure, or a second one, is handed to `failed` (which returns the error to throw).
const CLOSED_BEFORE_ANSWER = new Set(['UND_ERR_SOCKET', 'ECONNRESET', 'EPIPE']);
async function sendOnceMore(url, init, failed) {
  try {
    return await fetch(url, init);
  } catch (e) {
    if (!(e && e.cause && CLOSED_BEFORE_ANSWER.has(e.cause.code))) throw await failed(e);
    // said in the test's output, so a resend that hides a fault of the program is seen
    console.log((init.method || 'GET') + ' ' + url + ' sent again after: ' + failure(e));
  }
  try {
    return await fetch(url, init);
  } catch (e) {
    throw await failed(e);
  }
}

// Starts the program with a data folder of its own (prepare(dataDir) may lay out files first).
// opts: {env, prepare, wrap: [argv prefix, e.g. ip netns exec], args (default -nogui -port 0),
// home: a folder of an earlier start to start again on (the caller removes it), cwd: where it
// runs (default the test's own)}.
async function startProgram(opts) {
  opts = opts || {};
  const home = opts.home || tempDir('home');
  const dataDir = path.join(home, 'data');
  fs.mkdirSync(dataDir, { recursive: true });
  if (opts.prepare) await opts.prepare(dataDir);
  const env = Object.assign({}, process.env, {
    QUARVANE_DATA_DIR: dataDir, HOME: home, XDG_CONFIG_HOME: path.join(home, 'cfg'), XDG_DATA_HOME: path.join(home, 'share'),
    ASAN_OPTIONS: 'detect_leaks=0'
  }, NO_OUTSIDE, opts.env || {});
  const argv = (opts.wrap || []).concat([binary()], opts.args || ['-nogui', '-port', '0']);
  const child = spawn(argv[0], argv.slice(1), { env, cwd: opts.cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  running.add(child);
  child.on('exit', () => running.delete(child));
  child.errText = '';
  child.stderr.on('data', (b) => { if (child.errText.length < 200000) child.errText += b.toString(); });
  let info;
  try {
    info = await waitStartLine(child, 60000);
  } catch (e) {
    try { child.kill('SIGKILL'); } catch (e2) { /* gone */ }
    if (!opts.home) fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
  let stopped = null;
  // Node's fetch says only "fetch failed" and keeps the reason (a reset, a connection closed
  // before the answer, a refused one) in err.cause. A refused connection is mostly a program
  // that is no longer there, so whether it still runs is told too, with its last words.
  const requestFailed = async (method, p, e) => {
    // The refusal can come before the program's end is heard of.
    const ended = () => child.exitCode !== null || child.signalCode !== null;
    if (!ended()) await Promise.race([new Promise((r) => child.once('exit', r)), new Promise((r) => setTimeout(r, 2000))]);
    return new Error(method + ' ' + p + ': ' + failure(e) + (ended() ? '; the program had ended (' + (child.signalCode || 'exit ' + child.exitCode) +
      '), its last words: ' + child.errText.slice(-2000) : '; the program still runs'));
  };
  return Object.assign(info, {
    child, home, dataDir,
    // GET/PUT/POST with the token, as the page does.
    async api(p, init) {
      init = init || {};
      const method = init.method || 'GET';
      const res = await sendOnceMore(info.base + p, { method, headers: Object.assign({ 'X-Token': info.token }, init.body ? { 'Content-Type': 'application/json' } : {}),
        body: init.body ? JSON.stringify(init.body) : undefined }, (e) => requestFailed(method, p, e));
      const j = await res.json().catch(() => null);
      return { status: res.status, json: j };
    },
    // A task once it has ended, as GET /api/tasks/{id} gives it.
    taskEnded(id, ms, what) {
      return until(async () => {
        const j = (await this.api('/api/tasks/' + id)).json;
        return j && j.data && j.data.ended ? j.data : null;
      }, ms, what || 'task ' + id);
    },
    // The server list as the page reads it; anything but 200 is the test's failure.
    async instances() {
      const r = await this.api('/api/instances');
      if (r.status !== 200) throw new Error('GET /api/instances answered ' + r.status + ': ' + JSON.stringify(r.json));
      return r.json.data;
    },
    // A form with files POSTed as the page sends an upload: `fields` {name: value}, `files`
    // [[field, bytes, file name]].
    async upload(p, fields, files) {
      const fd = new FormData();
      for (const [k, v] of Object.entries(fields || {})) fd.append(k, v);
      for (const [k, bytes, name] of files || []) fd.append(k, new Blob([bytes]), name);
      const res = await sendOnceMore(info.base + p, { method: 'POST', headers: { 'X-Token': info.token }, body: fd }, (e) => requestFailed('POST', p, e));
      const text = await res.text();
      let json = null;
      try { json = JSON.parse(text); } catch (e) { /* not JSON */ }
      return { status: res.status, json, text };
    },
    stop() {
      if (stopped) return stopped;
      stopped = new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null) { resolve(child.exitCode); return; }
        const kill = setTimeout(() => { try { child.kill('SIGKILL'); } catch (e) { /* gone */ } }, 30000);
        child.once('exit', (code) => { clearTimeout(kill); resolve(code); });
        child.kill('SIGTERM');
      }).then((code) => { if (!opts.home) fs.rmSync(home, { recursive: true, force: true }); return code; });
      return stopped;
    }
  });
}

// A Chromium of its own with a fresh, empty profile.
async function launchBrowser(opts) {
  opts = opts || {};
  const profile = tempDir('profile');
  const ctx = await chromium.launchPersistentContext(profile, Object.assign({
    executablePath: opts.executablePath || '/usr/bin/chromium', args: FLAGS, headless: true,
    viewport: opts.viewport || { width: 1280, height: 800 }
  }, opts.context || {}));
  const close = async () => { try { await ctx.close(); } finally { fs.rmSync(profile, { recursive: true, force: true }); } };
  return { ctx, close };
}

// A new page that records script errors.
async function newPage(ctx) {
  const page = await ctx.newPage();
  page.errors = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  return page;
}

// A new page on the program's page, moved to `hash` once the page has drawn its first view.
async function openAt(ctx, url, hash, viewport) {
  const page = await newPage(ctx);
  if (viewport) await page.setViewportSize(viewport);
  await page.goto(url);
  await page.waitForSelector('#main > *');
  await page.evaluate((x) => { location.hash = x; }, hash);
  return page;
}

// Once the notices have slid in and been placed for what the page shows now.
async function settled(page) {
  await page.evaluate(() => Promise.all(document.getElementById('toasts').getAnimations({ subtree: true }).map((a) => a.finished.catch(() => null)))
    .then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))));
}
// The covering box (a notice, a banner) does not meet any of the controls, and each control is
// what a click at its centre reaches.
async function clearOf(page, cover, controls) {
  await settled(page);
  const c = await cover.boundingBox();
  for (const ctl of controls) {
    await ctl.scrollIntoViewIfNeeded();
    const b = await ctl.boundingBox();
    const what = (await ctl.evaluate((el) => (el.textContent || el.id || el.className).trim().slice(0, 40))) + ' at ' + JSON.stringify(b) +
      ', covered by ' + JSON.stringify(c) + ' at ' + JSON.stringify(page.viewportSize());
    if (b.x < c.x + c.width && b.x + b.width > c.x && b.y < c.y + c.height && b.y + b.height > c.y) throw new Error('covered: ' + what);
    if (!(await ctl.evaluate((el) => { const r = el.getBoundingClientRect(); return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)); }))) {
      throw new Error('not what a click reaches: ' + what);
    }
  }
}

// The fake Mojang and mirror services; resolves {connectTo, caFile, stop}.
function startFakes() {
  const bin = fakesBinary();
  if (!bin) return Promise.resolve(null);
  return new Promise((resolve, reject) => {
    const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (b) => {
      out += b.toString();
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      const info = JSON.parse(out.slice(0, nl));
      info.stop = () => new Promise((r) => {
        if (child.exitCode !== null) { r(); return; }
        child.once('exit', () => r());
        child.stdin.end();
        setTimeout(() => { try { child.kill('SIGTERM'); } catch (e) { /* gone */ } }, 5000);
      });
      resolve(info);
    });
    child.on('exit', (c) => reject(new Error('qv_fakeservices ended (' + c + '): ' + out)));
  });
}

// A file's program with the fake Mojang and mirror services (the mirror under its real host
// name) and a browser of its own: `before` in test.before, `after` in test.after, and the three
// are its `fakes`, `prog` and `br`. `prepare(dataDir)` lays out the data folder.
function withFakes(prepare) {
  const s = {
    async before() {
      s.fakes = await startFakes();
      s.prog = await startProgram({
        env: { QUARVANE_CONNECT_TO: s.fakes.connectTo, QUARVANE_CA_FILE: s.fakes.caFile, QUARVANE_MIRROR_URL: 'https://bmclapi2.bangbang93.com' },
        prepare
      });
      s.br = await launchBrowser();
    },
    async after() {
      if (s.br) await s.br.close();
      if (s.prog) await s.prog.stop();
      if (s.fakes) await s.fakes.stop();
    }
  };
  return s;
}

// withFakes for a whole test file whose user has been through the first-run steps with the
// official source: the file's before and after are registered here. `skip` is why the file's
// tests cannot run (false when they can); `faked` carries `prog` and `br` once before has run.
function fakedFile() {
  const skip = fakesBinary() ? false : 'qv_fakeservices is not built';
  const faked = withFakes((dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true })));
  const test = require('node:test');
  test.before(async () => { if (!skip) await faked.before(); });
  test.after(() => faked.after());
  return { skip, faked };
}

// A launcher laid out as a Java's home (release file, lib/server) that leaves `mark` when it
// runs and fails: what the program would run as that Java.
function markingJdk(home, mark) {
  fs.mkdirSync(path.join(home, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(home, 'lib', 'server'), { recursive: true });
  fs.writeFileSync(path.join(home, 'release'), 'JAVA_VERSION="17.0.8"\n');
  fs.writeFileSync(path.join(home, 'bin', 'java'), '#!/bin/sh\ntouch \'' + mark + '\'\nexit 1\n', { mode: 0o755 });
  fs.chmodSync(path.join(home, 'bin', 'java'), 0o755);
  return path.join(home, 'bin', 'java');
}

// The points of each of `boxes` (a locator) in the window that something else is drawn over:
// {box (its first words), x, y, at (what is drawn there)}.
async function coveredPoints(boxes) {
  return boxes.evaluateAll((els) => els.flatMap((el) => {
    const r = el.getBoundingClientRect(), out = [];
    for (const fx of [0.05, 0.5, 0.95]) {
      for (const fy of [0.1, 0.5, 0.9]) {
        const x = r.left + r.width * fx, y = r.top + r.height * fy;
        if (y < 0 || y > innerHeight) continue;
        const at = document.elementFromPoint(x, y);
        if (!el.contains(at)) out.push({ box: el.textContent.trim().slice(0, 20), x: Math.round(x), y: Math.round(y), at: at && (at.closest('.toast') ? 'toast: ' + at.closest('.toast').textContent : at.className) });
      }
    }
    return out;
  }));
}

function javaPath() {
  for (const c of [process.env.QV_JAVA, '/usr/lib/jvm/java-17-openjdk-amd64/bin/java', '/usr/bin/java']) if (c && fs.existsSync(c)) return fs.realpathSync(c);
  return 'java';
}
// A registered server (vanilla unless o.core says otherwise) in servers/<name> of the data folder,
// as the program leaves one after creating it: instance.json (in the key order the program writes), the fake server as server.jar,
// the agreed EULA and a server.properties on a free port.
function prepareServer(dataDir, name, o) {
  o = o || {};
  const dir = path.join(dataDir, 'servers', name);
  fs.mkdirSync(dir, { recursive: true });
  const inst = {
    name, core: o.core || 'vanilla', mc: o.mc || '1.20.1', build: o.build || '', javaMajor: 17, javaPath: o.javaPath || javaPath(), xmxMb: o.xmxMb || 1024, xmsMb: 0,
    launchTarget: 'jar:server.jar', policies: { crashRestart: false }, createdAt: new Date().toISOString().replace(/\.\d+Z$/, 'Z')
  };
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify(inst, null, 2) + '\n');
  const jar = fakeServerJar();
  if (jar) fs.copyFileSync(jar, path.join(dir, 'server.jar'));
  fs.writeFileSync(path.join(dir, 'eula.txt'), 'eula=true\n');
  fs.writeFileSync(path.join(dir, 'server.properties'), 'server-port=' + (o.port || 0) + '\nserver-ip=127.0.0.1\nmotd=' + (o.motd || 'A Minecraft Server') + '\nmax-players=20\nonline-mode=false\n');
  return dir;
}

// The test-made jars of the voice-bridge and companion server mods with their two manifests
// (made by tests/fixtures/modbundle), laid into runtimes/mods of a data folder, where the program
// looks for the real mods; returns that folder.
function layModBundle(dataDir) {
  const src = path.join(binDir(), 'tests', 'fixtures', 'modbundle', 'mods');
  const dst = path.join(dataDir, 'runtimes', 'mods');
  fs.mkdirSync(dst, { recursive: true });
  for (const f of fs.readdirSync(src)) fs.copyFileSync(path.join(src, f), path.join(dst, f));
  return dst;
}

// A TCP port nothing listens on right now, outside the range the system hands out to the ends of
// outgoing connections: on a machine busy with connections one of theirs could be given the
// same port meanwhile, and a server's start on it is refused (the port is in use). Each file
// takes the ports of the range in its own order, and none that tests name themselves.
const NAMED_PORTS = [[25500, 25700], [30000, 30100]];
let portTurn = 0;
async function freePort() {
  const [lo, hi] = fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/).map(Number);
  const below = [Math.max(10000, lo - 8000), lo], above = [hi + 1, 65536];
  const [from, to] = below[1] - below[0] >= above[1] - above[0] ? below : above;
  const span = to - from, start = (process.pid * 7919) % span;
  while (portTurn < span) {
    const p = from + (start + portTurn++) % span;
    if (NAMED_PORTS.some(([a, b]) => p >= a && p < b)) continue;
    const free = await new Promise((resolve) => {
      const srv = require('node:net').createServer();
      srv.once('error', () => resolve(false));
      srv.listen(p, '0.0.0.0', () => srv.close(() => resolve(true)));
    });
    if (free) return p;
  }
  throw new Error('no free port left in ' + from + '-' + (to - 1));
}

// The machine's pace now, measured outside the program: the slowest of three runs of a fixed
// piece of work (the SHA-256 of 8 MiB), in ms. A bound that tells a stall from a busy machine
// takes at least `times` this (and never less than `least`): cores that others keep busy slow the
// program's work and this alike, while a stall in the program does not make it faster.
const PACE_WORK = Buffer.alloc(8 << 20, 7);
async function machinePace() {
  let slowest = 0;
  for (let i = 0; i < 3; i++) {
    const t0 = process.hrtime.bigint();
    require('node:crypto').createHash('sha256').update(PACE_WORK).digest();
    slowest = Math.max(slowest, Number(process.hrtime.bigint() - t0) / 1e6);
    await new Promise((r) => setImmediate(r));
  }
  return slowest;
}
async function pacedBound(least, times) { return Math.max(least, Math.round(times * await machinePace())); }

// A refusal's notice (an error toast) goes by itself 20 s after it is drawn. Waited for until
// just before that, counted from `since` (taken before what drew it), one that goes was taken
// away by the page, whatever a busy machine does to the time it takes; one the page forgot to
// take away stays past the wait.
const NOTICE_LIFE = 20000;
async function goneBeforeItsTime(notice, since) {
  await notice.waitFor({ state: 'detached', timeout: Math.max(1, since + NOTICE_LIFE - 1000 - Date.now()) });
}

async function until(fn, ms, what) {
  const end = Date.now() + (ms || 10000);
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + (what || 'condition'));
    await new Promise((r) => setTimeout(r, 100));
  }
}

// The command line of the server's JVM running in `dir` (a real path), read from /proc: {pid,
// argv}, or null.
function jvmOf(dir) {
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (fs.readlinkSync('/proc/' + pid + '/cwd') !== dir) continue;
      const argv = fs.readFileSync('/proc/' + pid + '/cmdline', 'utf8').split('\0').filter(Boolean);
      if (argv.includes('nogui')) return { pid, argv };
    } catch (e) {
      if (e.code !== 'ENOENT' && e.code !== 'ESRCH' && e.code !== 'EACCES') throw e;
    }
  }
  return null;
}

// A stored (uncompressed) zip archive of the given files; modes: name → Unix mode, written as
// a Unix archiver writes it (made on Unix, the mode in the upper half of the attributes).
function zip(files, modes) {
  const locals = [], centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const n = Buffer.from(name), data = Buffer.from(text), crc = zlib.crc32(data) >>> 0;
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18); head.writeUInt32LE(data.length, 22); head.writeUInt16LE(n.length, 26);
    const cen = Buffer.alloc(46);
    cen.writeUInt32LE(0x02014b50, 0); cen.writeUInt16LE(20, 4); cen.writeUInt16LE(20, 6); cen.writeUInt32LE(crc, 16);
    cen.writeUInt32LE(data.length, 20); cen.writeUInt32LE(data.length, 24); cen.writeUInt16LE(n.length, 28); cen.writeUInt32LE(offset, 42);
    if (modes && modes[name] != null) { cen.writeUInt16LE((3 << 8) | 20, 4); cen.writeUInt32LE((modes[name] << 16) >>> 0, 38); }
    locals.push(head, n, data); centrals.push(cen, n);
    offset += 30 + n.length + data.length;
  }
  const cd = Buffer.concat(centrals), end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(centrals.length / 2, 8); end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(cd.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat(locals.concat([cd, end]));
}
// Fills the disk of `dir` to the last byte with a file there; returns a function that frees it
// again.
function fillDisk(dir) {
  const file = path.join(dir, 'filler.bin');
  const fd = fs.openSync(file, 'w');
  for (const size of [1 << 20, 4096, 1]) {
    const buf = Buffer.alloc(size, 7);
    for (;;) {
      try { fs.writeSync(fd, buf); } catch (e) { if (e.code !== 'ENOSPC') throw e; break; }
    }
  }
  fs.closeSync(fd);
  return () => fs.rmSync(file);
}

// A user of the test's own (root only), named `prefix` and the process's number, whose files a
// program run through `wrap` reads and writes as theirs: root may look into anything. `remove()`
// takes it out again once what ran as it has ended.
function ownUser(prefix) {
  const name = prefix + String(process.pid % 100000);
  execFileSync('useradd', ['-M', '-U', '-s', '/usr/sbin/nologin', name]);
  const uid = Number(execFileSync('id', ['-u', name], { encoding: 'utf8' }));
  const gid = Number(execFileSync('id', ['-g', name], { encoding: 'utf8' }));
  return {
    name, uid, gid,
    wrap: ['setpriv', '--reuid=' + uid, '--regid=' + gid, '--init-groups'],
    remove: () => until(() => spawnSync('userdel', [name]).status === 0, 30000, 'the user removed')
  };
}

module.exports = { ownUser, fillDisk, zip, layModBundle, ROOT, FLAGS, binDir, binary, fakesBinary, fakeServerJar, tempDir, startProgram, launchBrowser, newPage, openAt, settled, clearOf, startFakes, withFakes, fakedFile, markingJdk, coveredPoints, prepareServer, javaPath, freePort, until, machinePace, pacedBound, goneBeforeItsTime, jvmOf, sendOnceMore, failure };
