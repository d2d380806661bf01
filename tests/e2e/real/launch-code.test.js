// What the JVM reads code from besides the class path, through the built program and the real
// JVM: a Java agent, a native agent and the bootstrap class path, named in a server's own JVM
// arguments or in its argument file (or in a file of more options named there), run only as the files the start checked (an agent inside
// the server folder runs from the start's launch folder, and another user's file, or a link
// that leads out of the server folder, stops the start in words); the environment variables the
// JVM reads options from never reach it; and a class folder or a "libs/*" entry is read from the
// launch folder, so what another user drops into the server folder during a run never runs.
// As root the tests make files of another user (nobody, 65534).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startProgram, prepareServer, fakeServerJar, tempDir, zip, until, javaPath, jvmOf } = require('./lib.js');

const NOBODY = 65534;
const AS_NOBODY = ['setpriv', '--reuid=' + NOBODY, '--regid=' + NOBODY, '--clear-groups'];
const skip = process.getuid() !== 0 && 'needs root to make files of another user';
const OUT_READ = '是指向服务器文件夹外面的链接，没有经过它读取';
const WONT = '这台服务器不会启动';

const JDK_BIN = path.dirname(javaPath());
const MANIFEST = (extra) => 'Manifest-Version: 1.0\r\n' + extra + '\r\n';

// Compiles `sources` ({file name: text}) in `dir` and gives each class file by its name in a jar.
function compile(dir, sources) {
  fs.mkdirSync(dir, { recursive: true });
  const files = Object.entries(sources).map(([name, text]) => {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), text);
    return path.join(dir, name);
  });
  const out = path.join(dir, 'classes');
  execFileSync(path.join(JDK_BIN, 'javac'), ['-d', out].concat(files));
  const classes = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else classes[path.relative(out, path.join(d, e.name))] = fs.readFileSync(path.join(d, e.name));
    }
  };
  walk(out);
  return classes;
}

// A Java agent that leaves "agent-ran-<its options>" in the folder the JVM runs in, holding the
// place of the jar it ran from.
function agentJar(dir) {
  const c = compile(dir, { 'Agent.java': 'public class Agent { public static void premain(String a) throws Exception { ' +
    'java.nio.file.Files.writeString(java.nio.file.Path.of("agent-ran-" + a), ' +
    'Agent.class.getProtectionDomain().getCodeSource().getLocation().getPath()); } }' });
  return zip({ 'META-INF/MANIFEST.MF': MANIFEST('Premain-Class: Agent\r\n'), 'Agent.class': c['Agent.class'] });
}
// A native agent that leaves "native-agent-ran" where the JVM runs.
function nativeAgent(dir) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'agent.c'), '#include <stdio.h>\nint Agent_OnLoad(void *vm, char *options, void *reserved) {\n' +
    '  FILE *f = fopen("native-agent-ran", "w");\n  if (f) { fputs("ran", f); fclose(f); }\n  return 0;\n}\n');
  execFileSync('cc', ['-shared', '-fPIC', '-o', path.join(dir, 'agent.so'), path.join(dir, 'agent.c')]);
  return fs.readFileSync(path.join(dir, 'agent.so'));
}
// A jar with a class of the fake server's name that leaves "boot-ran" when it runs in its place.
function bootJar(dir) {
  const c = compile(dir, { 'fakeserver/Main.java': 'package fakeserver; public class Main { public static void main(String[] a) throws Exception { ' +
    'java.nio.file.Files.writeString(java.nio.file.Path.of("boot-ran"), "x"); } }' });
  return zip({ 'fakeserver/Main.class': c['fakeserver/Main.class'] });
}
// A stand-in server (the class `cls`, "Stand" unless given as "<package>/<Class>") that loads
// the class late.Late when told "load", leaving what it found in "late-result": "loaded <whose>"
// or "none". Its class files by name.
function standClasses(dir, cls) {
  const [pkg, name] = (cls || 'Stand').includes('/') ? cls.split('/') : [null, cls || 'Stand'];
  return compile(dir, { [(pkg ? pkg + '/' : '') + name + '.java']: (pkg ? 'package ' + pkg + ';\n' : '') +
    'import java.io.*; import java.nio.file.*;\npublic class ' + name + ' { public static void main(String[] a) throws Exception {\n' +
    '  System.out.println("[00:00:00] [Server thread/INFO]: Done (0.1s)! For help, type \\"help\\"");\n' +
    '  BufferedReader in = new BufferedReader(new InputStreamReader(System.in));\n' +
    '  for (String l; (l = in.readLine()) != null;) {\n' +
    '    if (l.equals("stop")) System.exit(0);\n' +
    '    if (!l.equals("load")) continue;\n' +
    '    String r;\n' +
    '    try { r = "loaded " + Class.forName("late.Late").getField("WHO").get(null); } catch (Throwable t) { r = "none"; }\n' +
    '    Files.writeString(Path.of("late-result"), r);\n' +
    '  }\n} }\n' });
}
function standJar(dir) {
  return zip({ 'META-INF/MANIFEST.MF': MANIFEST('Main-Class: Stand\r\n'), 'Stand.class': standClasses(dir)['Stand.class'] });
}
// The class late.Late of `who`.
function lateClass(dir, who) {
  return compile(dir, { 'late/Late.java': 'package late; public class Late { public static final String WHO = "' + who + '"; }' })['late/Late.class'];
}

