// The trust rule at its edges, against the built program: a start walks the whole server folder
// (however deep another user's file lies, a sticky folder open to all, a folder it cannot list,
// where the links of a Java's home lead), names every kind of fault it found, and gives one
// command that mends them all, which runs as written (paths with an apostrophe too) and lets the
// start go; for what is not the person's own it gives no command. As root the tests make files
// of another user (nobody, 65534) and run programs as a user of their own.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawnSync } = require('node:child_process');
const { startProgram, tempDir, until, prepareServer, makeUser } = require('./lib.js');

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', '--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups'];
const skip = process.getuid() !== 0 && 'needs root to make files of another user';

// A path as one word of a POSIX shell.
const q = (p) => "'" + p.replace(/'/g, "'\\''") + "'";
// Runs `command` as a person pastes it (as `who`, an argv prefix, when given).
function runAsWritten(command, who) {
  const argv = (who || []).concat(['sh', '-c', command]);
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  assert.equal(r.status, 0, command + ': ' + r.stderr);
}
// Runs the shell `script` as the other user, with `vars` in its environment.
function asOther(script, vars) {
  execFileSync(AS_NOBODY[0], AS_NOBODY.slice(1).concat(['sh', '-ec', script]), { env: Object.assign({}, process.env, vars) });
}
function touch(file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, 'x');
}
// A launcher that leaves `mark` when it runs, in a folder laid out as a Java's home.
function markingJdk(home, mark) {
  fs.mkdirSync(path.join(home, 'bin'), { recursive: true });
  fs.mkdirSync(path.join(home, 'lib', 'server'), { recursive: true });
  fs.writeFileSync(path.join(home, 'release'), 'JAVA_VERSION="17.0.8"\n');
  fs.writeFileSync(path.join(home, 'bin', 'java'), '#!/bin/sh\ntouch \'' + mark + '\'\nexit 1\n', { mode: 0o755 });
  fs.chmodSync(path.join(home, 'bin', 'java'), 0o755);
  return path.join(home, 'bin', 'java');
}
function assertNames(sentence, words, what) {
  for (const w of words) assert.ok(String(sentence).includes(w), what + ' names ' + w + ': ' + sentence);
}
async function status(prog, name) {
  return (await prog.instances()).find((r) => r.name === name).status;
}

test('a start names every fault of its folder at any depth and gives one command that mends them all, run as written', { skip, timeout: 600000 }, async (t) => {
  // [server, how the fault is laid (dir), words of the refusal (dir), the one command (dir)]
  const CASES = [
    // Where a modded server keeps its libraries: four levels down.
    ['deep', (dir) => {
      touch(path.join(dir, 'libraries', 'net', 'x', 'y', 'x.jar'));
      fs.chownSync(path.join(dir, 'libraries', 'net', 'x', 'y', 'x.jar'), NOBODY, NOBODY);
    }, (dir) => [path.join(dir, 'libraries', 'net', 'x', 'y', 'x.jar') + ' 属于另一个用户 nobody（uid 65534）'],
    (dir) => 'chown -R root ' + q(dir)],
    // A class folder on the launch line open to all with the sticky bit: another user added a
    // class to it.
    ['sticky', (dir) => {
      fs.mkdirSync(path.join(dir, 'classes'));
      fs.chmodSync(path.join(dir, 'classes'), 0o1777);
      for (let d = dir; d !== path.dirname(path.dirname(home)); d = path.dirname(d)) fs.chmodSync(d, 0o711);
      asOther('mkdir "$F/late"; printf x > "$F/late/Late.class"', { F: path.join(dir, 'classes') });
    }, (dir) => [path.join(dir, 'classes') + ' 归 root（uid 0），但别的用户也能往里添加东西（权限 1777', '粘滞位', '2 项属于别的用户'],
    (dir) => 'chown -R root ' + q(dir) + ' && chmod -R go-w ' + q(dir)],
    // The whole folder opened with chmod -R o+w: one round, not four.
    ['opened', (dir) => {
      touch(path.join(dir, 'world', 'region', 'r.0.0.mca'));
      execFileSync('chmod', ['-R', 'o+w', dir]);
    }, (dir) => [dir + ' 归 root（uid 0），但别的用户也能往里写（权限 0757）', '项别的用户能写'],
    (dir) => 'chmod -R go-w ' + q(dir)],
    // Another user's file, an access list that lets them write and a folder open to all, together.
    ['mixed', (dir) => {
      touch(path.join(dir, 'world', 'data', 'their.dat'));
      fs.chownSync(path.join(dir, 'world', 'data', 'their.dat'), NOBODY, NOBODY);
      fs.mkdirSync(path.join(dir, 'mods'));
      execFileSync('setfacl', ['-m', 'u:' + NOBODY + ':rwx', path.join(dir, 'mods')]);
      fs.mkdirSync(path.join(dir, 'config'));
      fs.chmodSync(path.join(dir, 'config'), 0o777);
    }, () => ['1 项属于别的用户', '1 项别的用户能写', '1 项的访问控制列表让别的用户能写'],
    (dir) => 'chown -R root ' + q(dir) + ' && chmod -R go-w ' + q(dir) + ' && setfacl -b -R ' + q(dir)]
  ];
  // The data folder lies in a folder whose name has an apostrophe: every command quotes it.
  const home = path.join(tempDir('mend'), "Bob's qv");
  fs.mkdirSync(home);
  // The other user may pass through to the folders they were let into.
  fs.chmodSync(path.dirname(home), 0o711);
  const prog = await startProgram({
    home,
    prepare: (data) => { for (const c of CASES) c.push(prepareServer(data, c[0])); }
  });
  try {
    for (const [name, lay, words, command, dir] of CASES) {
      await t.test(name, async () => {
        lay(dir);
        const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
        assert.equal(start.status, 403, JSON.stringify(start.json));
        assertNames(start.json.error, ['服务器文件夹 ' + dir, '这台服务器不会启动'].concat(words(dir)), name);
        assert.equal(start.json.command, command(dir));
        assert.ok(start.json.error.endsWith('：' + command(dir)), start.json.error);
        const row = (await prog.instances()).find((r) => r.name === name);
        assert.equal(row.lastStartCommand, command(dir));
        runAsWritten(start.json.command);
        const again = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
        assert.equal(again.status, 200, JSON.stringify(again.json));
        await until(async () => await status(prog, name) === 'running', 60000, name + ' running');
        await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
        await until(async () => await status(prog, name) === 'stopped', 60000, name + ' stopped');
      });
    }
  } finally {
    await prog.stop();
    fs.rmSync(path.dirname(home), { recursive: true, force: true });
  }
});

