// The troubleshooting routes of the built program over HTTP, with the fake server in the real JVM:
// restart, the Java switch, the port suggestion and check.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, freePort, until, tempDir } = require('./lib.js');
const { spawn, execFileSync } = require('node:child_process');


let prog, portA;
test.before(async () => {
  portA = await freePort();
  prog = await startProgram({
    prepare: (dataDir) => {
      prepareServer(dataDir, 'alpha', { port: portA });
      prepareServer(dataDir, 'beta', { port: portA + 1 < 65535 ? portA + 1 : portA - 1 });
      prepareServer(dataDir, 'gamma');
      prepareServer(dataDir, 'delta');
      prepareServer(dataDir, 'epsilon');
    }
  });
});
test.after(async () => { if (prog) await prog.stop(); });

async function status(name) {
  const r = await prog.api('/api/instances');
  const row = r.json.data.find((x) => x.name === name);
  return row && row.status;
}

test('port routes: malformed ports are refused at once, suggestions and checks reach the catalog', async () => {
  for (const p of ['/api/ports/abc', '/api/ports/1.5', '/api/ports/suggest?from=x']) {
    const r = await prog.api(p);
    assert.equal(r.status, 400, p);
    assert.deepEqual(r.json, { ok: false, error: '端口不对' }, p);
  }
  // out of range parses, and the operation's own check refuses it
  assert.equal((await prog.api('/api/ports/70000')).status, 400);

  const sug = await prog.api('/api/ports/suggest');
  assert.equal(sug.status, 200, JSON.stringify(sug.json));
  assert.equal(sug.json.data.from, 25565);
  assert.ok(sug.json.data.used.some((u) => u.instance === 'alpha' && u.port === portA));

  const from = await prog.api('/api/ports/suggest?from=' + portA + '&except=beta');
  assert.equal(from.json.data.usedBy, 'alpha');
  assert.notEqual(from.json.data.port, portA);
  const exceptAlpha = await prog.api('/api/ports/suggest?from=' + portA + '&except=alpha');
  assert.equal(exceptAlpha.json.data.usedBy, undefined);

  const chk = await prog.api('/api/ports/+' + portA + '?proto=tcp');
  assert.equal(chk.status, 200, JSON.stringify(chk.json));
  assert.equal(chk.json.data.port, portA);
  assert.ok(chk.json.data.tcp);
  assert.equal(chk.json.data.udp, undefined);
  assert.deepEqual(chk.json.data.instances, [{ instance: 'alpha', status: 'stopped' }]);
});

test('the Java route acts on the server of the path whatever the body names', async () => {
  // A busy machine can make a version probe time out; scan again until the JDK is seen.
  const list = await until(async () => {
    const scan = await prog.api('/api/javas/scan', { method: 'POST' });
    assert.equal(scan.status, 200, JSON.stringify(scan.json));
    return scan.json.data.length ? scan.json.data : null;
  }, 120000, 'a Java found by the scan');
  const java = list[0];
  const major = java.major;
  const before = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'beta', 'instance.json'), 'utf8'));
  const r = await prog.api('/api/instances/alpha/java', { method: 'PUT', body: { inst: 'beta', major, path: java.path } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.data.java, java.path);
  const alpha = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'alpha', 'instance.json'), 'utf8'));
  assert.equal(alpha.javaMajor, major);
  assert.equal(alpha.javaPath, java.path);
  const after = JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'servers', 'beta', 'instance.json'), 'utf8'));
  assert.deepEqual(after, before);

  // no body at all: the end-of-input text, after the caller check
  const res = await fetch(prog.base + '/api/instances/alpha/java', { method: 'PUT', headers: { 'X-Token': prog.token } });
  assert.equal(res.status, 400);
  assert.equal((await res.json()).error, 'EOF');
});