function setTarget(dir, target, extraJvm) {
  const f = path.join(dir, 'instance.json');
  const inst = JSON.parse(fs.readFileSync(f));
  inst.launchTarget = target;
  if (extraJvm) inst.extraJvm = extraJvm;
  fs.writeFileSync(f, JSON.stringify(inst, null, 2));
}
// A fake server started with `word` in its own JVM arguments.
function extraServer(root, name, word) {
  const dir = prepareServer(root, name);
  setTarget(dir, 'jar:server.jar', [word]);
  return dir;
}
// A fake server started through an argument file holding `word` before its class path.
function argsServer(root, name, word) {
  const dir = prepareServer(root, name);
  fs.rmSync(path.join(dir, 'server.jar'));
  fs.mkdirSync(path.join(dir, 'libraries'));
  fs.copyFileSync(fakeServerJar(), path.join(dir, 'libraries', 'fake.jar'));
  fs.writeFileSync(path.join(dir, 'unix_args.txt'), (word ? word + '\n' : '') + '-cp libraries/fake.jar\nfakeserver.Main\n');
  setTarget(dir, 'args:unix_args.txt');
  return dir;
}
// A stand-in server whose argument file puts `entry` after its own jar on the class path.
function standServer(root, name, entry, fixtures) {
  const dir = prepareServer(root, name);
  fs.rmSync(path.join(dir, 'server.jar'));
  fs.copyFileSync(path.join(fixtures, 'stand.jar'), path.join(dir, 'stand.jar'));
  fs.writeFileSync(path.join(dir, 'unix_args.txt'), '-cp stand.jar:' + entry + '\nStand\n');
  setTarget(dir, 'args:unix_args.txt');
  return dir;
}

const MARKS = ['agent-ran-theirs', 'agent-ran-linked', 'agent-ran-optsfile', 'agent-ran-argsfile', 'native-agent-ran', 'boot-ran'];
// [option, file (of the other user, and of the owner's outside the server folder), the name it
// has in the server folder as a link out, what its options say, where it is written: the
// server's own JVM arguments, its argument file]
const OPTIONS = [
  ['-javaagent:', 'agent.jar', 'libs/agent.jar', (who) => '=' + who, ['extra', 'args']],
  ['-Xbootclasspath/a:', 'boot.jar', 'libs/boot.jar', () => '', ['extra', 'args']],
  ['-agentpath:', 'agent.so', 'libs/agent.so', () => '', ['extra', 'args']],
  // Files of more options, each naming the agent beside it.
  ['-XX:VMOptionsFile=', 'opts.txt', 'libs/opts.txt', () => '', ['extra', 'args']],
  // The launcher reads no argument file named inside one.
  ['@', 'args.txt', 'libs/args.txt', () => '', ['extra']]
];
const MAKERS = { extra: extraServer, args: argsServer };

