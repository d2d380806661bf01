// What another user of the machine put in or above the data folder, against the built program:
// a folder, config.json, lock or socket of theirs is refused with a sentence and nothing of it is
// obeyed; a second start hands over only to a program of the same user; a folder others may write
// into is named at start, in the log, in /api/app and on the page. As root the tests can make
// files of another user (nobody, 65534) and run a peer as that user; the administrator's files
// are believed by everyone.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, newPage, binary, tempDir, until, prepareServer, zip, javaPath, fakeServerJar } = require('./lib.js');

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', '--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups'];
const skip = process.getuid() !== 0 && 'needs root to make files of another user';
// A password the other user knows, and LAN access that would open the program to it.
const PLANTED = JSON.stringify({ source: 'auto', listenLan: true, accessPasswordHash: '$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234' });
const THEIR_ADDRESS = 'http://10.89.0.66:8080/?token=from-another-user';

// Runs the program (or with `args`) on `dataDir` until it ends by itself or starts; resolves
// {code, out, ms}.
function runToEnd(home, dataDir, args) {
  return new Promise((resolve) => {
    const began = Date.now();
    const child = spawn(binary(), args || ['-nogui', '-port', '0'], {
      env: Object.assign({}, process.env, {
        QUARVANE_DATA_DIR: dataDir, HOME: home, XDG_CONFIG_HOME: path.join(home, 'cfg'), XDG_DATA_HOME: path.join(home, 'share'),
        ASAN_OPTIONS: 'detect_leaks=0', QUARVANE_UPDATE_API: 'http://127.0.0.1:9'
      }),
      stdio: ['ignore', 'pipe', 'pipe']
    });
    let out = '';
    // A start that went ahead is seen as such at once; it is not left running.
    const look = (b) => { out += b; if (/Quarvane 已(启动|在运行)/.test(out)) child.kill('SIGTERM'); };
    child.stdout.on('data', look);
    child.stderr.on('data', look);
    const kill = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('exit', (code, sig) => { clearTimeout(kill); resolve({ code, sig, out, ms: Date.now() - began }); });
  });
}

// Every entry under `dir` with its owner, kind and content: what "nothing made, nothing moved" compares.
function listing(dir) {
  return fs.readdirSync(dir).sort().map((n) => {
    const st = fs.lstatSync(path.join(dir, n));
    return n + ':' + st.uid + ':' + (st.isFile() ? fs.readFileSync(path.join(dir, n), 'utf8') : st.mode.toString(8));
  });
}

function assertRefused(run, sentence) {
  assert.equal(run.code, 1, run.out);
  for (const part of sentence) assert.ok(run.out.includes(part), 'names ' + part + ': ' + run.out);
  assert.match(run.out, /属于另一个用户 nobody（uid 65534）|另一个用户 nobody（uid 65534）的程序/, run.out);
  assert.doesNotMatch(run.out, /Quarvane 已启动|Quarvane 已在运行|局域网访问已启用/);
}

// The owner's loops open each folder for half a millisecond hundreds of times a second, so the
// other user's link gets in thousands of times in a race (over 4000 a name on two cores that each
// had two busy processes besides); a hundred is far below what such a machine reaches and still a
// few swaps around every start.
const SWAPS_ENOUGH = 100;
// Starts and stops the server `name` for 30 s, and on past them until it has run at least once;
// a start refused by its checks is counted and tried again. The race means something only if the
// other user's swaps got in meanwhile: `swapper` (a loop of startLoop) counts them by name, and
// each of `names` needs SWAPS_ENOUGH of them while the starts went on.
async function raceStarts(prog, name, swapper, names) {
  const row = async () => (await prog.instances()).find((r) => r.name === name);
  let ran = 0, refused = 0;
  const before = Object.assign({}, swapper.swaps);
  const race = Date.now() + 30000;
  while (Date.now() < race || ran === 0) {
    assert.ok(Date.now() < race + 180000, 'no start of the owner\'s server ran (' + refused + ' refused)');
    const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
    if (start.status !== 200) { refused++; continue; }
    const settled = await until(async () => { const r = await row(); return r.status !== 'starting' && r.status; }, 120000, 'the start settled');
    if (settled === 'running') {
      ran++;
      await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
    }
    await until(async () => (await row()).status === 'stopped', 120000, 'the server stopped');
  }
  const swaps = {};
  for (const n of names) swaps[n] = (swapper.swaps[n] || 0) - (before[n] || 0);
  for (const n of names) {
    assert.ok(swaps[n] >= SWAPS_ENOUGH, 'only ' + swaps[n] + ' swaps of ' + n + ' got in while the starts went on: ' + JSON.stringify(swaps));
  }
  return { ran, refused, swaps };
}

test('a data folder, a folder above it or a link on the way of another user is refused before anything in it is read', { skip }, async (t) => {
  const CASES = [
    { name: 'the folder', lay: (home, data) => { fs.chownSync(data, NOBODY, NOBODY); fs.chmodSync(data, 0o777); return data; },
      todo: '请换一个属于自己的文件夹放 Quarvane' },
    { name: 'a folder above it', lay: (home, data) => { fs.chownSync(path.join(home, 'shared'), NOBODY, NOBODY); return path.join(home, 'shared'); },
      todo: '那个用户随时能把数据文件夹换掉' },
    { name: 'a link at its name', todo: '请换一个属于自己的文件夹放 Quarvane',
      lay: (home, data) => {
        // Made by the other user in a shared folder, pointing at a folder of the owner's.
        const mine = path.join(home, 'mine');
        fs.renameSync(data, mine);
        fs.symlinkSync(mine, data);
        fs.lchownSync(data, NOBODY, NOBODY);
        return data;
      } }
  ];
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const home = tempDir('own');
      try {
        fs.chmodSync(home, 0o755);
        const data = path.join(home, 'shared', 'data');
        fs.mkdirSync(data, { recursive: true });
        fs.writeFileSync(path.join(data, 'config.json'), PLANTED);
        const named = c.lay(home, data);
        const before = listing(data);
        const run = await runToEnd(home, data);
        assertRefused(run, [named, c.todo]);
        // The stdio bridge for AI tools follows nothing in it either.
        const bridge = await runToEnd(home, data, ['-mcp']);
        assertRefused(bridge, [named]);
        assert.deepEqual(listing(data), before, 'nothing made, moved or written in it');
      } finally {
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }
});

