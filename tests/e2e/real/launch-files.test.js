// What the JVM runs is what the start checked, through the built program and the real JVM: a
// jar, the libraries its manifest names (Class-Path, as Forge before 1.17 has it) and the
// libraries of an argument file are opened through the server folder's door and run as the very
// files that were checked, hard-linked into the start's own folder in the data folder's cache
// (nothing copied, and nothing left once the server stops; each start a new folder of its own
// that nothing planted beforehand stands in for); a jar, an argument file or a library
// behind a link that leads out of the server folder stops the start in words.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, fakeServerJar, tempDir, zip, until, jvmOf } = require('./lib.js');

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

// A server whose jar is a link to a jar outside the server folder.
function jarOutServer(data, name, linkOut) {
  const dir = prepareServer(data, name);
  fs.rmSync(path.join(dir, 'server.jar'));
  fs.symlinkSync(path.join(linkOut, 'fake.jar'), path.join(dir, 'server.jar'));
  return dir;
}

// A server whose argument file is a link to one outside the server folder.
function argsFileOutServer(data, name, linkOut) {
  const dir = argsServer(data, name);
  fs.rmSync(path.join(dir, 'libraries', 'unix_args.txt'));
  // Arguments that would run: only the link out stands in the way.
  fs.writeFileSync(path.join(linkOut, 'evil_args.txt'), '-cp libraries/fake.jar\nfakeserver.Main\n');
  fs.symlinkSync(path.join(linkOut, 'evil_args.txt'), path.join(dir, 'libraries', 'unix_args.txt'));
  return dir;
}