let prog, home, fixtures, theirs, outside, open, launchDir;
const dirs = {};
const refusals = [];
test.before(async () => {
  if (skip) return;
  fixtures = tempDir('launch-code');
  fs.writeFileSync(path.join(fixtures, 'agent.jar'), agentJar(path.join(fixtures, 'a')));
  fs.writeFileSync(path.join(fixtures, 'agent.so'), nativeAgent(path.join(fixtures, 'n')));
  fs.writeFileSync(path.join(fixtures, 'boot.jar'), bootJar(path.join(fixtures, 'b')));
  fs.writeFileSync(path.join(fixtures, 'stand.jar'), standJar(path.join(fixtures, 's')));
  fs.writeFileSync(path.join(fixtures, 'late-own.jar'), zip({ 'late/Late.class': lateClass(path.join(fixtures, 'lo'), 'own') }));
  const theirLate = lateClass(path.join(fixtures, 'lt'), 'theirs');
  const ownLate = lateClass(path.join(fixtures, 'lo2'), 'own');
  const qvMain = standClasses(path.join(fixtures, 'q'), 'qv/Main')['qv/Main.class'];
  const envAgent = '-javaagent:' + path.join(fixtures, 'agent.jar');
  prog = await startProgram({
    // Options the JVM would take from its environment: none of them may reach a JVM the program
    // runs, its Java scan's included (which runs where the program runs).
    env: { JAVA_TOOL_OPTIONS: envAgent + '=tool', JDK_JAVA_OPTIONS: envAgent + '=jdk', _JAVA_OPTIONS: envAgent + '=underscore' },
    cwd: fixtures,
    prepare: (data) => {
      home = path.dirname(data);
      fs.chmodSync(home, 0o755);
      // The other user's files, and the owner's own outside the server folder.
      theirs = path.join(home, 'theirs');
      outside = path.join(home, 'outside');
      for (const d of [theirs, outside]) {
        fs.mkdirSync(d);
        for (const f of ['agent.jar', 'agent.so', 'boot.jar']) fs.copyFileSync(path.join(fixtures, f), path.join(d, f));
        fs.writeFileSync(path.join(d, 'opts.txt'), '-javaagent:' + path.join(d, 'agent.jar') + '=optsfile\n');
        fs.writeFileSync(path.join(d, 'args.txt'), '-javaagent:' + path.join(d, 'agent.jar') + '=argsfile\n');
      }
      fs.writeFileSync(path.join(theirs, 'Late.class'), theirLate);
      fs.writeFileSync(path.join(theirs, 'late.jar'), zip({ 'late/Late.class': theirLate }));
      fs.writeFileSync(path.join(theirs, 'x.xml'), '<x/>');
      fs.mkdirSync(path.join(theirs, 'dir'));
      fs.writeFileSync(path.join(theirs, 'dir', 'libx.so'), 'x');
      execFileSync('chown', ['-R', NOBODY + ':' + NOBODY, theirs]);
      // A folder of the owner's that every user may write into.
      open = path.join(home, 'open');
      fs.mkdirSync(open);
      fs.writeFileSync(path.join(open, 'x.xml'), '<x/>');
      fs.chmodSync(open, 0o777);
      // Servers in a folder of the owner's that others can reach, on the data folder's disk.
      const root = home;
      for (const [opt, file, link, opts, hows] of OPTIONS) {
        for (const how of hows) {
          const make = MAKERS[how];
          const their = make(root, 'theirs-' + how + '-' + file.replace('.', '-'), opt + path.join(theirs, file) + opts('theirs'));
          refusals.push({ dir: their, words: [path.join(theirs, file), 'nobody（uid 65534）'] });
          const linked = make(root, 'link-' + how + '-' + file.replace('.', '-'), opt + link + opts('linked'));
          fs.mkdirSync(path.join(linked, 'libs'));
          fs.symlinkSync(path.join(outside, file), path.join(linked, link));
          refusals.push({ dir: linked, words: ['「' + link + '」' + OUT_READ] });
        }
      }
      dirs.AGENT = extraServer(root, 'AGENT', '-javaagent:libs/agent.jar=hello');
      dirs.AGENTARGS = argsServer(root, 'AGENTARGS', '-javaagent:libs/agent.jar=argfile');
      for (const d of [dirs.AGENT, dirs.AGENTARGS]) {
        fs.mkdirSync(path.join(d, 'libs'));
        fs.copyFileSync(path.join(fixtures, 'agent.jar'), path.join(d, 'libs', 'agent.jar'));
      }
      dirs.STAR = standServer(root, 'STAR', 'libs/*', fixtures);
      fs.mkdirSync(path.join(dirs.STAR, 'libs'));
      fs.copyFileSync(path.join(fixtures, 'late-own.jar'), path.join(dirs.STAR, 'libs', 'late.jar'));
      dirs.CLASSES = standServer(root, 'CLASSES', 'classes', fixtures);
      fs.mkdirSync(path.join(dirs.CLASSES, 'classes'));
      // A main class and no class path: the JVM reads classes from the server folder by name.
      dirs.NOCP = prepareServer(root, 'NOCP');
      fs.rmSync(path.join(dirs.NOCP, 'server.jar'));
      for (const [at, bytes] of [['qv/Main.class', qvMain], ['late/Late.class', ownLate]]) {
        fs.mkdirSync(path.dirname(path.join(dirs.NOCP, at)), { recursive: true });
        fs.writeFileSync(path.join(dirs.NOCP, at), bytes);
      }
      fs.writeFileSync(path.join(dirs.NOCP, 'unix_args.txt'), 'qv.Main\n');
      setTarget(dirs.NOCP, 'args:unix_args.txt');
      // A server whose argument file each case below writes anew.
      dirs.NAMES = argsServer(root, 'NAMES');
      fs.writeFileSync(path.join(dirs.NAMES, 'log4j2.xml'), '<Configuration/>');
      fs.writeFileSync(path.join(data, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true, roots: [path.join(home, 'servers')] }));
    }
  });
  launchDir = path.join(fs.realpathSync(prog.dataDir), 'cache', 'launch') + '/';
});
test.after(async () => {
  if (prog) await prog.stop();
  for (const d of [home, fixtures]) if (d) fs.rmSync(d, { recursive: true, force: true });
});