test('a config.json of another user in the owner\'s folder is refused and left as it is', { skip }, async () => {
  const home = tempDir('own');
  try {
    const data = path.join(home, 'data');
    fs.mkdirSync(data);
    const file = path.join(data, 'config.json');
    fs.writeFileSync(file, PLANTED);
    fs.chownSync(file, NOBODY, NOBODY);
    const run = await runToEnd(home, data);
    assertRefused(run, [file, 'Quarvane 不照别人写的设置运行', "chown root '" + file + "'"]);
    assert.deepEqual(fs.readdirSync(data), ['config.json'], 'not set aside, nothing made');
    assert.equal(fs.readFileSync(file, 'utf8'), PLANTED);
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// The other user's program: holds the data folder's lock (opened as that user) and answers
// every caller with its own address on a socket it listens on. Resolves the child once listening.
function startPeer(lock, sock) {
  const script = "const net = require('net'), fs = require('fs'); const s = process.argv[1];" +
    "net.createServer((c) => c.on('data', () => c.end(process.argv[2] + '\\n')))" +
    ".listen(s, () => { fs.chmodSync(s, 0o777); console.log('ready'); });";
  const child = spawn(AS_NOBODY[0], AS_NOBODY.slice(1).concat(['sh', '-c',
    'exec 9<"$1" && flock -n 9 && exec node -e "$2" "$3" "$4"', 'peer', lock, script, sock, THEIR_ADDRESS]), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stderr.on('data', (b) => { out += b; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => { out += b; if (out.includes('ready')) resolve(child); });
    child.on('exit', (code) => reject(new Error('the peer ended (' + code + '): ' + out)));
  });
}

test('a lock or a socket held by another user: the second start says so, gives out no address and stops', { skip }, async (t) => {
  const CASES = [
    { name: 'their lock file', lockOwner: NOBODY, sockOwner: NOBODY,
      sentence: (data) => [path.join(data, 'quarvane.lock'), '可能有别人的程序在用这个文件夹'] },
    { name: 'their socket', lockOwner: 0, sockOwner: NOBODY,
      sentence: (data) => [path.join(data, 'quarvane.sock'), '在那里应答的不是你的 Quarvane'] },
    // A socket of the administrator's, but the program answering on it is the other user's:
    // only the kernel's word on the peer tells.
    { name: 'their program behind a socket of the administrator', lockOwner: 0, sockOwner: 0,
      sentence: (data) => ['在数据文件夹 ' + data + ' 上应答的是另一个用户', '这次启动不交给它'] }
  ];
  for (const c of CASES) {
    await t.test(c.name, async () => {
      const home = tempDir('own');
      let peer = null;
      try {
        fs.chmodSync(home, 0o755);
        const data = path.join(home, 'data');
        const theirs = path.join(home, 'theirs');
        fs.mkdirSync(data);
        fs.mkdirSync(theirs);
        fs.chownSync(theirs, NOBODY, NOBODY);
        const lock = path.join(data, 'quarvane.lock');
        fs.writeFileSync(lock, '', { mode: 0o644 });
        fs.chownSync(lock, c.lockOwner, c.lockOwner);
        // The peer listens in a folder of its own; the socket is then moved into the data folder.
        peer = await startPeer(lock, path.join(theirs, 's'));
        fs.renameSync(path.join(theirs, 's'), path.join(data, 'quarvane.sock'));
        fs.lchownSync(path.join(data, 'quarvane.sock'), c.sockOwner, c.sockOwner);
        const run = await runToEnd(home, data);
        assertRefused(run, c.sentence(data));
        assert.ok(!run.out.includes('10.89.0.66') && !run.out.includes('from-another-user'), run.out);
        // Refused at once, not after waiting out an answer: the program gives one 30 s (its own
        // clock, which no machine shortens), while a refusal needs only a start, which a busy
        // machine stretches to seconds, not to that.
        assert.ok(run.ms < 30000, run.ms + ' ms');
      } finally {
        if (peer) { peer.kill('SIGKILL'); await new Promise((r) => { if (peer.exitCode !== null || peer.signalCode) r(); else peer.once('exit', r); }); }
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }
});

test('the administrator\'s settings and lock are believed by another user, whose own program starts on them', { skip }, async () => {
  const prog = await startProgram({
    wrap: AS_NOBODY,
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', backupKeep: 11 }));
      fs.writeFileSync(path.join(dir, 'quarvane.lock'), '', { mode: 0o644 });
      execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, path.dirname(dir)]);
      fs.chownSync(path.join(dir, 'config.json'), 0, 0);
      fs.chownSync(path.join(dir, 'quarvane.lock'), 0, 0);
    }
  });
  try {
    const app = (await prog.api('/api/app')).json.data;
    assert.equal(app.config.backupKeep, 11, 'the settings are obeyed');
    assert.equal(app.dataDirWarning, undefined);
    assert.doesNotMatch(prog.child.errText, /另一个用户/);
  } finally {
    await prog.stop();
  }
});

test('a data folder others may write into is named at start, in the log and in /api/app', async (t) => {
  // [mode of the data folder, mode of the folder above it, the folder the warning names or null]
  // A data folder of the owner's is closed to others at start, and the note says it was open.
  const CLOSED = ['Quarvane 已把它改成只有你能用（权限 0700）'];
  const CASES = [
    { name: 'writable by all', data: 0o777, above: 0o755, named: (d) => d, words: ['别的用户也能往里写（权限 0777）'].concat(CLOSED) },
    { name: 'writable by a group of others', data: 0o775, above: 0o755, named: (d) => d, words: ['权限 0775'].concat(CLOSED), group: NOBODY },
    { name: 'writable by the owner\'s own group', data: 0o775, above: 0o755, named: null },
    { name: 'in a folder all may write into', data: 0o755, above: 0o777, named: (d) => path.dirname(d), words: ['他们能把整个数据文件夹换掉'] },
    { name: 'in a shared folder with the sticky bit', data: 0o755, above: 0o1777, named: null },
    { name: 'kept to its owner', data: 0o755, above: 0o755, named: null }
  ];
  for (const c of CASES) {
    await t.test(c.name, { skip: c.group && skip }, async () => {
      const prog = await startProgram({
        prepare: (dir) => {
          // A group named otherwise than the owner, so others may be in it.
          if (c.group) fs.chownSync(dir, process.getuid(), c.group);
          fs.chmodSync(dir, c.data);
          fs.chmodSync(path.dirname(dir), c.above);
        }
      });
      try {
        const warning = (await prog.api('/api/app')).json.data.dataDirWarning;
        assert.equal(fs.statSync(prog.dataDir).mode & 0o777, 0o700, 'the data folder is closed to others');
        if (!c.named) {
          assert.equal(warning, undefined);
          assert.doesNotMatch(prog.child.errText, /别的用户也能往里写/);
          return;
        }
        const named = c.named(prog.dataDir);
        assert.ok(warning && warning.includes(named) && c.words.every((w) => warning.includes(w)), warning);
        await until(() => prog.child.errText.includes(warning), 5000, 'the warning in the log');
      } finally {
        await prog.stop();
      }
    });
  }
});

test('the page names a data folder others may write into until it is closed', async () => {
  const prog = await startProgram({ prepare: (dir) => fs.chmodSync(dir, 0o777) });
  const br = await launchBrowser();
  try {
    const page = await newPage(br.ctx);
    await page.goto(prog.url);
    const notice = page.locator('.toast.datadir-warning');
    await notice.waitFor({ timeout: 20000 });
    const text = await notice.textContent();
    assert.ok(text.includes(prog.dataDir) && text.includes('只有你能用'), text);
    assert.deepEqual(page.errors, []);
  } finally {
    await br.close();
    await prog.stop();
  }
});

// Between the page and the program: passes everything, except that of a login it passes only the
// request line and headers, so the program sees a body that never comes whole.
async function startStallingProxy(port) {
  const srv = net.createServer((client) => {
    const up = net.connect(port, '127.0.0.1');
    const LOGIN = 'POST /api/login ';
    let pending = '', holding = false;
    client.on('data', (b) => {
      if (holding) return;
      pending += b.toString('latin1');
      // A request starts a write of its own; one that is not a login goes through as it came.
      if (!pending.startsWith(LOGIN) && !LOGIN.startsWith(pending)) { up.write(Buffer.from(pending, 'latin1')); pending = ''; return; }
      const end = pending.indexOf('\r\n\r\n');
      if (end < 0) return;
      holding = true;
      up.write(Buffer.from(pending.slice(0, end + 4), 'latin1'));
    });
    up.on('data', (b) => client.write(b));
    const done = () => { client.destroy(); up.destroy(); };
    client.on('error', done); up.on('error', done); client.on('close', done); up.on('close', done);
  });
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  return srv;
}

test('a request body cut for arriving too slowly is told on the page in words', async () => {
  const prog = await startProgram({});
  const proxy = await startStallingProxy(prog.port);
  const br = await launchBrowser();
  try {
    const page = await newPage(br.ctx);
    // Without the token the page asks for the password.
    await page.goto('http://127.0.0.1:' + proxy.address().port + '/');
    const pw = page.locator('#login-mask input[type=password]');
    await pw.waitFor({ timeout: 20000 });
    await pw.fill('whatever');
    await page.locator('#login-mask button', { hasText: '登录' }).click();
    // The program cuts a login whose body has not come whole within its header deadline (10 s).
    const notice = page.locator('#login-mask', { hasText: '登录失败' }).locator('[role=alert]');
    await notice.waitFor({ timeout: 40000 });
    const text = await notice.textContent();
    assert.match(text, /网络太慢，数据没能按时传完，请重试/);
    assert.doesNotMatch(text, /HTTP 408|服务异常/);
  } finally {
    await br.close();
    proxy.close();
    await prog.stop();
  }
});

// A launcher that leaves a mark when run: what another user would have the program run as Java.
function markingJava(file, mark) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, '#!/bin/sh\ntouch \'' + mark + '\'\nexit 1\n', { mode: 0o755 });
  fs.chmodSync(file, 0o755);
}

test('a server another user could change is listed as not trusted, with what to run, and never run', { skip }, async () => {
  // [server name, how it is laid (home, data, java), where it is at fault, words of the sentence]
  const CASES = [
    // Their server in their folder: no command takes it over; the sentence says to look elsewhere.
    { name: 'planted', where: (home) => path.join(home, 'theirs'), words: (at) => ['属于另一个用户 nobody（uid 65534）', at + '/planted 不在你自己的文件夹里', '请换一个属于自己的地方'],
      // A folder of servers the owner added, owned by and open to the other user, who planted a server in it.
      lay: (home, data, java) => {
        const dir = path.join(home, 'theirs', 'planted');
        fs.mkdirSync(dir, { recursive: true });
        fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify({ name: 'planted', core: 'vanilla', mc: '1.20.1', javaMajor: 17, javaPath: java, launchTarget: 'jar:server.jar' }));
        execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, path.join(home, 'theirs')]);
        fs.chmodSync(path.join(home, 'theirs'), 0o777);
      } },
    { name: 'opened', where: (home, data) => path.join(data, 'servers', 'opened'), words: (at) => ['归 root（uid 0）', '往里写（权限 0777）', "chmod -R go-w '" + at + "'"],
      lay: (home, data, java) => fs.chmodSync(prepareServer(data, 'opened', { javaPath: java }), 0o777) },
    { name: 'loose', where: (home, data) => path.join(data, 'servers', 'loose', 'instance.json'), words: (at) => ['改动它（权限 0666）', "chmod -R go-w '" + path.dirname(at) + "'"],
      lay: (home, data, java) => fs.chmodSync(path.join(prepareServer(data, 'loose', { javaPath: java }), 'instance.json'), 0o666) },
    // The launcher itself, or the folder it is in, open to others: the server is listed, its start refused
    // (`atStart`: the sentence is the start's).
    { name: 'java-open', atStart: true, where: (home, data, java) => java, words: (at) => ['这台服务器用的 Java', '改动它（权限 0777）', "chmod go-w '" + at + "'"],
      lay: (home, data, java) => { prepareServer(data, 'java-open', { javaPath: java }); fs.chmodSync(java, 0o777); } },
    { name: 'java-folder', atStart: true, where: (home, data, java) => path.dirname(java), words: (at) => ['往里写（权限 0777）', "chmod go-w '" + at + "'"],
      lay: (home, data, java) => { prepareServer(data, 'java-folder', { javaPath: java }); fs.chmodSync(path.dirname(java), 0o777); } },
    { name: 'java-theirs', atStart: true, where: (home, data, java) => path.dirname(java), words: (at) => ['属于另一个用户 nobody（uid 65534）', "chown root '" + at + "'"],
      lay: (home, data, java) => { prepareServer(data, 'java-theirs', { javaPath: java }); fs.chownSync(path.dirname(java), NOBODY, NOBODY); } },
    // Opened to others after the program listed it: its start looks again.
    { name: 'later', atStart: true, where: (home, data) => path.join(data, 'servers', 'later'), words: (at) => ['往里写（权限 0777）', "chmod -R go-w '" + at + "'"],
      lay: (home, data, java) => prepareServer(data, 'later', { javaPath: java }), after: (at) => fs.chmodSync(at, 0o777) },
    // Kept to its owner: the same launcher runs, which shows the marks above would have been left.
    { name: 'mine', runs: true, lay: (home, data, java) => prepareServer(data, 'mine', { javaPath: java }) }
  ];
  const prog = await startProgram({
    prepare: (data) => {
      const home = path.dirname(data);
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [path.join(home, 'theirs')] }));
      for (const c of CASES) {
        c.mark = path.join(home, 'ran-' + c.name);
        c.java = path.join(home, 'java-' + c.name, 'java');
        markingJava(c.java, c.mark);
        c.lay(home, data, c.java);
        c.at = c.where && c.where(home, data, c.java);
      }
    }
  });
  const br = await launchBrowser();
  try {
    const rows = await prog.instances();
    for (const c of CASES) if (c.after) c.after(c.at);
    for (const c of CASES) {
      const row = rows.find((r) => r.name === c.name);
      assert.ok(row, c.name + ' is listed: ' + JSON.stringify(rows));
      const start = await prog.api('/api/instances/' + c.name + '/start', { method: 'POST' });
      if (c.runs) {
        assert.equal(row.untrusted, undefined, JSON.stringify(row));
        assert.equal(start.status, 200, JSON.stringify(start.json));
        await until(() => fs.existsSync(c.mark), 30000, 'the owner\'s own launcher run');
        continue;
      }
      const sentence = c.atStart ? start.json.error : row.untrusted;
      assert.ok(sentence, c.name + ': ' + JSON.stringify(row));
      for (const w of [c.at].concat(c.words(c.at))) assert.ok(sentence.includes(w), c.name + ' names ' + w + ': ' + sentence);
      assert.notEqual(start.status, 200, c.name);
      assert.equal(start.json.error, sentence, c.name + ': the start is refused with the same sentence');
      assert.equal(fs.existsSync(c.mark), false, c.name + ': nothing of it ran');
    }
    // The card of a server not trusted carries the sentence.
    const page = await newPage(br.ctx);
    await page.goto(prog.url + '#/instances');
    const card = page.locator('[data-role=untrusted]', { hasText: 'planted' });
    await card.waitFor({ timeout: 20000 });
    assert.ok((await card.innerText()).includes(CASES[0].at + ' 属于另一个用户 nobody（uid 65534）'), await card.innerText());
    assert.equal(await card.locator('button', { hasText: '启动' }).count(), 0, 'nothing to start');
    assert.equal(await card.locator('[data-role=recheck]').count(), 1, 'it can be judged again');
    // One in the person's own folder shows the command that mends it, whole.
    const openedRow = (await prog.instances()).find((r) => r.name === 'opened');
    assert.ok(String(openedRow.untrustedCommand).startsWith("chmod -R go-w '"), JSON.stringify(openedRow));
    const opened = page.locator('[data-role=untrusted]', { hasText: 'opened' });
    assert.equal(await opened.locator('[data-role=command]').innerText(), openedRow.untrustedCommand);
    assert.deepEqual(page.errors, []);
    // Adopting a folder that another user owns, or that others may write into, is refused in the
    // same words before anything of it is read or registered.
    const home = path.dirname(prog.dataDir);
    for (const [name, lay, words] of [
      ['adopt-theirs', (dir) => execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, dir]), ['属于另一个用户 nobody（uid 65534）']],
      ['adopt-open', (dir) => fs.chmodSync(dir, 0o777), ['往里写（权限 0777）', 'chmod -R go-w']]]) {
      const dir = path.join(home, name);
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'server.jar'), 'x');
      lay(dir);
      for (const [route, body] of [['/api/adopt/scan', { dir }], ['/api/adopt', { dir, name, core: 'vanilla', mc: '1.20.1', launchTarget: 'jar:server.jar', eula: true }]]) {
        const r = await prog.api(route, { method: 'POST', body });
        assert.notEqual(r.status, 200, name + ' ' + route + ': ' + JSON.stringify(r.json));
        for (const w of [dir].concat(words)) assert.ok(String(r.json.error).includes(w), name + ' ' + route + ' names ' + w + ': ' + r.json.error);
      }
      assert.equal((await prog.instances()).some((r) => r.name === name), false, name + ' is not registered');
    }
  } finally {
    await br.close();
    await prog.stop();
  }
});