test('restart stops and starts a running server', async () => {
  const notRunning = await prog.api('/api/instances/alpha/restart', { method: 'POST' });
  assert.equal(notRunning.status, 400, JSON.stringify(notRunning.json));

  assert.equal((await prog.api('/api/instances/alpha/start', { method: 'POST' })).status, 200);
  await until(async () => (await status('alpha')) === 'running', 60000, 'alpha running');
  const r = await prog.api('/api/instances/alpha/restart', { method: 'POST' });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  await until(async () => (await status('alpha')) === 'running', 60000, 'alpha running again');
  const log = fs.readFileSync(path.join(prog.dataDir, 'servers', 'alpha', 'logs', 'latest.log'), 'utf8');
  assert.match(log, /Done \(/);
  // two starts in the kept console lines
  const tail = await until(async () => {
    const starts = await consoleStarts('alpha');
    return starts >= 2 ? starts : null;
  }, 30000, 'two start lines');
  assert.ok(tail >= 2);
  assert.equal((await prog.api('/api/instances/alpha/stop', { method: 'POST' })).status, 200);
  await until(async () => (await status('alpha')) === 'stopped', 60000, 'alpha stopped');
});

// Counts the start lines in the console stream's backlog.
async function consoleStarts(name) {
  const ctl = new AbortController();
  const res = await fetch(prog.base + '/api/instances/' + name + '/console?token=' + prog.token, { headers: { 'X-Token': prog.token }, signal: ctl.signal });
  const reader = res.body.getReader();
  let text = '';
  const end = Date.now() + 3000;
  while (Date.now() < end) {
    const t = setTimeout(() => ctl.abort(), 1500);
    let chunk;
    try { chunk = await reader.read(); } catch (e) { break; } finally { clearTimeout(t); }
    if (chunk.done) break;
    text += Buffer.from(chunk.value).toString();
    if (/Done \(/.test(text.split('[Quarvane] 启动:').slice(2).join(''))) break;
  }
  ctl.abort();
  return text.split('[Quarvane] 启动:').length - 1;
}

// ---- diagnosis, console tail, logs and crash reports through the built program ----

const LOGS = path.join(__dirname, '..', '..', 'fixtures', 'logs');

async function command(name, cmd) {
  const r = await prog.api('/api/instances/' + name + '/command', { method: 'POST', body: { cmd } });
  assert.equal(r.status, 200, cmd + ': ' + JSON.stringify(r.json));
}
async function startAndWait(name) {
  const r = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
  assert.equal(r.status, 200, JSON.stringify(r.json));
  await until(async () => (await status(name)) === 'running', 60000, name + ' running');
}
async function tail(name, q) {
  const r = await prog.api('/api/instances/' + name + '/console/tail' + (q || ''));
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data;
}
async function diag(name) {
  const r = await prog.api('/api/instances/' + name + '/diag');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  return r.json.data;
}
async function stoppedWithExit(name) {
  await until(async () => (await status(name)) === 'stopped', 60000, name + ' stopped');
  return until(async () => { const d = await diag(name); return d.exit ? d : null; }, 20000, name + ' exit line');
}

test('diagnosis of runs of the fake server: a rule finding, a lone crash, a stop on request, chat', async () => {
  // Lines of the memory fixture, printed by the server itself, then a crash.
  await startAndWait('gamma');
  const oom = fs.readFileSync(path.join(LOGS, 'oom-heap.log'), 'utf8').split('\n').filter((l) => l && !l.startsWith('\t'));
  for (const l of oom) await command('gamma', 'fake:raw ' + l);
  await until(async () => (await tail('gamma', '?q=heap%20space')).matched > 0, 20000, 'the printed lines');
  await command('gamma', 'fake:crash');
  let d = await stoppedWithExit('gamma');
  assert.equal(d.crashed, true);
  assert.deepEqual(d.findings.map((f) => f.rule), ['out-of-memory'], JSON.stringify(d));
  assert.equal(d.findings[0].title, '内存不够');
  assert.equal(d.status, 'stopped');

  // The crash report of that run is listed, newest first, as written during this start.
  let list = (await prog.api('/api/instances/gamma/crash-reports')).json.data.reports;
  assert.equal(list.length, 1, JSON.stringify(list));
  assert.equal(list[0].kind, 'crash');
  assert.equal(list[0].thisStart, true);
  assert.match(list[0].modified, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const one = await prog.api('/api/instances/gamma/crash-reports?file=' + encodeURIComponent(list[0].name));
  assert.equal(one.status, 200, JSON.stringify(one.json));
  assert.match(one.json.data.summary, /Exception in server tick loop/);
  const full = await prog.api('/api/instances/gamma/crash-reports?file=' + encodeURIComponent(list[0].name) + '&full=1');
  assert.ok(full.json.data.content.length > 0);
  for (const bad of ['../../instance.json', 'server.properties']) {
    const r = await prog.api('/api/instances/gamma/crash-reports?file=' + encodeURIComponent(bad));
    assert.equal(r.status, 400, bad);
    assert.equal(r.json.error, '只能读 crash-reports 里的 crash-*.txt 和 hs_err_pid*.log');
  }

  // A run that ends without anybody asking: only the crash finding, with the exit line.
  await startAndWait('gamma');
  list = (await prog.api('/api/instances/gamma/crash-reports')).json.data.reports;
  assert.equal(list[0].thisStart, false);
  await command('gamma', 'fake:exit 0');
  d = await stoppedWithExit('gamma');
  assert.equal(d.crashed, true);
  assert.equal(d.findings.length, 1, JSON.stringify(d));
  assert.equal(d.findings[0].rule, 'crash');
  assert.deepEqual(d.findings[0].evidence, [d.exit]);
  assert.match(d.exit, /^\[Quarvane\] 服务器进程已退出/);

  // A stop typed in capitals before the end: stopped on request.
  await startAndWait('gamma');
  await command('gamma', 'STOP');
  await command('gamma', 'fake:exit 1');
  d = await stoppedWithExit('gamma');
  assert.equal(d.crashed, false, JSON.stringify(d));
  assert.deepEqual(d.findings, []);

  // A player saying what a loader says raises nothing.
  await startAndWait('gamma');
  await command('gamma', 'fake:chat Steve Found duplicate mods');
  await command('gamma', 'fake:chat Steve **** FAILED TO BIND TO PORT!');
  await until(async () => (await tail('gamma', '?q=duplicate')).matched > 0, 20000, 'the chat line');
  d = await diag('gamma');
  assert.deepEqual(d.findings, [], JSON.stringify(d));
  assert.equal(d.crashed, false);
  assert.equal(d.exit, '');

  // Console tail: since the start, by level and keyword, the last lines only.
  await command('gamma', 'fake:warn careful now');
  await command('gamma', 'fake:error broken thing');
  // The server's own line, not the echo of the command that asked for it.
  await until(async () => (await tail('gamma', '?q=' + encodeURIComponent('/ERROR]: broken thing'))).matched > 0, 20000, 'the error line');
  // Both views of one console: reads that a line printed meanwhile falls between are read again.
  let all, since;
  await until(async () => {
    all = await tail('gamma', '?lines=3000');
    since = await tail('gamma', '?since=start&lines=3000');
    return (await tail('gamma', '?lines=3000')).total === all.total;
  }, 20000, 'two reads of the same console');
  assert.equal(since.total, all.total);
  assert.ok(since.matched < all.matched);
  assert.match(since.lines[0], /^\[Quarvane\] 启动:/);
  const errs = await tail('gamma', '?level=error&since=start');
  assert.ok(errs.lines.some((l) => /broken thing/.test(l)));
  assert.ok(!errs.lines.some((l) => /careful now/.test(l)));
  const warns = await tail('gamma', '?level=warn&since=start');
  assert.ok(warns.lines.some((l) => /careful now/.test(l)) && warns.lines.some((l) => /broken thing/.test(l)));
  const two = await tail('gamma', '?lines=2&q=%20DONE%20');
  assert.ok(two.matched >= 4, JSON.stringify(two));
  assert.equal(two.lines.length, 2);
  assert.equal(two.truncated, true);
  const bad = await prog.api('/api/instances/gamma/console/tail?lines=abc');
  assert.equal(bad.status, 400);
  assert.equal((await prog.api('/api/instances/gamma/stop', { method: 'POST' })).status, 200);
  await until(async () => (await status('gamma')) === 'stopped', 60000, 'gamma stopped');
});

test('log files: none before the first run, the end of a large log, a capped search, GBK text', async () => {
  let r = await prog.api('/api/instances/delta/logs');
  assert.equal(r.status, 404);
  assert.equal(r.json.error, '还没有 logs/latest.log（服务器可能还没启动过）');
  r = await prog.api('/api/instances/delta/logs?file=debug');
  assert.equal(r.json.error, '还没有 logs/debug.log（服务器可能还没启动过）');

  const logs = path.join(prog.dataDir, 'servers', 'delta', 'logs');
  fs.mkdirSync(logs, { recursive: true });
  // 20 MiB of lines, then 60 lines that match.
  const block = '[10:00:00] [Server thread/INFO]: filler line with nothing to see here\n'.repeat(16384);
  const fd = fs.openSync(path.join(logs, 'latest.log'), 'w');
  let size = 0, n = 0;
  while (size < 20 * 1024 * 1024) { fs.writeSync(fd, block); size += Buffer.byteLength(block); n++; }
  for (let i = 1; i <= 60; i++) fs.writeSync(fd, '[10:00:01] [Server thread/WARN]: Needle number ' + i + '\n');
  fs.writeSync(fd, 'last line without a feed');
  fs.closeSync(fd);

  r = await prog.api('/api/instances/delta/logs?lines=3');
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.data.file, 'logs/latest.log');
  assert.ok(r.json.data.size > 20 * 1024 * 1024);
  assert.deepEqual(r.json.data.lines, ['[10:00:01] [Server thread/WARN]: Needle number 59', '[10:00:01] [Server thread/WARN]: Needle number 60', 'last line without a feed']);

  r = await prog.api('/api/instances/delta/logs?q=' + encodeURIComponent(' needle '));
  assert.equal(r.status, 200, JSON.stringify(r.json));
  assert.equal(r.json.data.q, 'needle');
  assert.equal(r.json.data.matches.length, 50);
  assert.equal(r.json.data.scannedAll, false);
  assert.equal(r.json.data.matches[0].text, '[10:00:01] [Server thread/WARN]: Needle number 1');
  assert.equal(r.json.data.matches[0].before.length, 2);
  assert.equal(r.json.data.matches[1].line, r.json.data.matches[0].line + 1);

  // A log a Chinese Windows JVM wrote: GBK.
  fs.writeFileSync(path.join(logs, 'debug.log'), Buffer.from([0x5b, 0x49, 0x4e, 0x46, 0x4f, 0x5d, 0x20, 0xb7, 0xfe, 0xce, 0xf1, 0xc6, 0xf7, 0xd2, 0xd1, 0xc6, 0xf4, 0xb6, 0xaf, 0x0a]));
  r = await prog.api('/api/instances/delta/logs?file=debug');
  assert.deepEqual(r.json.data.lines, ['[INFO] 服务器已启动']);
  r = await prog.api('/api/instances/delta/logs?file=debug&q=' + encodeURIComponent('已启动'));
  assert.equal(r.json.data.matches.length, 1);
  assert.equal(r.json.data.scannedAll, true);
});

// A log behind a link that leads out of the server folder to a pipe: the read is refused before
// anything behind the link is opened, so a writer waiting in open() for a reader is never let go.
// A chain out of the folder and back into it is refused the same way.
test('a log behind a link out is refused without opening what it leads to', async () => {
  const outside = tempDir('log-outside');
  const logs = path.join(prog.dataDir, 'servers', 'epsilon', 'logs');
  fs.mkdirSync(logs, { recursive: true });
  const fifo = path.join(outside, 'pipe');
  execFileSync('mkfifo', [fifo]);
  fs.symlinkSync(fifo, path.join(logs, 'latest.log'));
  fs.writeFileSync(path.join(logs, 'real.log'), 'needle inside\n');
  fs.symlinkSync(path.join('..', '..', 'epsilon', 'logs', 'real.log'), path.join(logs, 'debug.log'));
  // The writer gives up by itself after its deadline, so nothing is left waiting.
  const writer = spawn(process.execPath, ['-e', "setTimeout(() => process.exit(9), 120000).unref(); require('fs').openSync(process.argv[1], 'w'); process.stdout.write('opened'); process.exit(0)", fifo], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  writer.stdout.on('data', (b) => { said += b; });
  const exited = new Promise((resolve) => writer.once('close', resolve));
  // Where the kernel holds a writer that waits in open() for a reader; a reader's open lets it go
  // at once, before that open returns.
  const waiting = () => { try { return fs.readFileSync('/proc/' + writer.pid + '/wchan', 'utf8') === 'wait_for_partner'; } catch (e) { return false; } };
  try {
    await until(waiting, 30000, 'the writer waiting in open() for a reader');
    for (const [file, link] of [['', 'logs/latest.log'], ['&file=debug', 'logs/debug.log']]) {
      const r = await prog.api('/api/instances/epsilon/logs?q=x' + file);
      assert.equal(r.status, 403, JSON.stringify(r.json));
      assert.equal(r.json.error, link + ' 实际在服务器文件夹外面（是指到外面的链接），没有读');
      assert.ok(waiting(), 'the writer was let go by the read of ' + link);
    }
    // Our own reader lets it go: it was waiting in open() all along.
    const reader = fs.openSync(fifo, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    assert.equal(await exited, 0);
    fs.closeSync(reader);
    assert.equal(said, 'opened');
  } finally {
    writer.kill('SIGKILL');
    fs.rmSync(outside, { recursive: true, force: true });
  }
});
