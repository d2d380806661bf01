// The first seconds after the program starts, while its scan of the machine's Javas still runs:
// a server created then uses a Java that is installed instead of downloading one, and the Java
// list does not say that nothing is installed. The scan is held by a Java on PATH that answers
// "java -version" only once the test lets it, so what is decided is decided by order: the test
// lets the scan end only once the creation (and the list) wait for it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, startFakes, fakesBinary, tempDir, until, javaPath, ownUser } = require('./lib.js');

const skip = fakesBinary() ? false : 'qv_fakeservices is not built';

// A Java 17 that, asked its version, waits for `release` to appear (at most 30 s; the program
// gives a probe 5 s, so a scan is never held longer than that) and then prints the banner the
// real one prints; anything else is the machine's own Java.
function laySlowJava(dir, release) {
  fs.mkdirSync(path.join(dir, 'bin'), { recursive: true });
  const java = path.join(dir, 'bin', 'java');
  fs.writeFileSync(java, [
    '#!/bin/sh',
    'case " $* " in *" -version "*)',
    `  i=0; while [ ! -e '${release}' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done`,
    '  echo \'openjdk version "17.0.8" 2023-07-18\' >&2',
    '  echo \'OpenJDK Runtime Environment (build 17.0.8+7-Debian-1deb12u1)\' >&2',
    '  echo \'OpenJDK 64-Bit Server VM (build 17.0.8+7-Debian-1deb12u1, mixed mode, sharing)\' >&2',
    '  exit 0;;',
    'esac',
    `exec '${javaPath()}' "$@"`,
    ''
  ].join('\n'), { mode: 0o755 });
  return path.join(dir, 'bin');
}

test('a server created while the first Java scan runs uses the installed Java 17, and the list waits for the scan', { skip, timeout: 240000 }, async () => {
  const work = tempDir('javastart');
  const release = path.join(work, 'release');
  const bin = laySlowJava(path.join(work, 'slow-jdk'), release);
  let fakes, prog;
  try {
    fakes = await startFakes();
    prog = await startProgram({
      env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile, PATH: bin + ':' + process.env.PATH },
      prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'official', onboarded: true, tosAccepted: true }))
    });
    let released = false;
    const asked = Date.now();
    const listed = prog.api('/api/javas').then((r) => ({ r, beforeRelease: !released, waited: Date.now() - asked }));
    const made = await prog.api('/api/instances', { method: 'POST', body: { name: 'early', core: 'vanilla', mc: '1.20.4', eula: true } });
    assert.equal(made.status, 200, JSON.stringify(made.json));
    const id = made.json.data.taskId;
    const task = async () => (await prog.api('/api/tasks/' + id)).json.data;
    // The creation has come to the Java and waits for the scan, or it has ended without it.
    const first = await until(async () => {
      const t = await task();
      return (t.ended || (t.log || []).some((l) => /等本机 Java 扫描完/.test(l))) && t;
    }, 120000, 'the creation to come to its Java');
    assert.ok(!first.ended, 'the creation decided before the scan ended: ' + JSON.stringify(first));
    released = true;
    fs.writeFileSync(release, '');
    const done = await until(async () => { const t = await task(); return t.ended && t; }, 180000, 'the creation to end');
    const log = (done.log || []).join('\n');
    assert.ok(!done.error, done.error + '\n' + log);
    assert.doesNotMatch(log, /开始下载便携式运行时/);
    assert.match(log, /使用本机已安装的 Java 17/);
    const inst = (await prog.instances()).find((i) => i.name === 'early');
    assert.ok(inst, 'the server is listed');

    // The list asked during the scan was answered once the scan had ended, with its Javas; on a
    // machine so busy that the creation came to its Java only after the list's wait for the scan
    // (30 s), it said that the scan still ran, and only after that wait.
    const { r, beforeRelease, waited } = await listed;
    assert.equal(r.status, 200, JSON.stringify(r.json));
    if (beforeRelease) {
      assert.ok(r.json.data.scanning === true && waited >= 30000, 'the list answered after ' + waited + ' ms while the scan still ran: ' + JSON.stringify(r.json));
    } else {
      assert.ok(r.json.data.scanned.some((j) => j.major === 17), JSON.stringify(r.json.data));
    }
  } finally {
    fs.writeFileSync(release, '');
    if (prog) await prog.stop();
    if (fakes) await fakes.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }
});

// The JVM keeps its performance data in /tmp/hsperfdata_<user>, whatever the temporary folder
// is; a program run by a user of its own asks the machine's Javas their version at start and
// leaves nothing of that user's there.
test('the Java scan of a program run by another user leaves nothing in /tmp', { skip: process.getuid() !== 0 && 'needs root to make a user', timeout: 300000 }, async () => {
  const home = tempDir('probeuser');
  const user = ownUser('qvj');
  const perf = path.join('/tmp', 'hsperfdata_' + user.name);
  let prog;
  try {
    fs.chmodSync(home, 0o755);
    fs.mkdirSync(path.join(home, 'data'));
    fs.chownSync(home, user.uid, user.gid);
    fs.chownSync(path.join(home, 'data'), user.uid, user.gid);
    prog = await startProgram({ home, wrap: user.wrap });
    // The list waits for the scan only so long; a busy machine's scan may take longer.
    const r = await until(async () => {
      const l = await prog.api('/api/javas');
      assert.equal(l.status, 200, JSON.stringify(l.json));
      return !l.json.data.scanning && l;
    }, 180000, 'the Java scan to end');
    assert.ok(r.json.data.scanned.length > 0, 'the machine\'s Javas were asked: ' + JSON.stringify(r.json.data));
    await prog.stop();
    prog = null;
    assert.equal(fs.existsSync(perf), false, perf + ' was left: ' + (fs.existsSync(perf) ? fs.readdirSync(perf).join(', ') : ''));
  } finally {
    if (prog) await prog.stop();
    fs.rmSync(perf, { recursive: true, force: true });
    await user.remove();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