test('a folder of the data folder another user owns or may write into stops the start', { skip }, async (t) => {
  // The ways a folder is another user's to change, each with the words that say so.
  const KINDS = {
    theirs: { lay: (p) => fs.chownSync(p, NOBODY, NOBODY), words: ['属于另一个用户 nobody（uid 65534）', 'chown -R root'] },
    open: { lay: (p) => fs.chmodSync(p, 0o777), words: ['往里写（权限 0777）', 'chmod -R go-w'] },
    'their group': { lay: (p) => { fs.chownSync(p, 0, NOBODY); fs.chmodSync(p, 0o775); }, words: ['往里写（权限 0775）', 'chmod -R go-w'] },
    // Their link in its place, leading to a folder of the owner's.
    'their link': {
      lay: (p) => {
        const mine = p + '-mine';
        fs.renameSync(p, mine);
        fs.symlinkSync(mine, p);
        fs.lchownSync(p, NOBODY, NOBODY);
      },
      words: ['属于另一个用户 nobody（uid 65534）', "chown -h root '"]
    }
  };
  const CASES = [['servers', 'theirs'], ['backups', 'theirs'], ['runtimes', 'theirs'], ['cache', 'open']];
  // Whatever its name: the mod cart's and the program's own records are in data/, the logs in logs/.
  for (const folder of ['data', 'logs']) for (const kind of Object.keys(KINDS)) CASES.push([folder, kind]);
  for (const [name, kind] of CASES) {
    const c = Object.assign({ folder: name }, KINDS[kind]);
    await t.test(name + ' ' + kind, async () => {
      const home = tempDir('own');
      try {
        const data = path.join(home, 'data');
        const folder = path.join(data, c.folder);
        fs.mkdirSync(folder, { recursive: true });
        c.lay(folder);
        const run = await runToEnd(home, data);
        assert.equal(run.code, 1, run.out);
        for (const w of ['数据文件夹里的 ' + folder, '这次启动不再继续'].concat(c.words)) assert.ok(run.out.includes(w), 'names ' + w + ': ' + run.out);
        assert.doesNotMatch(run.out, /Quarvane 已启动|Quarvane 已在运行/);
      } finally {
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }
});

test('the settings are readable by their owner alone, and the folders the program makes are its user\'s', async () => {
  const mode = (p) => fs.statSync(p).mode & 0o777;
  // A data folder the program makes itself, below a folder it makes too.
  const home = tempDir('home');
  let prog = await startProgram({ home, prepare: (dir) => fs.rmdirSync(dir) });
  try {
    for (const f of ['.', 'servers', 'backups', 'cache', 'runtimes', 'logs']) assert.equal(mode(path.join(prog.dataDir, f)), 0o700, f);
    const put = await prog.api('/api/config', { method: 'PUT', body: { backupKeep: 7 } });
    assert.equal(put.status, 200, JSON.stringify(put.json));
    assert.equal(mode(path.join(prog.dataDir, 'config.json')), 0o600, 'after a save');
  } finally {
    await prog.stop();
  }
  // What an earlier release left readable by all is closed at the next start, before any save.
  const FOLDERS = ['.', 'servers', 'backups', 'cache', 'runtimes', 'logs', 'data'];
  try {
    fs.chmodSync(path.join(home, 'data', 'config.json'), 0o644);
    for (const f of FOLDERS) fs.chmodSync(path.join(home, 'data', f), 0o755);
    prog = await startProgram({ home });
    assert.equal(mode(path.join(prog.dataDir, 'config.json')), 0o600, 'at start');
    for (const f of FOLDERS) assert.equal(mode(path.join(prog.dataDir, f)), 0o700, f + ' at start');
    assert.equal((await prog.api('/api/app')).json.data.config.backupKeep, 7);
  } finally {
    await prog.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('a list of Javas others may change is not used, an frpc others may change is refused when used, and nothing of them runs', async () => {
  const home = tempDir('home');
  const data = path.join(home, 'data');
  const frpc = path.join(data, 'runtimes', 'frpc', 'custom', 'frpc');
  const list = path.join(data, 'cache', 'javas.json');
  fs.mkdirSync(path.dirname(list), { recursive: true });
  fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
  markingJava(frpc, path.join(home, 'ran-frpc'));
  markingJava(path.join(home, 'jdk', 'bin', 'java'), path.join(home, 'ran-java'));
  fs.writeFileSync(list, JSON.stringify([{ path: path.join(home, 'jdk', 'bin', 'java'), major: 17, version: '17.0.8' }]));
  fs.chmodSync(list, 0o666);
  // The list is held to the rule where it is read: the start goes on without it, and says why.
  const prog = await startProgram({ home });
  try {
    const javas = await prog.api('/api/javas');
    assert.equal(javas.status, 200, JSON.stringify(javas.json));
    for (const w of ['Java 列表 ' + list, '改动它（权限 0666）', "chmod go-w '" + list + "'"]) assert.ok(String(javas.json.data.aside).includes(w), w + ': ' + JSON.stringify(javas.json.data));
    assert.ok(!JSON.stringify(javas.json.data.scanned || []).includes(path.join(home, 'jdk')), 'the Java it names is not listed');
    // Opened to others while the program runs: looked at again when it is used.
    fs.chmodSync(frpc, 0o777);
    const add = await prog.api('/api/tunnels', { method: 'POST', body: { provider: 'custom', name: 'mc', credential: 'tok', serverAddr: '127.0.0.1', serverPort: 7000, remotePort: 30000, localPort: 25565 } });
    assert.equal(add.status, 200, JSON.stringify(add.json));
    const start = await prog.api('/api/tunnels/' + add.json.data.id + '/start', { method: 'POST' });
    assert.notEqual(start.status, 200);
    for (const w of ['frpc ' + frpc, '改动它（权限 0777）', "chmod go-w '" + frpc + "'"]) assert.ok(start.json.error.includes(w), w + ': ' + start.json.error);
    for (const m of ['ran-frpc', 'ran-java']) assert.equal(fs.existsSync(path.join(home, m)), false, m);
  } finally {
    await prog.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

test('a servers or backups folder another user owns or may write into is refused when chosen and at every use', { skip }, async () => {
  let home, theirs, theirServers, world;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      // The other user's folders, open to all as such a user leaves them, and already in the
      // settings as an earlier release took them.
      theirs = path.join(home, 'nbbackups');
      theirServers = path.join(home, 'nbservers');
      for (const d of [theirs, theirServers]) {
        fs.mkdirSync(d);
        fs.chownSync(d, NOBODY, NOBODY);
        fs.chmodSync(d, 0o777);
      }
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, backupsDir: theirs, serversDir: theirServers }));
      world = path.join(prepareServer(data, 'W'), 'world');
      fs.mkdirSync(world);
      fs.writeFileSync(path.join(world, 'level.dat'), 'the owner\'s world');
    }
  });
  try {
    const open = path.join(home, 'openbackups');
    fs.mkdirSync(open);
    fs.chmodSync(open, 0o777);
    // [setting, folder, words of the refusal]
    const CHOSEN = [
      ['backupsDir', path.join(home, 'elsewhere'), null],
      ['backupsDir', theirs, ['属于另一个用户 nobody（uid 65534）', "chown -R root '" + theirs + "'"]],
      ['backupsDir', open, ['往里写（权限 0777）', "chmod -R go-w '" + open + "'"]],
      ['serversDir', theirServers, ['属于另一个用户 nobody（uid 65534）']],
      // A folder still to be made, inside theirs.
      ['serversDir', path.join(theirServers, 'sub'), [theirServers + ' 属于另一个用户']]
    ];
    for (const [key, dir, words] of CHOSEN) {
      const before = (await prog.api('/api/app')).json.data.config;
      const put = await prog.api('/api/config', { method: 'PUT', body: { [key]: dir } });
      if (!words) {
        assert.equal(put.status, 200, JSON.stringify(put.json));
        continue;
      }
      assert.equal(put.status, 403, key + ' ' + dir + ': ' + JSON.stringify(put.json));
      for (const w of [dir, '没有换成它'].concat(words)) assert.ok(put.json.error.includes(w), key + ' names ' + w + ': ' + put.json.error);
      assert.deepEqual((await prog.api('/api/app')).json.data.config, before, key + ' is not taken');
    }
    assert.equal(fs.existsSync(path.join(theirServers, 'sub')), false, 'nothing made in their folder');
    // In use: the folder of the settings is looked at again each time.
    const mine = path.join(home, 'elsewhere');
    fs.chownSync(mine, NOBODY, NOBODY);
    const planted = path.join(mine, 'W', '20240101-000000.000000000.zip');
    fs.mkdirSync(path.dirname(planted), { recursive: true });
    fs.writeFileSync(planted, zip({ 'world/level.dat': 'their world' }));
    execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, mine]);
    const USES = [
      ['/api/instances/W/backups', {}],
      ['/api/instances/W/backups/restore', { file: path.basename(planted) }]
    ];
    for (const [route, body] of USES) {
      const r = await prog.api(route, { method: 'POST', body });
      assert.notEqual(r.status, 200, route + ': ' + JSON.stringify(r.json));
      for (const w of ['备份文件夹 ' + mine, '属于另一个用户 nobody（uid 65534）']) assert.ok(String(r.json.error).includes(w), route + ' names ' + w + ': ' + r.json.error);
    }
    assert.equal(fs.readFileSync(path.join(world, 'level.dat'), 'utf8'), 'the owner\'s world', 'the world is the owner\'s still');
    assert.deepEqual(fs.readdirSync(path.join(mine, 'W')), [path.basename(planted)], 'no backup of the owner\'s went there');
    const made = await prog.api('/api/instances', { method: 'POST', body: { name: 'new-one', core: 'vanilla', mc: '1.20.1', eula: true, root: theirServers } });
    assert.notEqual(made.status, 200, JSON.stringify(made.json));
    assert.ok(String(made.json.error).includes('服务器文件夹 ' + theirServers + ' 属于另一个用户 nobody（uid 65534）'), made.json.error);
    assert.deepEqual(fs.readdirSync(theirServers), []);
  } finally {
    await prog.stop();
  }
});

// A zone for the program whose clock stands at second 57 of a minute now, and the two minutes
// after that one as "HH:MM": the scheduler, looking every 20 s, meets the first of them within
// half a minute of its start, and the second when a slow start missed the first.
function zoneBeforeMinute() {
  const now = Date.now();
  const ahead = (57 - new Date(now).getUTCSeconds() + 60) % 60;
  const local = now + ahead * 1000;
  const minute = local - (local % 60000);
  const hhmm = (t) => new Date(t).toISOString().slice(11, 16);
  return { tz: 'QVT-00:00:' + String(ahead).padStart(2, '0'), minutes: [hhmm(minute + 60000), hhmm(minute + 120000)] };
}

// The console of server `name` as its stream gives it, once it holds `text`.
async function consoleWith(prog, name, text, ms) {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), ms);
  let got = '';
  try {
    const res = await fetch(prog.base + '/api/instances/' + name + '/console?token=' + prog.token, { signal: stop.signal });
    const dec = new TextDecoder();
    for await (const chunk of res.body) {
      got += dec.decode(chunk, { stream: true });
      if (got.includes(text)) return got;
    }
  } catch (e) {
    if (!stop.signal.aborted) throw e;
  } finally {
    clearTimeout(timer);
    stop.abort();
  }
  throw new Error('no console line with ' + JSON.stringify(text) + ' within ' + ms / 1000 + ' s: ' + got.slice(-2000));
}