function placeLibrary(dir, name, linkOut) {
  if (linkOut) fs.symlinkSync(path.join(linkOut, 'fake.jar'), path.join(dir, 'libraries', name));
  else fs.copyFileSync(fakeServerJar(), path.join(dir, 'libraries', name));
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
      // A link the person put where launch folders go: never followed.
      fs.mkdirSync(path.join(outside, 'launch-theirs'));
      fs.writeFileSync(path.join(outside, 'launch-theirs', 'theirs.jar'), 'theirs');
      fs.mkdirSync(path.join(data, 'cache'));
      fs.symlinkSync(path.join(outside, 'launch-theirs'), path.join(data, 'cache', 'launch'));
      dirs.JAROUT = jarOutServer(data, 'JAROUT', outside);
      dirs.FILEOUT = argsFileOutServer(data, 'FILEOUT', outside);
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

// The files the JVM holds open, by where they are.
function openFiles(pid) {
  const out = [];
  for (const fd of fs.readdirSync('/proc/' + pid + '/fd')) {
    try { out.push(fs.readlinkSync('/proc/' + pid + '/fd/' + fd)); } catch (e) { if (e.code !== 'ENOENT') throw e; }
  }
  return out;
}

// What is in the data folder's cache for launches.
function launchLeft() {
  const at = path.join(prog.dataDir, 'cache', 'launch');
  return fs.existsSync(at) ? fs.readdirSync(at) : [];
}

// Whether two names are the very same file.
function same(a, b) {
  const x = fs.statSync(a), y = fs.statSync(b);
  return x.dev === y.dev && x.ino === y.ino;
}

test('a jar with a Class-Path runs from the jar and libraries that were checked', async () => {
  const own = path.join(fs.realpathSync(prog.dataDir), 'cache', 'launch') + '/';
  await runs('CP', ({ pid, argv }) => {
    const jar = argv[argv.indexOf('-jar') + 1];
    assert.ok(jar.startsWith(own) && jar.endsWith('/server.jar'), argv.join(' '));
    const held = openFiles(pid).filter((f) => f.endsWith('.jar'));
    const lib = path.join(path.dirname(jar), 'libraries', 'fake server.jar');
    assert.ok(held.includes(lib), held.join('\n'));
    assert.ok(held.every((f) => f.startsWith(own) || !f.startsWith(fs.realpathSync(dirs.CP))), held.join('\n'));
    // Links to the files that were checked: nothing of them was copied.
    assert.ok(same(jar, path.join(dirs.CP, 'server.jar')) && same(lib, path.join(dirs.CP, 'libraries', 'fake server.jar')));
  });
  assert.deepEqual(fs.readdirSync(path.join(outside, 'launch-theirs')), ['theirs.jar']);
  assert.equal(fs.lstatSync(path.join(prog.dataDir, 'cache', 'launch')).isSymbolicLink(), false);
  assert.deepEqual(launchLeft(), []);
});

test('an argument file runs from a copy naming the libraries that were checked', async () => {
  const own = path.join(fs.realpathSync(prog.dataDir), 'cache', 'launch') + '/';
  await runs('ARGS', ({ pid, argv }) => {
    const at = argv.find((a) => a.startsWith('@'));
    assert.match(at, /^@\/dev\/fd\/\d+$/, argv.join(' '));
    assert.ok(!argv.some((a) => a.includes('unix_args.txt')), argv.join(' '));
    // The copy the JVM was given, read from the running JVM's own descriptor.
    const copy = fs.readFileSync('/proc/' + pid + '/fd/' + at.slice('@/dev/fd/'.length), 'utf8');
    const lib = copy.split('\n')[1].replace(/"/g, '');
    assert.ok(lib.startsWith(own) && lib.endsWith('/libraries/fake.jar'), copy);
    assert.equal(copy, '"-cp"\n"' + lib + '"\n"fakeserver.Main"\n');
    assert.ok(openFiles(pid).includes(lib), openFiles(pid).join('\n'));
    assert.ok(same(lib, path.join(dirs.ARGS, 'libraries', 'fake.jar')));
  });
  // The server folder's own file is as it was.
  assert.equal(fs.readFileSync(path.join(dirs.ARGS, 'libraries', 'unix_args.txt'), 'utf8'), '-cp libraries/fake.jar\nfakeserver.Main\n');
  assert.deepEqual(launchLeft(), []);
});

test('a jar, an argument file or a library behind a link that leads out refuses the start in words', async () => {
  const cases = [
    { name: 'JAROUT', link: 'server.jar' },
    { name: 'FILEOUT', link: 'libraries/unix_args.txt' },
    { name: 'CPOUT', link: 'libraries/fake server.jar' },
    { name: 'ARGSOUT', link: 'libraries/fake.jar' }
  ];
  for (const { name, link } of cases) {
    const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
    assert.notEqual(start.status, 200, name + ': ' + JSON.stringify(start.json));
    assert.ok(start.json.error.includes('「' + link + '」' + OUT_READ) && start.json.error.endsWith(WONT), name + ': ' + start.json.error);
    assert.equal((await prog.instances()).find((r) => r.name === name).status, 'stopped');
    assert.equal(jvmOf(fs.realpathSync(dirs[name])), null);
    // The outside jar never ran: the fake server leaves its log where it runs.
    assert.equal(fs.existsSync(path.join(dirs[name], 'logs')), false, name);
  }
});

test('each start runs from a new launch folder of its own, gone when its server stops', async () => {
  const own = path.join(fs.realpathSync(prog.dataDir), 'cache', 'launch');
  // Names put where launch folders go, one of them by the program's own pattern: none is used,
  // and none goes while the program runs.
  const planted = ['run-Zz0000', 'run-planted', '0123456789abcdef'];
  for (const name of planted) fs.mkdirSync(path.join(own, name, 'libraries'), { recursive: true });
  const folders = [];
  for (let i = 0; i < 2; i++) {
    await runs('CP', ({ argv }) => {
      const jar = argv[argv.indexOf('-jar') + 1];
      assert.equal(path.dirname(path.dirname(jar)), own, jar);
      folders.push(path.basename(path.dirname(jar)));
    });
    assert.deepEqual(launchLeft().sort(), [...planted].sort());
  }
  assert.notEqual(folders[0], folders[1]);
  for (const name of folders) assert.match(name, /^run-[A-Za-z0-9]{6}$/);
  for (const name of planted) assert.deepEqual(fs.readdirSync(path.join(own, name)), ['libraries']);
});
