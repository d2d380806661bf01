// What the JVM runs is what the start checked, through the built program and the real JVM: a
// jar whose manifest names its libraries (Class-Path, as Forge before 1.17 has it) and the class
// path of an argument file are handed over as inherited descriptors, and a library behind a link
// that leads out of the server folder stops the start in words.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, fakeServerJar, tempDir, zip, until } = require('./lib.js');

const OUT_READ = '是指向服务器文件夹外面的链接，没有经过它读取';
const WONT = '这台服务器不会启动';

// A server whose launch jar holds no code: its manifest names the fake server as a library.
function classPathServer(data, name, linkOut) {
  const dir = prepareServer(data, name);
  fs.writeFileSync(path.join(dir, 'server.jar'), zip({
    'META-INF/MANIFEST.MF': 'Manifest-Version: 1.0\r\nMain-Class: fakeserver.Main\r\nClass-Path: libraries/fake%20server.jar\r\n\r\n'
  }));
  fs.mkdirSync(path.join(dir, 'libraries'));
  placeLibrary(dir, 'fake server.jar', linkOut);
  return dir;
}

// A server started through an argument file that names the fake server on its class path.
function argsServer(data, name, linkOut) {
  const dir = prepareServer(data, name);
  fs.rmSync(path.join(dir, 'server.jar'));
  const inst = JSON.parse(fs.readFileSync(path.join(dir, 'instance.json')));
  inst.launchTarget = 'args:libraries/unix_args.txt';
  fs.writeFileSync(path.join(dir, 'instance.json'), JSON.stringify(inst, null, 2));
  fs.mkdirSync(path.join(dir, 'libraries'));
  fs.writeFileSync(path.join(dir, 'libraries', 'unix_args.txt'), '-cp libraries/fake.jar\nfakeserver.Main\n');
  placeLibrary(dir, 'fake.jar', linkOut);
  return dir;
}

function placeLibrary(dir, name, linkOut) {
  if (linkOut) fs.symlinkSync(path.join(linkOut, 'fake.jar'), path.join(dir, 'libraries', name));
  else fs.copyFileSync(fakeServerJar(), path.join(dir, 'libraries', name));
}

// The command line of the JVM running in `dir`, read from /proc.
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

let prog, outside;
const dirs = {};
test.before(async () => {
  outside = tempDir('launch-outside');
  fs.copyFileSync(fakeServerJar(), path.join(outside, 'fake.jar'));
  prog = await startProgram({
    prepare: (data) => {
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      dirs.CP = classPathServer(data, 'CP');
      dirs.CPOUT = classPathServer(data, 'CPOUT', outside);
      dirs.ARGS = argsServer(data, 'ARGS');
      dirs.ARGSOUT = argsServer(data, 'ARGSOUT', outside);
    }
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (outside) fs.rmSync(outside, { recursive: true, force: true });
});

// Starts the server, hands its running JVM to `look`, and stops it again.
async function runs(name, look) {
  const row = async () => (await prog.instances()).find((r) => r.name === name);
  const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
  assert.equal(start.status, 200, JSON.stringify(start.json));
  const settled = await until(async () => { const r = await row(); return r.status !== 'starting' && r.status; }, 120000, name + ' settled');
  assert.equal(settled, 'running', name);
  const jvm = jvmOf(fs.realpathSync(dirs[name]));
  assert.ok(jvm, 'the JVM of ' + name);
  look(jvm);
  await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
  await until(async () => (await row()).status === 'stopped', 120000, name + ' stopped');
}

test('a jar with a Class-Path runs from the jar and libraries that were checked', async () => {
  await runs('CP', ({ argv }) => {
    const cp = argv[argv.indexOf('-cp') + 1];
    assert.match(cp, /^\/dev\/fd\/\d+:\/dev\/fd\/\d+$/, argv.join(' '));
    assert.equal(argv[argv.indexOf('-cp') + 2], 'fakeserver.Main');
    assert.ok(!argv.includes('-jar') && !argv.some((a) => a.includes('server.jar')), argv.join(' '));
  });
});

test('an argument file runs from a copy whose class path is the libraries that were checked', async () => {
  await runs('ARGS', ({ pid, argv }) => {
    const at = argv.find((a) => a.startsWith('@'));
    assert.match(at, /^@\/dev\/fd\/\d+$/, argv.join(' '));
    assert.ok(!argv.some((a) => a.includes('unix_args.txt')), argv.join(' '));
    // The copy the JVM was given, read from the running JVM's own descriptor.
    const copy = fs.readFileSync('/proc/' + pid + '/fd/' + at.slice('@/dev/fd/'.length), 'utf8');
    assert.match(copy, /^"-cp"\n"\/dev\/fd\/\d+"\n"fakeserver\.Main"\n$/, copy);
  });
  // The server folder's own file is as it was.
  assert.equal(fs.readFileSync(path.join(dirs.ARGS, 'libraries', 'unix_args.txt'), 'utf8'), '-cp libraries/fake.jar\nfakeserver.Main\n');
});

test('a library behind a link that leads out refuses the start in words', async () => {
  for (const name of ['CPOUT', 'ARGSOUT']) {
    const lib = name === 'CPOUT' ? 'libraries/fake server.jar' : 'libraries/fake.jar';
    const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
    assert.notEqual(start.status, 200, name + ': ' + JSON.stringify(start.json));
    assert.ok(start.json.error.includes('「' + lib + '」' + OUT_READ) && start.json.error.endsWith(WONT), name + ': ' + start.json.error);
    assert.equal((await prog.instances()).find((r) => r.name === name).status, 'stopped');
    assert.equal(jvmOf(fs.realpathSync(dirs[name])), null);
  }
});