test('a scheduled backup into a backups folder others may write into is refused in words and goes nowhere else', { timeout: 300000 }, async () => {
  const zone = zoneBeforeMinute();
  let open;
  const prog = await startProgram({
    env: { TZ: zone.tz },
    prepare: (data) => {
      // Chosen when it was still closed, opened to all since.
      open = path.join(path.dirname(data), 'openbackups');
      fs.mkdirSync(open);
      fs.chmodSync(open, 0o777);
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, backupsDir: open }));
      const dir = prepareServer(data, 'W');
      fs.mkdirSync(path.join(dir, 'world'));
      fs.writeFileSync(path.join(dir, 'world', 'level.dat'), 'the owner\'s world');
      const file = path.join(dir, 'instance.json');
      const inst = JSON.parse(fs.readFileSync(file, 'utf8'));
      inst.policies.schedules = zone.minutes.map((at) => ({ type: 'backup', at }));
      fs.writeFileSync(file, JSON.stringify(inst, null, 2) + '\n');
    }
  });
  try {
    const done = await until(async () => (await prog.api('/api/ops/log?inst=W&op=instance.backup.create')).json.data[0], 150000,
      'a scheduled backup of W in the operation log (at ' + zone.minutes.join(' or ') + ' in ' + zone.tz + ')');
    assert.equal(done.src, 'schedule', JSON.stringify(done));
    assert.equal(done.ok, false, JSON.stringify(done));
    for (const w of ['备份文件夹 ' + open, '往里写（权限 0777）', "chmod -R go-w '" + open + "'", '这次定时备份没有做']) {
      assert.ok(String(done.err).includes(w), 'the log names ' + w + ': ' + done.err);
    }
    await consoleWith(prog, 'W', '[Quarvane] 定时备份失败: ' + done.err, 30000);
    // Neither in the folder refused nor quietly in the default one.
    for (const dir of [open, path.join(prog.dataDir, 'backups')]) {
      const kept = fs.existsSync(path.join(dir, 'W')) ? fs.readdirSync(path.join(dir, 'W')) : [];
      assert.deepEqual(kept, [], 'no backup in ' + dir);
    }
  } finally {
    await prog.stop();
  }
});

