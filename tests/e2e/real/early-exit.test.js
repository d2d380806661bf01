// A start that ends early (no local port can be listened on) while the background scan of the
// machine's Javas runs: the program ends with its sentence and nothing of it runs on into what the
// ending has already taken down. Under the sanitizers such a run would be reported; the window in
// which the scan could still run is held open by a library whose finalizer waits, run after the
// program's own, and by many Javas for the scan to look at.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { binary, tempDir } = require('./lib.js');

// Run in a network namespace of its own, where the one port the system hands out is held: the
// program's own port and the one it falls back to are both taken.
const HOLDER = `
const net = require('node:net');
const { spawn } = require('node:child_process');
require('node:fs').writeFileSync('/proc/sys/net/ipv4/ip_local_port_range', '40000 40000');
const held = net.createServer().listen(40000, '127.0.0.1', () => {
  const child = spawn(process.argv[1], process.argv.slice(2), { stdio: 'inherit', env: JSON.parse(process.env.QV_CHILD_ENV) });
  child.on('exit', (code, sig) => { held.close(); process.exitCode = sig ? 128 : code; });
});
`;

// The sanitizer runtime the program was built with, which must come first when anything is
// preloaded; none for a build without sanitizers.
function sanitizerRuntime() {
  const m = /(\S*libasan\.so\S*) => (\S+)/.exec(execFileSync('ldd', [binary()]).toString());
  return m ? m[2] : null;
}

test('a start that cannot listen ends with its sentence while the Java scan runs, with nothing running on into the ending', { skip: process.getuid() !== 0 && 'a network namespace of the test\'s own needs root', timeout: 180000 }, async () => {
  // A long data folder path: its text lives on the heap, where a read after the ending is seen.
  const home = tempDir('early-exit-with-a-long-enough-name');
  try {
    const linger = path.join(home, 'linger.so');
    fs.writeFileSync(path.join(home, 'linger.c'), '#include <unistd.h>\n__attribute__((destructor)) static void linger(void) { usleep(1500000); }\n');
    execFileSync('cc', ['-shared', '-fPIC', '-o', linger, path.join(home, 'linger.c')]);
    // Javas enough to keep the scan busy past the ending.
    const dirs = [];
    for (let i = 0; i < 200; i++) {
      const dir = path.join(home, 'javas', 'j' + i);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, 'java'), '#!/bin/sh\necho \'openjdk version "17.0.8" 2023-07-18\' >&2\n', { mode: 0o755 });
      dirs.push(dir);
    }
    const dataDir = path.join(home, 'data');
    fs.mkdirSync(dataDir);
    const asan = sanitizerRuntime();
    const childEnv = Object.assign({}, process.env, {
      QUARVANE_DATA_DIR: dataDir, HOME: home, XDG_CONFIG_HOME: path.join(home, 'cfg'), XDG_DATA_HOME: path.join(home, 'share'),
      PATH: dirs.join(':') + ':' + process.env.PATH, ASAN_OPTIONS: 'detect_leaks=0',
      LD_PRELOAD: [asan, linger].filter(Boolean).join(' ')
    });
    const child = spawn('unshare', ['-n', process.execPath, '-e', HOLDER, binary(), '-nogui', '-port', '0'],
      { env: Object.assign({}, process.env, { QV_CHILD_ENV: JSON.stringify(childEnv) }), stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (b) => { out += b; });
    child.stderr.on('data', (b) => { out += b; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    assert.match(out, /无法监听本地端口/, out.slice(0, 4000));
    assert.equal(code, 1, out.slice(0, 4000));
    assert.doesNotMatch(out, /Sanitizer|runtime error/, out.slice(0, 4000));
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
});
