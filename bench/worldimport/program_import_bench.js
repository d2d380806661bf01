// World import through the built program, side by side with `cp -a` of the same folder followed
// by `sync` (a durable copy) on the same disk: a world folder that looks like a played one
// (region files of many sizes, thousands of small player and data files; 800 MiB by default) is
// scanned, planned and imported into a stopped server over the program's own API, timed from
// the import request to the task's end. Each given program and the copy alternate round by
// round, each round with a fresh data folder, so all see the same disk and page-cache weather;
// medians are reported as a ratio to the copy.
//
//   node bench/worldimport/program_import_bench.js [MiB=800] [rounds=3] PROGRAM [PROGRAM...]
//   e.g. ... 800 3 /tmp/before/quarvane build-bench/quarvane
// QV_BENCH_DIR chooses the disk (default: the system's temporary folder, where the programs'
// data folders also go). The plan needs the version list: the fake Mojang service of the test
// build answers it (FAKES_DIR, default build-test).
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const crypto = require('node:crypto');
const { execFileSync } = require('node:child_process');
const lib = require('../../tests/e2e/real/lib.js');
const { levelDat } = require('../../tests/e2e/real/worlds.js');

const MIB = Number(process.argv[2] || 800);
const ROUNDS = Number(process.argv[3] || 3);
const PROGRAMS = process.argv.slice(4).map((p) => path.resolve(p));
if (PROGRAMS.length === 0) {
  console.error('usage: program_import_bench.js [MiB] [rounds] PROGRAM [PROGRAM...]');
  process.exit(2);
}
const root = fs.mkdtempSync(path.join(process.env.QV_BENCH_DIR || os.tmpdir(), 'qv-import-bench-'));

// The world: a third of the bytes in a few large region files, a third in many mid-sized ones,
// the rest in entity and point-of-interest files; plus 3,000 player files and 500 data files.
function makeWorld(dir) {
  const block = crypto.randomBytes(1 << 20);
  const write = (rel, size) => {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    const fd = fs.openSync(p, 'w');
    for (let left = size; left > 0; left -= block.length) fs.writeSync(fd, block, 0, Math.min(left, block.length));
    fs.closeSync(fd);
  };
  write('level.dat', 0);
  fs.writeFileSync(path.join(dir, 'level.dat'), levelDat({ name: 'Bench' }));
  const total = MIB << 20;
  let n = 0;
  for (let used = 0; used < total / 3; used += 12 << 20) write(`region/r.${n}.0.mca`, 12 << 20), n++;
  for (let used = 0; used < total / 3; used += 1 << 20) write(`region/r.${n}.1.mca`, (1 << 20) - (n % 7) * 4096), n++;
  for (let used = 0, k = 0; used < total / 3; used += 256 << 10, k++) {
    write(`entities/r.${k}.0.mca`, 128 << 10);
    write(`poi/r.${k}.0.mca`, 128 << 10);
  }
  for (let k = 0; k < 3000; k++) write(`playerdata/${crypto.randomUUID()}.dat`, 2048 + (k % 5) * 512);
  for (let k = 0; k < 500; k++) write(`data/map_${k}.dat`, 1024);
}

let fakes = null;

async function importOnce(program, source) {
  process.env.QV_BINARY_DIR = path.dirname(program);
  const prog = await lib.startProgram({
    env: { QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ onboarded: true, tosAccepted: true }));
      const a = lib.prepareServer(dir, 'A');
      fs.mkdirSync(path.join(a, 'world'), { recursive: true });
      fs.writeFileSync(path.join(a, 'world', 'level.dat'), levelDat({ name: 'Old' }));
    }
  });
  try {
    const check = (r, what) => {
      if (r.status !== 200) throw new Error(what + ': ' + JSON.stringify(r.json) + '\n' + prog.child.errText.slice(-3000));
      return r.json.data;
    };
    const scan = check(await prog.api('/api/world/scan', { method: 'POST', body: { path: source } }), 'scan');
    const plan = check(await prog.api('/api/world/plan', { method: 'POST', body: { scanId: scan.id, candidate: scan.candidates[0].id, inst: 'A' } }), 'plan');
    if (process.env.SHOW_PLAN) console.log(JSON.stringify(plan, null, 1));
    execFileSync('sync');
    const t0 = process.hrtime.bigint();
    const run = check(await prog.api('/api/world/import', { method: 'POST', body: { planId: plan.id, confirm: 'replace', acknowledge: true } }), 'import');
    for (;;) {
      const t = (await prog.api('/api/tasks/' + run.taskId)).json.data;
      if (t.ended) {
        if (t.error) throw new Error('import failed: ' + JSON.stringify(t));
        break;
      }
      await new Promise((r) => setTimeout(r, 20));
    }
    return Number(process.hrtime.bigint() - t0) / 1e9;
  } finally {
    await prog.stop();
  }
}

function copyOnce(source) {
  const dest = path.join(root, 'copy');
  fs.rmSync(dest, { recursive: true, force: true });
  execFileSync('sync');
  const t0 = process.hrtime.bigint();
  execFileSync('cp', ['-a', source, dest]);
  execFileSync('sync');
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  fs.rmSync(dest, { recursive: true, force: true });
  return s;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

(async () => {
  process.env.QV_BINARY_DIR = process.env.FAKES_DIR || path.join(lib.ROOT, 'build-test');
  // The plan places the world by whether the server is older than 26.1: the list must have it.
  process.env.QV_FAKE_NEWER_VERSIONS = '26.1,26.1-snapshot-6';
  fakes = await lib.startFakes();
  if (!fakes) throw new Error('no fake services in ' + process.env.QV_BINARY_DIR + ' (make test builds them)');
  const source = path.join(root, 'world');
  makeWorld(source);
  const times = { cp: [] };
  for (const p of PROGRAMS) times[p] = [];
  try {
    for (let r = 1; r <= ROUNDS; r++) {
      times.cp.push(copyOnce(source));
      console.log(`round ${r}: cp -a + sync ${times.cp.at(-1).toFixed(2)} s`);
      for (const p of PROGRAMS) {
        times[p].push(await importOnce(p, source));
        console.log(`round ${r}: ${p} import ${times[p].at(-1).toFixed(2)} s (${(times[p].at(-1) / times.cp.at(-1)).toFixed(2)}x)`);
      }
    }
    const cp = median(times.cp);
    console.log(`median of ${ROUNDS}: cp -a + sync ${cp.toFixed(2)} s for ${MIB} MiB`);
    for (const p of PROGRAMS) console.log(`median of ${ROUNDS}: ${p} import ${median(times[p]).toFixed(2)} s (${(median(times[p]) / cp).toFixed(2)}x)`);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
    await fakes.stop();
  }
})().catch((e) => { console.error(e); fs.rmSync(root, { recursive: true, force: true }); process.exit(1); });