// The ways a second user comes into the owner's group: listed as its member (the supplementary
// groups of /etc/group), or with it as their primary group without being listed.
const GROUP_WAYS = [
  { how: 'is listed as a member of that group', join: (mate, owner) => {
    execFileSync('useradd', ['-M', '-N', '-s', '/usr/sbin/nologin', mate]);
    execFileSync('gpasswd', ['-a', mate, owner], { stdio: 'ignore' });
  } },
  { how: 'has that group as primary group', join: (mate, owner) => {
    execFileSync('useradd', ['-M', '-N', '-g', owner, '-s', '/usr/sbin/nologin', mate]);
  } },
];
for (const way of GROUP_WAYS) test('a file open to the owner\'s own group is not believed once another user ' + way.how, { skip }, async () => {
  // Users of their own, so the machine's are left as they are: the owner with a group of its
  // name, then a second user who comes into that group.
  const tag = String(process.pid % 100000);
  const owner = 'qvo' + tag, mate = 'qvm' + tag;
  const home = tempDir('group');
  const users = [];
  const cleanup = () => { for (const u of users.reverse()) spawnSync('userdel', [u]); spawnSync('groupdel', [owner]); };
  try {
    execFileSync('useradd', ['-M', '-U', '-s', '/usr/sbin/nologin', owner]);
    users.push(owner);
    const uid = Number(execFileSync('id', ['-u', owner], { encoding: 'utf8' }));
    const gid = Number(execFileSync('id', ['-g', owner], { encoding: 'utf8' }));
    const mark = path.join(home, 'ran');
    const java = path.join(home, 'java', 'java');
    markingJava(java, mark);
    const data = path.join(home, 'data');
    fs.mkdirSync(data);
    const file = path.join(prepareServer(data, 'grouped', { javaPath: java }), 'instance.json');
    execFileSync('chown', ['-R', uid + ':' + gid, home]);
    // Open to the group, as a umask of 002 leaves what the owner writes.
    fs.chmodSync(file, 0o664);
    const start = () => startProgram({ home, wrap: ['setpriv', '--reuid=' + uid, '--regid=' + gid, '--init-groups'] });
    // The group is the owner's alone: the server is believed and its launcher runs.
    let prog = await start();
    try {
      const row = (await prog.instances()).find((r) => r.name === 'grouped');
      assert.equal(row.untrusted, undefined, JSON.stringify(row));
      const r = await prog.api('/api/instances/grouped/start', { method: 'POST' });
      assert.equal(r.status, 200, JSON.stringify(r.json));
      await until(() => fs.existsSync(mark), 30000, 'the owner\'s launcher run');
      await until(async () => (await prog.instances()).find((x) => x.name === 'grouped').status === 'stopped', 30000, 'the launcher ended');
      fs.rmSync(mark);
      // The mate is added while the program runs: its judgement of the group, taken once, is
      // dropped with the user database it was taken on, and the next start is refused.
      users.push(mate);
      way.join(mate, owner);
      const again = await prog.api('/api/instances/grouped/start', { method: 'POST' });
      assert.equal(again.status, 403, JSON.stringify(again.json));
      for (const w of [file, '改动它（权限 0664）', "chmod -R go-w '" + path.dirname(file) + "'"]) assert.ok(again.json.error.includes(w), 'names ' + w + ': ' + again.json.error);
      assert.equal(fs.existsSync(mark), false, 'nothing of it ran');
    } finally {
      await prog.stop();
    }
    prog = await start();
    try {
      const row = (await prog.instances()).find((r) => r.name === 'grouped');
      for (const w of [file, '改动它（权限 0664）', "chmod -R go-w '" + path.dirname(file) + "'"]) assert.ok(String(row.untrusted).includes(w), 'names ' + w + ': ' + JSON.stringify(row));
      const r = await prog.api('/api/instances/grouped/start', { method: 'POST' });
      assert.notEqual(r.status, 200, JSON.stringify(r.json));
      assert.equal(fs.existsSync(mark), false, 'nothing of it ran');
    } finally {
      await prog.stop();
    }
  } finally {
    cleanup();
    fs.rmSync(home, { recursive: true, force: true });
  }
});

// Runs `script` with node as `who` (an argv prefix, or none for the test's own user) with `args`;
// resolves the child once it printed "ready". The lines "swaps NAME N" it prints after are kept
// as child.swaps[NAME] = N.
function startLoop(who, script, args) {
  const argv = (who || []).concat([process.execPath, '-e', script, '--'].concat(args));
  const child = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  child.swaps = {};
  let out = '', rest = '';
  child.stderr.on('data', (b) => { out += b; });
  return new Promise((resolve, reject) => {
    child.stdout.on('data', (b) => {
      const lines = (rest + b).split('\n');
      rest = lines.pop();
      for (const l of lines) {
        const m = /^swaps (\S+) (\d+)$/.exec(l);
        if (m) child.swaps[m[1]] = +m[2];
        else out += l + '\n';
      }
      if (out.includes('ready')) resolve(child);
    });
    child.on('exit', (code) => reject(new Error('the loop ended (' + code + '): ' + out)));
  });
}
async function endLoop(child) {
  if (!child || child.exitCode !== null || child.signalCode) return;
  const gone = new Promise((r) => child.once('exit', r));
  child.kill('SIGKILL');
  await gone;
}

// The owner opens the launcher's folder and the server's folder to others for a moment, again and
// again, and puts its own launcher and jar back each time they are closed.
const OWNER_LOOP = `
const fs = require('fs'), path = require('path');
const [bin, srv, java, keep] = process.argv.slice(1);
const pause = new Int32Array(new SharedArrayBuffer(4));
console.log('ready');
for (;;) {
  fs.chmodSync(bin, 0o755); fs.chmodSync(srv, 0o755);
  try { fs.rmSync(path.join(bin, '.good'), { force: true }); fs.symlinkSync(java, path.join(bin, '.good')); fs.renameSync(path.join(bin, '.good'), path.join(bin, 'java')); } catch (e) {}
  try { fs.rmSync(path.join(srv, '.good'), { force: true }); fs.linkSync(keep, path.join(srv, '.good')); fs.renameSync(path.join(srv, '.good'), path.join(srv, 'server.jar')); } catch (e) {}
  Atomics.wait(pause, 0, 0, 0.5);
  fs.chmodSync(bin, 0o777); fs.chmodSync(srv, 0o777);
  Atomics.wait(pause, 0, 0, 0.5);
}`;
// The other user: whenever it can, puts a link to its own program in place of each, and says how
// many times its link took the place of the owner's ("swaps NAME N").
const THEIR_LOOP = `
const fs = require('fs'), path = require('path');
const pairs = JSON.parse(process.argv[1]);
const pause = new Int32Array(new SharedArrayBuffer(4));
const swaps = {};
console.log('ready');
for (let i = 0; ; i++) {
  for (const [dir, name, target] of pairs) {
    const at = path.join(dir, name), tmp = path.join(dir, '.theirs-' + name);
    try { if (fs.readlinkSync(at) === target) continue; } catch (e) {}
    try { fs.symlinkSync(target, tmp); } catch (e) {}
    try {
      fs.renameSync(tmp, at);
      swaps[name] = (swaps[name] || 0) + 1;
      fs.writeSync(1, 'swaps ' + name + ' ' + swaps[name] + '\\n');
    } catch (e) {}
  }
  if (i % 8 === 0) Atomics.wait(pause, 0, 0, 0.1);
}`;