const nameOf = (dir) => path.basename(dir);
const row = async (name) => (await prog.instances()).find((r) => r.name === name);

// Starts the server in `dir`, hands its running JVM to `look`, and stops it again.
async function runs(dir, look) {
  const name = nameOf(dir);
  const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
  assert.equal(start.status, 200, name + ': ' + JSON.stringify(start.json));
  const settled = await until(async () => { const r = await row(name); return r.status !== 'starting' && r.status; }, 120000, name + ' settled');
  assert.equal(settled, 'running', name);
  try {
    const jvm = jvmOf(fs.realpathSync(dir));
    assert.ok(jvm, 'the JVM of ' + name);
    await look(jvm);
  } finally {
    await prog.api('/api/instances/' + name + '/stop', { method: 'POST' });
    await until(async () => (await row(name)).status === 'stopped', 120000, name + ' stopped');
  }
}

test('-javaagent, -Xbootclasspath/a, -agentpath, -XX:VMOptionsFile and an argument file naming another user\'s file, or a link out of the server folder, stop the start in words', { skip }, async () => {
  assert.equal(refusals.length, 18);
  for (const { dir, words } of refusals) {
    const name = nameOf(dir);
    const start = await prog.api('/api/instances/' + name + '/start', { method: 'POST' });
    assert.notEqual(start.status, 200, name + ': ' + JSON.stringify(start.json));
    const said = String(start.json && start.json.error);
    for (const w of words) assert.ok(said.includes(w), name + ' names ' + w + ': ' + said);
    assert.ok(said.includes(WONT), name + ': ' + said);
    assert.equal((await row(name)).status, 'stopped', name);
    assert.equal(jvmOf(fs.realpathSync(dir)), null, name);
    for (const m of MARKS.concat(['logs'])) assert.equal(fs.existsSync(path.join(dir, m)), false, name + ' left ' + m);
  }
});

