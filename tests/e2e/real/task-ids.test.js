// Task ids across starts of the built program: a page kept open (a LAN device's, say) holds a
// task's address over a restart of the program, and that address must then name no task rather
// than another one.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, openAt, tempDir } = require('./lib.js');

test('a task id of one start names no task in the next, on the page either', { timeout: 180000 }, async () => {
  const home = tempDir('taskids');
  const br = await launchBrowser();
  let p;
  try {
    const ids = [];
    for (const start of [1, 2]) {
      p = await startProgram({
        home,
        // every outgoing request goes to a closed loopback port
        env: { QUARVANE_CONNECT_TO: '::127.0.0.1:9' },
        prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }))
      });
      // A creation is a task; with every outside address closed it ends soon, failed.
      const made = await p.api('/api/instances', { method: 'POST', body: { name: 'run' + start, core: 'vanilla', mc: '1.20.1', eula: true } });
      assert.equal(made.status, 200, JSON.stringify(made.json));
      const id = made.json.data.taskId;
      assert.match(id, /^[a-z0-9-]{1,12}$/, 'short and safe in an address: ' + id);
      ids.push(id);
      const page = await openAt(br.ctx, p.url, '#/task/' + id);
      await page.locator('#main', { hasText: '创建服务器 run' + start }).waitFor();
      if (start === 2) {
        const old = await p.api('/api/tasks/' + encodeURIComponent(ids[0]));
        assert.equal(old.status, 404, ids[0] + ' in the second start: ' + JSON.stringify(old.json));
        await page.evaluate((x) => { location.hash = '#/task/' + x; }, ids[0]);
        await page.locator('.errbox', { hasText: '无法刷新任务进度' }).waitFor();
        assert.doesNotMatch(await page.locator('#main').innerText(), /创建服务器 run2/);
      }
      assert.deepEqual(page.errors, []);
      await page.close();
      await p.stop();
    }
    assert.notEqual(ids[0], ids[1]);
  } finally {
    if (p) await p.stop();
    await br.close();
    fs.rmSync(home, { recursive: true, force: true });
  }
});