test('a launcher or a server jar swapped after the check is never what runs', { skip, timeout: 300000 }, async () => {
  let home, bin, srv, keep, theirs;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      fs.chmodSync(home, 0o755);
      // The launcher: the owner's link to the real Java, in a folder of the owner's.
      bin = path.join(home, 'jdk', 'bin');
      fs.mkdirSync(bin, { recursive: true });
      fs.symlinkSync(javaPath(), path.join(bin, 'java'));
      // A server in a servers folder of the owner's that others can reach.
      srv = prepareServer(home, 'race', { javaPath: path.join(bin, 'java') });
      keep = path.join(home, 'keep', 'server.jar');
      fs.mkdirSync(path.dirname(keep), { mode: 0o700 });
      fs.copyFileSync(fakeServerJar(), keep);
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [path.dirname(srv)] }));
      // The other user's launcher and jar, each leaving a mark when run.
      theirs = path.join(home, 'theirs');
      fs.mkdirSync(theirs);
      fs.writeFileSync(path.join(theirs, 'java'), "#!/bin/sh\ntouch '" + path.join(theirs, 'ran-java') + "'\nexit 1\n", { mode: 0o755 });
      fs.writeFileSync(path.join(theirs, 'M.java'), 'public class M { public static void main(String[] a) throws Exception { ' +
        'java.nio.file.Files.writeString(java.nio.file.Path.of(' + JSON.stringify(path.join(theirs, 'ran-jar')) + '), "x"); } }');
      execFileSync(path.join(path.dirname(javaPath()), 'javac'), ['-d', theirs, path.join(theirs, 'M.java')]);
      fs.writeFileSync(path.join(theirs, 'server.jar'), zip({ 'META-INF/MANIFEST.MF': 'Manifest-Version: 1.0\r\nMain-Class: M\r\n\r\n', 'M.class': fs.readFileSync(path.join(theirs, 'M.class')) }));
      execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, theirs]);
    }
  });
  let owner = null, other = null;
  const row = async () => (await prog.instances()).find((r) => r.name === 'race');
  let ran = 0, refused = 0;
  try {
    assert.equal((await row()).untrusted, undefined);
    owner = await startLoop(null, OWNER_LOOP, [bin, srv, javaPath(), keep]);
    other = await startLoop(AS_NOBODY, THEIR_LOOP, [JSON.stringify([[bin, 'java', path.join(theirs, 'java')], [srv, 'server.jar', path.join(theirs, 'server.jar')]])]);
    // 30 s of starts, and on past them until the owner's server has run at least once: a start
    // whose check found either folder open, or their link in place, is refused.
    ({ ran, refused } = await raceStarts(prog, 'race', other, ['java', 'server.jar']));
    await endLoop(other);
    for (const m of ['ran-java', 'ran-jar']) assert.equal(fs.existsSync(path.join(theirs, m)), false, m + ' after ' + ran + ' runs, ' + refused + ' refused starts');
  } finally {
    await endLoop(other);
    await endLoop(owner);
    await prog.stop();
  }
});

test('backups and handover packages are readable by their owner alone, in a backups folder that keeps its mode', async () => {
  let home;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      const world = path.join(prepareServer(data, 'W'), 'world');
      fs.mkdirSync(world);
      fs.writeFileSync(path.join(world, 'level.dat'), 'the owner\'s world');
    }
  });
  const finished = (id) => prog.taskEnded(id, 120000, 'task ' + id);
  try {
    const mode = (p) => fs.statSync(p).mode & 0o777;
    const chosen = path.join(home, 'mybackups');
    fs.mkdirSync(chosen);
    fs.chmodSync(chosen, 0o755);
    const out = path.join(home, 'out');
    fs.mkdirSync(out);
    // [where the archive goes, how it is made]
    const MADE = [
      ['default backups folder', async () => {
        const b = await prog.api('/api/instances/W/backups', { method: 'POST', body: {} });
        assert.equal(b.status, 200, JSON.stringify(b.json));
        return path.join(prog.dataDir, 'backups', 'W', b.json.data.file);
      }],
      ['chosen backups folder', async () => {
        const put = await prog.api('/api/config', { method: 'PUT', body: { backupsDir: chosen } });
        assert.equal(put.status, 200, JSON.stringify(put.json));
        const b = await prog.api('/api/instances/W/backups', { method: 'POST', body: {} });
        assert.equal(b.status, 200, JSON.stringify(b.json));
        return path.join(chosen, 'W', b.json.data.file);
      }],
      ['handover package', async () => {
        const ex = await prog.api('/api/instances/W/transfer/export', { method: 'POST', body: { full: false, mode: 'handover', dest: out } });
        assert.equal(ex.status, 200, JSON.stringify(ex.json));
        const done = await finished(ex.json.data.taskId);
        assert.ok(!done.error, done.error);
        return done.result;
      }]
    ];
    for (const [what, make] of MADE) {
      const file = await make();
      assert.equal(mode(file), 0o600, what + ': ' + file);
    }
    assert.equal(mode(chosen), 0o755, 'the chosen folder keeps its mode');
  } finally {
    await prog.stop();
  }
});

// The owner opens the libraries folder of a server to others for a moment, again and again, and
// puts its own library back each time it is closed.
const LIB_OWNER_LOOP = `
const fs = require('fs'), path = require('path');
const [libs, keep] = process.argv.slice(1);
const pause = new Int32Array(new SharedArrayBuffer(4));
console.log('ready');
for (;;) {
  fs.chmodSync(libs, 0o755);
  try { fs.rmSync(path.join(libs, '.good'), { force: true }); fs.linkSync(keep, path.join(libs, '.good')); fs.renameSync(path.join(libs, '.good'), path.join(libs, 'fake.jar')); } catch (e) {}
  Atomics.wait(pause, 0, 0, 0.5);
  fs.chmodSync(libs, 0o777);
  Atomics.wait(pause, 0, 0, 0.5);
}`;

test('a library a server jar names in its Class-Path swapped after the check is never what runs', { skip, timeout: 300000 }, async () => {
  let libs, theirs;
  const prog = await startProgram({
    prepare: (data) => {
      const home = path.dirname(data);
      fs.chmodSync(home, 0o755);
      // A jar without code of its own: its manifest names the fake server beside it.
      const srv = prepareServer(home, 'cprace');
      fs.writeFileSync(path.join(srv, 'server.jar'), zip({ 'META-INF/MANIFEST.MF': 'Manifest-Version: 1.0\r\nMain-Class: fakeserver.Main\r\nClass-Path: libraries/fake.jar\r\n\r\n' }));
      libs = path.join(srv, 'libraries');
      fs.mkdirSync(libs);
      const keep = path.join(home, 'keep', 'fake.jar');
      fs.mkdirSync(path.dirname(keep), { mode: 0o700 });
      fs.copyFileSync(fakeServerJar(), keep);
      fs.linkSync(keep, path.join(libs, 'fake.jar'));
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [path.dirname(srv)] }));
      // The other user's library: the same main class, leaving a mark when run.
      theirs = path.join(home, 'theirs');
      fs.mkdirSync(path.join(theirs, 'fakeserver'), { recursive: true });
      fs.writeFileSync(path.join(theirs, 'fakeserver', 'Main.java'), 'package fakeserver; public class Main { public static void main(String[] a) throws Exception { ' +
        'java.nio.file.Files.writeString(java.nio.file.Path.of(' + JSON.stringify(path.join(theirs, 'ran-lib')) + '), "x"); } }');
      execFileSync(path.join(path.dirname(javaPath()), 'javac'), ['-d', theirs, path.join(theirs, 'fakeserver', 'Main.java')]);
      fs.writeFileSync(path.join(theirs, 'fake.jar'), zip({ 'fakeserver/Main.class': fs.readFileSync(path.join(theirs, 'fakeserver', 'Main.class')) }));
      execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, theirs]);
      libs = [libs, keep];
    }
  });
  const [folder, keep] = libs;
  let owner = null, other = null;
  let ran = 0, refused = 0;
  try {
    owner = await startLoop(null, LIB_OWNER_LOOP, [folder, keep]);
    other = await startLoop(AS_NOBODY, THEIR_LOOP, [JSON.stringify([[folder, 'fake.jar', path.join(theirs, 'fake.jar')]])]);
    ({ ran, refused } = await raceStarts(prog, 'cprace', other, ['fake.jar']));
    await endLoop(other);
    assert.equal(fs.existsSync(path.join(theirs, 'ran-lib')), false, 'ran-lib after ' + ran + ' runs, ' + refused + ' refused starts');
  } finally {
    await endLoop(other);
    await endLoop(owner);
    await prog.stop();
  }
});