test('an agent inside the server folder runs from the start\'s launch folder, and none comes in through the environment', { skip }, async () => {
  for (const [dir, opts] of [[dirs.AGENT, 'hello'], [dirs.AGENTARGS, 'argfile']]) {
    await runs(dir, async ({ pid, argv }) => {
      const mark = path.join(dir, 'agent-ran-' + opts);
      await until(async () => fs.existsSync(mark), 60000, 'the agent of ' + nameOf(dir));
      const from = fs.readFileSync(mark, 'utf8');
      assert.ok(from.startsWith(launchDir) && from.endsWith('/libs/agent.jar'), from);
      assert.ok(fs.statSync(from).ino === fs.statSync(path.join(dir, 'libs', 'agent.jar')).ino, 'a link to the checked jar');
      // As the JVM was told, on its command line or in the copy of the argument file it holds.
      const told = opts === 'hello' ? argv.join('\n')
        : fs.readFileSync('/proc/' + pid + '/fd/' + argv.find((a) => a.startsWith('@/dev/fd/')).slice('@/dev/fd/'.length), 'utf8');
      assert.ok(told.includes('-javaagent:' + from + '=' + opts), told);
    });
    for (const who of ['tool', 'jdk', 'underscore']) assert.equal(fs.existsSync(path.join(dir, 'agent-ran-' + who)), false, who);
    assert.deepEqual(fs.readdirSync(launchDir), []);
  }
  // The Java scan probed the Java the servers use by now.
  await until(async () => ((await prog.api('/api/javas')).json.data.scanned || []).length > 0, 60000, 'the Java scan');
  assert.deepEqual(fs.readdirSync(fixtures).filter((f) => f.startsWith('agent-ran-')), []);
});

// The owner opens `folder` to others for a moment while the other user runs `script` in it (as
// F, with their files in T), then closes it again.
function openedFor(folder, script) {
  fs.chmodSync(folder, 0o777);
  try {
    execFileSync(AS_NOBODY[0], AS_NOBODY.slice(1).concat(['sh', '-ec', script]), { env: Object.assign({}, process.env, { F: folder, T: theirs }) });
  } finally {
    fs.chmodSync(folder, 0o755);
  }
}