test('a Java whose library folder cannot be listed, or whose links lead to another user\'s files, is refused whole', { skip, timeout: 300000 }, async () => {
  // The owner is a user of the test's own, so that a folder closed to them is closed to the
  // program: root may list anything.
  const top = tempDir('jdk');
  let user = null;
  let prog = null;
  try {
    user = makeUser('qvw');
    const { uid, gid, wrap: AS_OWNER } = user;
    fs.chmodSync(top, 0o755);
    const home = path.join(top, 'home');
    fs.mkdirSync(home);
    // A Java copied by hand: its lib/server closed to listing (0311), and in it a libjvm.so any
    // user may write.
    const closed = path.join(home, 'closed');
    const closedJava = markingJdk(closed, path.join(home, 'ran-closed'));
    fs.writeFileSync(path.join(closed, 'lib', 'server', 'libjvm.so'), 'x', { mode: 0o666 });
    fs.chmodSync(path.join(closed, 'lib', 'server', 'libjvm.so'), 0o666);
    // A Java whose lib/libjava.so is the owner's link to another user's file, in their folder.
    const theirs = path.join(top, 'theirs');
    fs.mkdirSync(theirs);
    fs.writeFileSync(path.join(theirs, 'libjava.so'), 'x');
    execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, theirs]);
    const linked = path.join(home, 'linked');
    const linkedJava = markingJdk(linked, path.join(home, 'ran-linked'));
    fs.symlinkSync(path.join(theirs, 'libjava.so'), path.join(linked, 'lib', 'libjava.so'));
    // A Java whose libjvm.so is a link to the owner's own file that any user may write.
    const loose = path.join(home, 'loose');
    const looseJava = markingJdk(loose, path.join(home, 'ran-loose'));
    fs.mkdirSync(path.join(home, 'libs'));
    fs.writeFileSync(path.join(home, 'libs', 'libjvm.so'), 'x');
    fs.symlinkSync(path.join(home, 'libs', 'libjvm.so'), path.join(loose, 'lib', 'server', 'libjvm.so'));
    const data = path.join(home, 'data');
    fs.mkdirSync(data);
    for (const [name, java] of [['closed', closedJava], ['linked', linkedJava], ['loose', looseJava]]) prepareServer(data, name, { javaPath: java });
    execFileSync('chown', ['-R', uid + ':' + gid, home]);
    fs.chmodSync(path.join(home, 'libs', 'libjvm.so'), 0o666);
    fs.chmodSync(path.join(closed, 'lib', 'server'), 0o311);
    prog = await startProgram({ home, wrap: AS_OWNER });
    const CASES = [
      ['closed', closed, [path.join(closed, 'lib', 'server') + ' 打不开来看', '权限 0311', '看不全里面的东西'], 'chmod -R u+rX,go-w ' + q(closed)],
      ['linked', linked, ['里的链接 ' + path.join(linked, 'lib', 'libjava.so') + ' 指向的 ' + path.join(theirs, 'libjava.so'), '属于另一个用户 nobody（uid 65534）',
        '不在你自己的文件夹里'], undefined],
      ['loose', loose, ['里的链接 ' + path.join(loose, 'lib', 'server', 'libjvm.so') + ' 指向的 ' + path.join(home, 'libs', 'libjvm.so'), '改动它（权限 0666）'],
        'chmod go-w ' + q(path.join(home, 'libs', 'libjvm.so'))]
    ];
    for (const [name, jdk, words, command] of CASES) {
      const add = await prog.api('/api/javas/add', { method: 'POST', body: { path: jdk } });
      assert.equal(add.status, 403, name + ': ' + JSON.stringify(add.json));
      assertNames(add.json.error, ['Java 的安装文件夹 ' + jdk, '没有加进列表'].concat(words), name + ' javas/add');
      assert.equal(add.json.command, command, name);
      const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
      assert.equal(start.status, 403, name + ': ' + JSON.stringify(start.json));
      assertNames(start.json.error, ['这台服务器用的 Java 的安装文件夹 ' + jdk, '这台服务器不会启动'].concat(words), name + ' start');
      assert.equal(start.json.command, command, name);
      assert.equal(fs.existsSync(path.join(home, 'ran-' + name)), false, name + ': nothing of it ran');
      if (!command) continue;
      // Mended as written by the owner, the Java runs.
      runAsWritten(command, AS_OWNER);
      const again = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
      assert.equal(again.status, 200, name + ': ' + JSON.stringify(again.json));
      await until(() => fs.existsSync(path.join(home, 'ran-' + name)), 30000, name + ': the mended Java ran');
    }
  } finally {
    if (prog) await prog.stop();
    if (user) await user.remove();
    fs.rmSync(top, { recursive: true, force: true });
  }
});

