// A name in a server folder swapped for a link to a file outside it, again and again, while the
// built program reads it through the HTTP API: whatever moment the swap lands in the walk to the
// file, the answer is the server's own file or a refusal, never the file outside.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');
const { startProgram, prepareServer } = require('./lib.js');

// Puts a link to the outside file in place of the name and the server's own file back, each by a
// rename over the name, as fast as it can; says on stdout how many swaps it made.
const SWAPPER = `
const fs = require('fs'), path = require('path');
const [dir, name, outside] = process.argv.slice(1);
const at = path.join(dir, name), own = path.join(dir, '.own'), link = path.join(dir, '.link'), keep = path.join(dir, '.keep');
fs.linkSync(at, keep);
console.log('ready');
for (let n = 1; ; n++) {
  fs.symlinkSync(outside, link); fs.renameSync(link, at);
  fs.linkSync(keep, own); fs.renameSync(own, at);
  if (n % 500 === 0) fs.writeSync(1, 'swaps ' + n + '\\n');
}`;

function startSwapper(dir, name, outside) {
  const child = spawn(process.execPath, ['-e', SWAPPER, '--', dir, name, outside], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.swaps = 0;
  let out = '', err = '';
  child.stderr.on('data', (b) => { err += b; });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the swapper did not start within 20 s: ' + err)), 20000);
    child.stdout.on('data', (b) => {
      out += b;
      const lines = out.split('\n');
      out = lines.pop();
      for (const l of lines) {
        if (l === 'ready') { clearTimeout(timer); resolve(child); }
        const m = /^swaps (\d+)$/.exec(l);
        if (m) child.swaps = +m[1];
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error('the swapper ended (' + code + '): ' + err)); });
  });
}

test('server.properties swapped for a link to a file outside while it is read: never the outside file', { timeout: 180000 }, async () => {
  const outside = { motd: 'OUTSIDE-' + process.pid };
  let dir, secret;
  const prog = await startProgram({
    prepare: (data) => {
      dir = prepareServer(data, 'A', { motd: 'inside' });
      secret = path.join(path.dirname(data), 'secret.properties');
      fs.writeFileSync(secret, 'motd=' + outside.motd + '\n');
    }
  });
  let swapper = null;
  try {
    swapper = await startSwapper(dir, 'server.properties', secret);
    // Answers by what they held: the server's own file, the outside one, or a refusal. Read by a
    // few callers at once until the swaps were seen from both sides many times over: each answer
    // is one more chance for a swap to land between the walk and the open.
    const seen = { inside: 0, outside: 0, refused: 0 };
    const refusals = new Map();
    const ENOUGH = 1500, WITHIN = 120000, end = Date.now() + WITHIN;
    const reader = async () => {
      while (seen.outside === 0 && (seen.inside < ENOUGH || seen.refused < ENOUGH)) {
        if (Date.now() > end) assert.fail('not ' + ENOUGH + ' answers of each kind within ' + WITHIN / 1000 + ' s: ' + JSON.stringify(seen) + ' after ' + swapper.swaps + ' swaps');
        const r = await prog.api('/api/instances/A/properties');
        if (r.status !== 200) {
          seen.refused++;
          const why = String(r.json && r.json.error);
          refusals.set(why, (refusals.get(why) || 0) + 1);
          continue;
        }
        const motd = r.json.data.pairs.find((p) => p.key === 'motd');
        if (motd && motd.value === outside.motd) seen.outside++;
        else if (motd && motd.value === 'inside') seen.inside++;
        else assert.fail('an answer of neither file: ' + JSON.stringify(r.json));
      }
    };
    await Promise.all([reader(), reader(), reader(), reader()]);
    const said = JSON.stringify(seen) + ' after ' + swapper.swaps + ' swaps; refusals: ' + JSON.stringify([...refusals]);
    assert.equal(seen.outside, 0, 'the outside file was read: ' + said);
    assert.ok(swapper.swaps > 0, said);
    // A refusal says the link leads out, or that the name was not a file by the time it was opened.
    for (const why of refusals.keys()) assert.match(why, /server\.properties/, said);
  } finally {
    if (swapper && swapper.exitCode === null) {
      const gone = new Promise((r) => swapper.once('exit', r));
      swapper.kill('SIGKILL');
      await gone;
    }
    await prog.stop();
  }
});