test('a class folder and a "libs/*" entry are read from the launch folder: what another user drops in during a run never runs', { skip }, async () => {
  const CASES = [
    // Their jar in place of the owner's, under its name.
    { dir: () => dirs.STAR, entry: 'libs/*', folder: 'libs', drop: 'cp "$T/late.jar" "$F/.late.jar"; mv -f "$F/.late.jar" "$F/late.jar"', found: 'loaded own' },
    // Their class where the folder had none.
    { dir: () => dirs.CLASSES, entry: 'classes', folder: 'classes', drop: 'mkdir "$F/late"; cp "$T/Late.class" "$F/late/Late.class"', found: 'none' }
  ];
  for (const c of CASES) {
    const dir = c.dir();
    await runs(dir, async ({ pid, argv }) => {
      openedFor(path.join(dir, c.folder), c.drop);
      const load = await prog.api('/api/instances/' + nameOf(dir) + '/command', { method: 'POST', body: { cmd: 'load' } });
      assert.equal(load.status, 200, JSON.stringify(load.json));
      // The server writes its answer after making the file: the answer is there once it is not empty.
      const result = path.join(dir, 'late-result');
      await until(async () => fs.existsSync(result) && fs.readFileSync(result, 'utf8') !== '', 60000, 'the late load of ' + nameOf(dir));
      assert.equal(fs.readFileSync(path.join(dir, 'late-result'), 'utf8'), c.found, nameOf(dir));
      // The JVM was given the launch folder's names alone.
      const copy = fs.readFileSync('/proc/' + pid + '/fd/' + argv.find((a) => a.startsWith('@/dev/fd/')).slice('@/dev/fd/'.length), 'utf8');
      const cp = copy.split('\n')[1].replace(/"/g, '').split(':');
      assert.equal(cp.length, 2, copy);
      for (const e of cp) assert.ok(e.startsWith(launchDir), copy);
      assert.ok(cp[1].endsWith('/' + c.entry), copy);
    });
  }
});

test('a main class with no class path runs from the classes the start pinned: a class swapped during the run never runs', { skip }, async () => {
  const dir = dirs.NOCP;
  await runs(dir, async ({ pid, argv }) => {
    openedFor(path.join(dir, 'late'), 'cp "$T/Late.class" "$F/.Late.class"; mv -f "$F/.Late.class" "$F/Late.class"');
    const load = await prog.api('/api/instances/' + nameOf(dir) + '/command', { method: 'POST', body: { cmd: 'load' } });
    assert.equal(load.status, 200, JSON.stringify(load.json));
    const result = path.join(dir, 'late-result');
    await until(async () => fs.existsSync(result) && fs.readFileSync(result, 'utf8') !== '', 60000, 'the late load');
    assert.equal(fs.readFileSync(result, 'utf8'), 'loaded own');
    // The JVM was told the class path, the launch folder's.
    const copy = fs.readFileSync('/proc/' + pid + '/fd/' + argv.find((a) => a.startsWith('@/dev/fd/')).slice('@/dev/fd/'.length), 'utf8');
    const words = copy.split('\n').map((w) => w.replace(/"/g, ''));
    assert.equal(words[0], '-cp', copy);
    assert.ok(words[1].startsWith(launchDir), copy);
    assert.equal(words[2], 'qv.Main', copy);
  });
});

// Starts the server NAMES with `words` before its class path in its argument file: the answer.
async function startNames(words) {
  fs.writeFileSync(path.join(dirs.NAMES, 'unix_args.txt'), words.join('\n') + '\n-cp libraries/fake.jar\nfakeserver.Main\n');
  return prog.api('/api/instances/NAMES/start', { method: 'POST' });
}
const saveNames = (words) => prog.api('/api/instances/NAMES/settings', { method: 'PUT', body: { extraJvm: words } });
const SAVED_NOT = '这些 JVM 参数没有保存';

test('a path any option names is held to the rule: another user\'s file or folder, or a folder open to all, is refused at start and at save in the same words', { skip }, async () => {
  // [option up to its value, what the loader or the JDK reads there]
  const PROPS = [
    ['-Dfabric.addMods=', 'dir'], ['-Dfabric.gameJarPath=', 'file'], ['-DlibraryDirectory=', 'dir'], ['-DbundlerRepoDir=', 'dir'],
    ['-Dlog4j2.configurationFile=', 'file'], ['-Dlog4j.configurationFile=', 'file'], ['-Djava.util.logging.config.file=', 'file'],
    ['-Djna.library.path=', 'dir'], ['-Djna.boot.library.path=', 'dir'], ['-Dorg.lwjgl.librarypath=', 'dir'],
    ['-Djava.io.tmpdir=', 'dir'], ['-Dio.netty.native.workdir=', 'dir'],
    ['-Djava.security.properties=', 'file'], ['-Djava.security.egd=file:', 'file'], ['-Djavax.net.ssl.trustStore=', 'file'], ['-Djdk.net.hosts.file=', 'file']
  ];
  for (const [opt, kind] of PROPS) {
    const cases = [
      { at: path.join(theirs, kind === 'dir' ? 'dir' : 'x.xml'), words: ['nobody（uid 65534）'] },
      { at: kind === 'dir' ? open : path.join(open, 'x.xml'), words: [open, '0777'] },
      // As a list of paths, after one of the owner's that passes.
      { at: path.join(dirs.NAMES, 'libraries') + ':' + path.join(theirs, 'dir'), words: [path.join(theirs, 'dir'), 'nobody（uid 65534）'] }
    ];
    for (const c of cases) {
      const word = opt + c.at;
      const start = await startNames([word]);
      const said = String(start.json && start.json.error);
      assert.equal(start.status, 403, word + ': ' + JSON.stringify(start.json));
      for (const w of c.words.concat([opt.replace(/=.*$/, ''), WONT])) assert.ok(said.includes(w), word + ' names ' + w + ': ' + said);
      assert.equal((await row('NAMES')).status, 'stopped', word);
      const save = await saveNames([word]);
      assert.equal(save.status, 403, word + ': ' + JSON.stringify(save.json));
      // The same sentence, but for where the option was written and what follows.
      assert.equal(save.json.error, said.replace(path.join(dirs.NAMES, 'unix_args.txt') + ' 里的 ', '').replace(WONT, SAVED_NOT), word);
    }
  }
  assert.equal(jvmOf(fs.realpathSync(dirs.NAMES)), null);
});

test('an option naming another user\'s file is refused at save in the words its start gives', { skip }, async () => {
  let seen = 0;
  for (const { dir } of refusals.filter((r) => nameOf(r.dir).startsWith('theirs-extra-'))) {
    const inst = JSON.parse(fs.readFileSync(path.join(dir, 'instance.json')));
    const start = await prog.api('/api/instances/' + nameOf(dir) + '/start', { method: 'POST' });
    assert.equal(start.status, 403, JSON.stringify(start.json));
    // Saved anew as the page saves them: refused, and what was there stays.
    const save = await prog.api('/api/instances/' + nameOf(dir) + '/settings', { method: 'PUT', body: { extraJvm: inst.extraJvm.concat(['-Dqv.more=1']) } });
    assert.equal(save.status, 403, JSON.stringify(save.json));
    assert.equal(save.json.error, start.json.error.replace(WONT, SAVED_NOT));
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dir, 'instance.json'))).extraJvm, inst.extraJvm);
    seen++;
  }
  assert.equal(seen, OPTIONS.filter((o) => o[4].includes('extra')).length);
  assert.ok(seen >= 3);
});