test('no command is given for the system\'s folders and devices, nor for a folder too deep to see whole', async () => {
  let nested = null;
  const prog = await startProgram({
    prepare: (data) => {
      nested = prepareServer(data, 'nested');
      fs.mkdirSync(path.join(nested, 'world', ...Array(130).fill('d')), { recursive: true });
    }
  });
  try {
    const deep = await prog.api('/api/instances/nested/start', { method: 'POST' });
    assert.equal(deep.status, 403, JSON.stringify(deep.json));
    assertNames(deep.json.error, ['服务器文件夹 ' + nested, '层数太多（超过 128 层）', 'Quarvane 看不全里面的东西'], 'the deep start');
    assert.equal(deep.json.command, undefined);
    const TRIES = [
      ['servers under a device file', '/api/config', 'PUT', { serversDir: '/dev/null/qv' }],
      // Open to all with the sticky bit: refused as a place to keep things.
      ['backups in the system\'s shared memory', '/api/config', 'PUT', { backupsDir: '/dev/shm' }],
      ['adopting /proc', '/api/adopt/scan', 'POST', { dir: '/proc' }],
      ['adopting /dev', '/api/adopt/scan', 'POST', { dir: '/dev' }]
    ];
    for (const [what, route, method, body] of TRIES) {
      const r = await prog.api(route, { method, body });
      assert.notEqual(r.status, 200, what + ': ' + JSON.stringify(r.json));
      assert.equal(r.json.command, undefined, what + ': ' + JSON.stringify(r.json));
      assert.doesNotMatch(String(r.json.error), /chmod|chown|setfacl/, what);
    }
  } finally {
    await prog.stop();
  }
});

test('a start walking a large world holds up neither the server list nor another server\'s start', { skip, timeout: 300000 }, async () => {
  let world = null, mounted = false;
  // The home is the test's to remove, once the RAM disk in it is gone.
  const home = tempDir('large');
  const prog = await startProgram({
    home,
    prepare: (data) => {
      prepareServer(data, 'small');
      // A world of 200,000 files, on a RAM disk of its own so that making them is quick, one of
      // them open to all: the start walks them all, then refuses.
      world = path.join(prepareServer(data, 'large'), 'world');
      fs.mkdirSync(world);
      execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,nr_inodes=250000,mode=0755', 'tmpfs', world]);
      mounted = true;
      execFileSync('python3', ['-c', 'import os, sys\nfor i in range(200000): os.close(os.open(os.path.join(sys.argv[1], str(i)), os.O_CREAT | os.O_WRONLY, 0o644))', world]);
      fs.chmodSync(path.join(world, '199999'), 0o666);
    }
  });
  try {
    let answered = null;
    const large = prog.api('/api/instances/large/start', { method: 'POST' }).then((r) => { answered = r; return r; });
    // While the walk goes on, the list answers again and again, and the other server starts.
    let lists = 0, smallBefore = false;
    const small = prog.api('/api/instances/small/start', { method: 'POST' }).then((r) => { smallBefore = answered === null; return r; });
    while (answered === null) {
      const r = await prog.api('/api/instances');
      assert.equal(r.status, 200);
      if (answered === null) lists++;
    }
    const refused = await large;
    assert.equal(refused.status, 403, JSON.stringify(refused.json));
    assertNames(refused.json.error, [path.join(world, '199999'), '改动它（权限 0666）'], 'the large start');
    assert.equal((await small).status, 200);
    assert.ok(smallBefore, 'the other server\'s start answered before the walk ended');
    assert.ok(lists >= 3, 'the list answered ' + lists + ' times during the walk');
    await until(async () => await status(prog, 'small') === 'running', 60000, 'small running');
    await prog.api('/api/instances/small/stop', { method: 'POST' });
    await until(async () => await status(prog, 'small') === 'stopped', 60000, 'small stopped');
  } finally {
    await prog.stop();
    if (mounted) spawnSync('umount', [world]);
    fs.rmSync(home, { recursive: true, force: true });
  }
});