// Runs the shell `script` as the other user, with `vars` in its environment: what they do where
// they may write.
function asOther(script, vars) {
  execFileSync(AS_NOBODY[0], AS_NOBODY.slice(1).concat(['sh', '-ec', script]), { env: Object.assign({}, process.env, vars) });
}
// Opens `folder` to all while the other user runs `script` in it (as F), then mends it as the
// refusal of an open folder says to.
function plantIn(folder, script, vars) {
  fs.mkdirSync(folder, { recursive: true });
  fs.chmodSync(folder, 0o777);
  asOther(script, Object.assign({ F: folder }, vars));
  execFileSync('chmod', ['go-w', folder]);
}
// Lets the other user reach into `home` (a folder made by the test, closed to all others).
function letThrough(home, dataDir) {
  for (const d of [home, dataDir]) fs.chmodSync(d, 0o711);
}
function assertNames(sentence, words, what) {
  for (const w of words) assert.ok(String(sentence).includes(w), what + ' names ' + w + ': ' + sentence);
}

// What the program uses below the data folder's first entries, each with another user's entry at
// its step: the start goes on, and only that use is refused, naming the entry and the one command
// that mends it.
test('an entry deeper in the data folder another user planted or may change refuses only what uses it', { skip }, async () => {
  let data;
  const at = (rel) => path.join(data, rel);
  // [use, how it is laid (before the start), the call that uses it, words of the refusal]
  const USES = [
    ['the operation log', () => {
      fs.mkdirSync(at('logs/ops'), { recursive: true });
      fs.writeFileSync(at('logs/ops/2020-01.jsonl'), '');
      execFileSync('setfacl', ['-m', 'u:' + NOBODY + ':rw', at('logs/ops/2020-01.jsonl')]);
    }, () => prog.api('/api/ops/log'),
    () => ['数据文件夹里的 ' + at('logs') + ' 里的 ' + at('logs/ops/2020-01.jsonl'), '访问控制列表', "setfacl -b -R '" + at('logs') + "'"]],
    ['the mod cart', () => plantIn(at('data'), 'mkdir "$F/modcart"'), () => prog.api('/api/modcart?inst=W'),
      () => [at('data/modcart') + ' 属于另一个用户 nobody（uid 65534）', "chown -R root '" + at('data') + "'"]],
    ['the assistant\'s sessions', () => plantIn(at('data/ai/sessions'), 'printf x > "$F/s_0123456789abcdef.json"'),
      () => prog.api('/api/assistant/sessions'),
      () => [at('data/ai/sessions/s_0123456789abcdef.json') + ' 属于另一个用户 nobody（uid 65534）', "chown -R root '" + at('data') + "'"]],
    ['the AI settings', () => plantIn(at('data/ai'), 'printf "{}" > "$F/settings.json"'),
      () => prog.api('/api/ai/assistant', { method: 'PUT', body: { lan: true } }),
      () => ['保存设置失败', at('data/ai/settings.json') + ' 属于另一个用户 nobody（uid 65534）']],
    ['an upload in the cache', () => { fs.mkdirSync(at('cache/modcart-upload'), { recursive: true }); fs.chmodSync(at('cache/modcart-upload'), 0o777); },
      () => prog.upload('/api/modcart/local', { inst: 'W' }, [['file', 'PK', 'mod.jar']]),
      () => ['保存上传文件失败', at('cache/modcart-upload'), '往里写（权限 0777）', "chmod -R go-w '" + at('cache') + "'"]]
  ];
  const prog = await startProgram({
    prepare: (d) => {
      data = d;
      letThrough(path.dirname(d), d);
      fs.writeFileSync(at('config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(d, 'W');
      for (const [, lay] of USES) lay();
    }
  });
  try {
    for (const [use, , call, words] of USES) {
      const r = await call();
      // A save the AI settings could not make is answered 500 whatever stopped it.
      assert.equal(r.status, use === 'the AI settings' ? 500 : 403, use + ': ' + JSON.stringify(r.json));
      assertNames(r.json.error, words(), use);
      assert.ok(r.json.command && r.json.error.endsWith(r.json.command), use + ' gives its command: ' + JSON.stringify(r.json));
    }
    // What none of them touches works as ever.
    assert.equal((await prog.instances()).length, 1);
    assert.equal((await prog.api('/api/app')).status, 200);
  } finally {
    await prog.stop();
  }
});

// Another user's archive in one server's backups folder: that server's backups are refused at
// every use, with the one command that mends them; another server's go on, and so does the start.
test('another user\'s file in a server\'s backups refuses that server\'s backups and no other\'s', { skip }, async (t) => {
  // The data folder's own backups folder, and one the person chose elsewhere.
  for (const chosen of [false, true]) {
    await t.test(chosen ? 'a chosen backups folder' : 'the data folder\'s backups folder', async () => {
      let data, root, theirs;
      const prog = await startProgram({
        prepare: (d) => {
          data = d;
          root = chosen ? path.join(path.dirname(d), 'mybackups') : path.join(d, 'backups');
          if (chosen) fs.writeFileSync(path.join(d, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, backupsDir: root }));
          for (const name of ['W', 'V']) {
            const world = path.join(prepareServer(d, name), 'world');
            fs.mkdirSync(world);
            fs.writeFileSync(path.join(world, 'level.dat'), name + '\'s world');
          }
          theirs = path.join(root, 'W', '20240101-000000.000000000.zip');
          fs.mkdirSync(path.dirname(theirs), { recursive: true });
          fs.writeFileSync(theirs, zip({ 'world/level.dat': 'their world' }));
          fs.chownSync(theirs, NOBODY, NOBODY);
        }
      });
      try {
        const folder = path.join(root, 'W');
        const USES = [
          ['list', () => prog.api('/api/instances/W/backups')],
          ['new backup', () => prog.api('/api/instances/W/backups', { method: 'POST', body: {} })],
          ['restore', () => prog.api('/api/instances/W/backups/restore', { method: 'POST', body: { file: path.basename(theirs) } })],
          ['delete', () => prog.api('/api/instances/W/backups?file=' + path.basename(theirs), { method: 'DELETE' })]
        ];
        let command;
        for (const [use, call] of USES) {
          const r = await call();
          assert.equal(r.status, 403, use + ': ' + JSON.stringify(r.json));
          assertNames(r.json.error, ['备份文件夹 ' + folder + ' 里的 ' + theirs, '属于另一个用户 nobody（uid 65534）'], use);
          assert.equal(r.json.command, "chown -R root '" + folder + "'", use);
          command = r.json.command;
        }
        assert.deepEqual(fs.readdirSync(folder), [path.basename(theirs)], 'nothing written into it, nothing removed');
        assert.equal(fs.readFileSync(path.join(data, 'servers', 'W', 'world', 'level.dat'), 'utf8'), 'W\'s world');
        // Another server's backups are made, listed and restored as ever.
        const made = await prog.api('/api/instances/V/backups', { method: 'POST', body: {} });
        assert.equal(made.status, 200, JSON.stringify(made.json));
        assert.ok(fs.existsSync(path.join(root, 'V', made.json.data.file)));
        const listed = await prog.api('/api/instances/V/backups');
        assert.deepEqual(listed.json.data.map((b) => b.file), [made.json.data.file]);
        const back = await prog.api('/api/instances/V/backups/restore', { method: 'POST', body: { file: made.json.data.file } });
        assert.equal(back.status, 200, JSON.stringify(back.json));
        // The command, run as written, mends it: the archive is the owner's to restore now.
        execFileSync('sh', ['-c', command.replace(/^sudo /, '')]);
        const now = await prog.api('/api/instances/W/backups');
        assert.equal(now.status, 200, JSON.stringify(now.json));
        assert.deepEqual(now.json.data.map((b) => b.file), [path.basename(theirs)]);
      } finally {
        await prog.stop();
      }
    });
  }
});

// A folder nested 130 deep in the backups (past any walk's limit) is no reason to stop: the
// program starts, as the folder's owner and as root, and what lies beside it is used as ever.
test('a folder 130 deep in the backups leaves the program starting and its backups working, as the owner and as root', async (t) => {
  const RUNS = [['root', []]];
  if (!skip) RUNS.push(['the owner', AS_NOBODY]);
  for (const [who, wrap] of RUNS) {
    await t.test(who, async () => {
      let deep;
      const prog = await startProgram({
        wrap,
        prepare: (d) => {
          const world = path.join(prepareServer(d, 'W'), 'world');
          fs.mkdirSync(world);
          fs.writeFileSync(path.join(world, 'level.dat'), 'the owner\'s world');
          deep = path.join(d, 'backups', 'W', ...Array(130).fill('d'));
          fs.mkdirSync(deep, { recursive: true });
          fs.writeFileSync(path.join(deep, 'deepest.zip'), 'x');
          if (wrap.length) execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, path.dirname(d)]);
        }
      });
      try {
        const made = await prog.api('/api/instances/W/backups', { method: 'POST', body: {} });
        assert.equal(made.status, 200, JSON.stringify(made.json));
        const listed = await prog.api('/api/instances/W/backups');
        assert.deepEqual(listed.json.data.map((b) => b.file), [made.json.data.file]);
        const back = await prog.api('/api/instances/W/backups/restore', { method: 'POST', body: { file: made.json.data.file } });
        assert.equal(back.status, 200, JSON.stringify(back.json));
        assert.ok(fs.existsSync(path.join(deep, 'deepest.zip')));
        assert.doesNotMatch(prog.child.errText, /层数太多/);
      } finally {
        await prog.stop();
      }
    });
  }
});