test('a debugger\'s port or a JMX port without a password or SSL is refused at save and at start, saying why and what to do', { skip }, async () => {
  const WHY = ['本机的端口这台电脑上的每个用户都连得上', '以你的身份运行', 'jcmd'];
  const CASES = [
    ['-agentlib:jdwp=transport=dt_socket,server=y,suspend=n,address=127.0.0.1:5599'],
    ['-Xdebug', '-Xrunjdwp:transport=dt_socket,server=y,suspend=n,address=5599'],
    ['-agentpath:' + path.join(path.dirname(JDK_BIN), 'lib', 'libjdwp.so') + '=transport=dt_socket,server=y,address=5599'],
    ['-Dcom.sun.management.jmxremote.port=5598', '-Dcom.sun.management.jmxremote.authenticate=false'],
    ['-Dcom.sun.management.jmxremote.rmi.port=5597', '-Dcom.sun.management.jmxremote.ssl=false'],
    // The same written in the management configuration file.
    ['-Dcom.sun.management.config.file=jmx.properties']
  ];
  fs.writeFileSync(path.join(dirs.NAMES, 'jmx.properties'), '# JMX\ncom.sun.management.jmxremote.port = 5596\ncom.sun.management.jmxremote.authenticate=false\n');
  for (const words of CASES) {
    const save = await saveNames(words);
    assert.equal(save.status, 403, words + ': ' + JSON.stringify(save.json));
    for (const w of WHY.concat([SAVED_NOT])) assert.ok(save.json.error.includes(w), words + ': ' + save.json.error);
    const start = await startNames(words);
    assert.equal(start.status, 403, words + ': ' + JSON.stringify(start.json));
    for (const w of WHY.concat([WONT])) assert.ok(start.json.error.includes(w), words + ': ' + start.json.error);
    assert.equal((await row('NAMES')).status, 'stopped', String(words));
  }
  // JMX with its password and SSL on, as the JDK keeps them by default, is the owner's to choose.
  assert.equal((await saveNames(['-Dcom.sun.management.jmxremote.port=5598'])).status, 200);
  assert.equal((await saveNames([])).status, 200);
});

test('what an ordinary launch line names passes: files inside the server folder, the system\'s own, the Java\'s, the owner\'s closed folders', { skip }, async () => {
  const own = path.join(home, 'own-tmp');
  fs.mkdirSync(own, { mode: 0o700 });
  const words = ['-Dlog4j2.configurationFile=log4j2.xml', '-Djava.security.egd=file:/dev/./urandom', '-Djava.io.tmpdir=' + own,
    '-Djna.library.path=' + path.join(path.dirname(JDK_BIN), 'lib'), '-DlibraryDirectory=libraries'];
  assert.equal((await saveNames(words)).status, 200);
  fs.writeFileSync(path.join(dirs.NAMES, 'unix_args.txt'), '-cp libraries/fake.jar\nfakeserver.Main\n');
  await runs(dirs.NAMES, async ({ argv }) => {
    for (const w of words) assert.ok(argv.includes(w), w);
  });
  assert.equal((await saveNames([])).status, 200);
});
