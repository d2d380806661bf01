// Where the built program keeps the AI settings, usage and prices: "data/ai" of the data folder,
// beside the assistant's sessions. Files an earlier build left in "ai" move over at start-up
// unless the new place already has its own.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram } = require('./lib.js');

const USAGE = '{"v":1,"days":{}}\n';

test('documents in the old folder move to data/ai once; the new place wins when it has its own', async () => {
  let prog = await startProgram({
    prepare: (dir) => {
      fs.mkdirSync(path.join(dir, 'ai'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'ai', 'settings.json'), JSON.stringify({ quota: { assistant: 7000 } }));
      fs.writeFileSync(path.join(dir, 'ai', 'usage.json'), USAGE);
    }
  });
  try {
    const r = await prog.api('/api/ai/settings');
    assert.equal(r.status, 200);
    assert.equal(r.json.data.quota.assistant, 7000);
    const now = path.join(prog.dataDir, 'data', 'ai');
    assert.equal(fs.readFileSync(path.join(now, 'usage.json'), 'utf8'), USAGE);
    assert.equal(fs.existsSync(path.join(prog.dataDir, 'ai')), false);
    // A change is written in the new place only.
    const put = await prog.api('/api/ai/quota', { method: 'PUT', body: { assistant: 9000 } });
    assert.equal(put.status, 200, JSON.stringify(put.json));
    assert.equal(JSON.parse(fs.readFileSync(path.join(now, 'settings.json'), 'utf8')).quota.assistant, 9000);
    assert.equal(fs.existsSync(path.join(prog.dataDir, 'ai')), false);
  } finally {
    await prog.stop();
  }

  prog = await startProgram({
    prepare: (dir) => {
      fs.mkdirSync(path.join(dir, 'ai'), { recursive: true });
      fs.mkdirSync(path.join(dir, 'data', 'ai'), { recursive: true });
      fs.writeFileSync(path.join(dir, 'ai', 'settings.json'), JSON.stringify({ quota: { assistant: 1111 } }));
      fs.writeFileSync(path.join(dir, 'data', 'ai', 'settings.json'), JSON.stringify({ quota: { assistant: 2222 } }));
    }
  });
  try {
    assert.equal((await prog.api('/api/ai/settings')).json.data.quota.assistant, 2222);
    // The old copy is left alone, not merged and not deleted.
    assert.equal(JSON.parse(fs.readFileSync(path.join(prog.dataDir, 'ai', 'settings.json'), 'utf8')).quota.assistant, 1111);
  } finally {
    await prog.stop();
  }
});