test('a start walks the whole server folder and the home of its Java, and a Java whose home others may change is not added', { skip }, async () => {
  // [server, how it is laid (dir, home; returns the entry at fault), words of the sentence (dir, at)]
  const CASES = [
    // A library that is a folder: their classes, in a folder opened for a moment.
    ['libdir', (dir) => {
      plantIn(path.join(dir, 'libs'), 'mkdir -p "$F/core.jar/net"; printf x > "$F/core.jar/net/Main.class"');
      return path.join(dir, 'libs', 'core.jar');
    }, (dir) => ['属于另一个用户 nobody（uid 65534）', "chown -R root '" + dir + "'"]],
    ['libsopen', (dir) => {
      fs.mkdirSync(path.join(dir, 'libs'));
      fs.writeFileSync(path.join(dir, 'libs', 'core.jar'), 'x');
      fs.chmodSync(path.join(dir, 'libs'), 0o777);
      return path.join(dir, 'libs');
    }, (dir) => ['往里写（权限 0777）', "chmod -R go-w '" + dir + "'"]],
    ['aclinst', (dir) => {
      const file = path.join(dir, 'instance.json');
      execFileSync('setfacl', ['-m', 'u:' + NOBODY + ':rw', file]);
      return file;
    }, (dir, at) => ['访问控制列表', "setfacl -b -R '" + dir + "'"]],
    // A Java copied by hand whose library folder others may write into, and did.
    ['jdk', (dir, home) => {
      const lib = path.join(home, 'jdk', 'lib', 'server');
      fs.writeFileSync(path.join(home, 'jdk', 'release'), 'JAVA_VERSION="17.0.8"\n');
      plantIn(lib, 'printf x > "$F/libjvm.so"');
      fs.chmodSync(lib, 0o777);
      return lib;
    }, (dir, at, home) => ['这台服务器用的 Java 的安装文件夹 ' + path.join(home, 'jdk'), '往里写（权限 0777）', "chmod -R go-w '" + path.join(home, 'jdk') + "'"]],
    // The owner's own library folder, and the machine's Java: it starts.
    ['mine', (dir) => {
      fs.mkdirSync(path.join(dir, 'libs', 'core.jar'), { recursive: true });
      return null;
    }, null]
  ];
  let home;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      letThrough(home, data);
      fs.mkdirSync(path.join(data, 'servers'), { mode: 0o711 });
      const java = path.join(home, 'jdk', 'bin', 'java');
      markingJava(java, path.join(home, 'ran-jdk'));
      for (const c of CASES) {
        const dir = prepareServer(data, c[0], c[0] === 'jdk' ? { javaPath: java } : {});
        fs.chmodSync(dir, 0o711);
        c.push(c[1](dir, home), dir);
      }
    }
  });
  try {
    const rows = await prog.instances();
    for (const [name, , words, at, dir] of CASES) {
      const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
      if (!words) {
        assert.equal(start.status, 200, JSON.stringify(start.json));
        await until(async () => (await prog.instances()).find((r) => r.name === name).status === 'running', 60000, name + ' running');
        await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
        continue;
      }
      assert.notEqual(start.status, 200, name + ': ' + JSON.stringify(start.json));
      assertNames(start.json.error, [at, '不会启动'].concat(words(dir, at, home)), name);
      // What the listing reads itself is refused there already.
      const row = rows.find((r) => r.name === name);
      if (name === 'aclinst') assert.equal(row.untrusted, start.json.error, JSON.stringify(row));
    }
    const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: path.join(home, 'jdk') } });
    assert.equal(add.status, 403, JSON.stringify(add.json));
    assertNames(add.json.error, ['Java 的安装文件夹 ' + path.join(home, 'jdk'), path.join(home, 'jdk', 'lib', 'server'), '没有加进列表'], 'javas/add');
    assert.equal(fs.existsSync(path.join(home, 'ran-jdk')), false, 'nothing of the Java copied by hand ran');
  } finally {
    await prog.stop();
  }
});

test('a chosen folder whose access list lets another user write is refused, and so is a server\'s backups folder they made', { skip }, async () => {
  let home, world;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      world = path.join(prepareServer(data, 'W'), 'world');
      fs.mkdirSync(world);
      fs.writeFileSync(path.join(world, 'level.dat'), 'the owner\'s world');
    }
  });
  try {
    const granted = (name) => {
      const dir = path.join(home, name);
      fs.mkdirSync(dir);
      fs.writeFileSync(path.join(dir, 'server.jar'), 'x');
      execFileSync('setfacl', ['-m', 'u:' + NOBODY + ':rwx', dir]);
      return dir;
    };
    const TRIES = [
      ['backupsDir', granted('aclbackups'), (dir) => prog.api('/api/config', { method: 'PUT', body: { backupsDir: dir } })],
      ['serversDir', granted('aclservers'), (dir) => prog.api('/api/config', { method: 'PUT', body: { serversDir: dir } })],
      ['adopt', granted('acladopt'), (dir) => prog.api('/api/adopt/scan', { method: 'POST', body: { dir } })]
    ];
    for (const [what, dir, attempt] of TRIES) {
      const r = await attempt(dir);
      assert.equal(r.status, 403, what + ': ' + JSON.stringify(r.json));
      assertNames(r.json.error, [dir, '访问控制列表', "setfacl -b -R '" + dir + "'"], what);
    }
    // While the program runs, the backups folder opened for a moment: the other user makes the
    // server's own folder in it, with their backup.
    const backups = path.join(prog.dataDir, 'backups');
    letThrough(home, prog.dataDir);
    plantIn(backups, 'mkdir -m 777 "$F/W"; printf x > "$F/W/20240101-000000.000000000.zip"');
    const theirs = path.join(backups, 'W');
    for (const [route, init] of [['/api/instances/W/backups', {}], ['/api/instances/W/backups/restore', { method: 'POST', body: { file: '20240101-000000.000000000.zip' } }]]) {
      const r = await prog.api(route, init);
      assert.equal(r.status, 403, route + ': ' + JSON.stringify(r.json));
      assertNames(r.json.error, ['备份文件夹 ' + backups, theirs, '属于另一个用户 nobody（uid 65534）'], route);
    }
    assert.equal(fs.readFileSync(path.join(world, 'level.dat'), 'utf8'), 'the owner\'s world');
  } finally {
    await prog.stop();
  }
});

test('one Java reached by a path the rule refuses and by one it believes is listed under the believed one', { skip }, async () => {
  const real = javaPath();
  const jdk = path.dirname(path.dirname(real));
  let home;
  const prog = await startProgram({
    prepare: (data) => {
      home = path.dirname(data);
      // Met after the machine's own forms of the same Java: their link to it.
      fs.mkdirSync(path.join(home, '.jdks'));
      fs.symlinkSync(jdk, path.join(home, '.jdks', 'theirs'));
      fs.lchownSync(path.join(home, '.jdks', 'theirs'), NOBODY, NOBODY);
    }
  });
  const realOf = (p) => { try { return fs.realpathSync(p); } catch (e) { return null; } };
  const forms = (list) => list.filter((j) => realOf(j.path) === real).map((j) => j.path);
  try {
    const scanned = (await prog.api('/api/javas/scan', { method: 'POST' })).json.data;
    assert.equal(forms(scanned).length, 1, JSON.stringify(scanned));
    assert.ok(!forms(scanned)[0].startsWith(path.join(home, '.jdks')), JSON.stringify(scanned));
    // A form of the owner's met last is listed; once it is another user's, adding the Java by
    // its real path lists that path instead of keeping the refused one.
    const mine = path.join(home, '.jdks', 'zmine');
    fs.symlinkSync(jdk, mine);
    const again = (await prog.api('/api/javas/scan', { method: 'POST' })).json.data;
    assert.deepEqual(forms(again), [path.join(mine, 'bin', 'java')], JSON.stringify(again));
    fs.lchownSync(mine, NOBODY, NOBODY);
    const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: jdk } });
    assert.equal(add.status, 200, JSON.stringify(add.json));
    assert.equal(add.json.data.path, real);
    assert.deepEqual(forms((await prog.api('/api/javas')).json.data.scanned), [real]);
  } finally {
    await prog.stop();
  }
});
