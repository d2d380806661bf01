// The diagnosis banner on the console tab, in Chromium against the built program with the fake
// server in the real JVM: a burst of error lines makes one diagnosis, a closed banner stays closed
// for the same findings and comes back for a new one, and there is no AI button without AI.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, prepareServer, until, pacedBound } = require('./lib.js');

let prog, br;
test.before(async () => {
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      prepareServer(dir, 'eps');
    }
  });
  br = await launchBrowser();
});
test.after(async () => { if (br) await br.close(); if (prog) await prog.stop(); });

async function command(cmd) {
  const r = await prog.api('/api/instances/eps/command', { method: 'POST', body: { cmd } });
  assert.equal(r.status, 200, JSON.stringify(r.json));
}

test('the console banner shows the diagnosis after a burst of error lines, once, and can be closed', async () => {
  assert.equal((await prog.api('/api/instances/eps/start', { method: 'POST' })).status, 200);
  await until(async () => (await prog.api('/api/instances')).json.data.find((x) => x.name === 'eps').status === 'running', 60000, 'eps running');

  const page = await newPage(br.ctx);
  const diags = [];
  page.on('request', (r) => { if (/\/api\/instances\/eps\/diag$/.test(r.url())) diags.push(Date.now()); });
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/eps/console'; });
  await page.locator('.console .cl', { hasText: 'Done (' }).first().waitFor({ timeout: 30000 });
  // The tab runs the diagnosis once when it opens; nothing wrong yet.
  await until(() => diags.length >= 1, 10000, 'the first diagnosis');
  await page.waitForTimeout(1500);
  assert.equal(await page.locator('.qv-diag').count(), 0);

  // Record when each bind-failure line reaches the page.
  await page.evaluate(() => {
    window.__burst = [];
    new MutationObserver((recs) => {
      if (recs.some((r) => [...r.addedNodes].some((n) => /FAILED TO BIND/.test(n.textContent)))) window.__burst.push(Date.now());
    }).observe(document.querySelector('.console'), { childList: true });
  });
  const before = diags.length;
  await Promise.all(Array.from({ length: 50 }, () => command('fake:error **** FAILED TO BIND TO PORT!')));
  const banner = page.locator('.qv-diag');
  await banner.waitFor({ timeout: 20000 });
  assert.equal(await banner.locator('.qv-diag-title').textContent(), '端口被占');
  assert.match(await banner.locator('.qv-diag-sum').textContent(), /已经被占用了/);
  // The burst has ended once no line came for a while longer than the diagnosis waits.
  await until(async () => {
    const last = Math.max(...await page.evaluate(() => window.__burst));
    return Date.now() - last > 2500 && diags.some((d) => d > last);
  }, 60000, 'the burst ended and a diagnosis came after it');
  // The page waits for the lines to stop: one diagnosis for the burst, and one more for each
  // pause in it as long as that wait (a busy machine spreads the lines out). Each diagnosis
  // follows such a pause, and soon.
  const lines = await page.evaluate(() => window.__burst);
  const made = diags.slice(before);
  const pauses = lines.filter((t, i) => i > 0 && t - lines[i - 1] >= 850).length;
  const told = made.length + ' diagnoses, lines at ' + JSON.stringify(lines.map((t) => t - lines[0])) + ', diagnoses at ' + JSON.stringify(made.map((t) => t - lines[0]));
  assert.ok(made.length >= 1 && made.length <= 1 + pauses, 'one diagnosis for the whole burst: ' + told);
  const bound = await pacedBound(4000, 150);
  for (const d of made) {
    const gap = d - Math.max(...lines.filter((t) => t <= d));
    assert.ok(gap >= 850, 'the diagnosis waits after the last line (' + gap + ' ms): ' + told);
  }
  const gap = made[made.length - 1] - lines[lines.length - 1];
  assert.ok(gap >= 850 && gap < bound, 'the diagnosis follows the burst (' + gap + ' ms, bound ' + bound + ' ms): ' + told);
  assert.equal(await page.getByText('让 AI 分析').count(), 0);

  // details, then closing
  await banner.locator('summary').click();
  await banner.locator('.qv-diag-item h4', { hasText: '端口被占' }).waitFor();
  assert.match(await banner.textContent(), /以上是 Quarvane 本地规则的分析，没有联网。/);
  await banner.locator('button', { hasText: '不再提示这一次的问题' }).click();
  await banner.waitFor({ state: 'detached' });

  // The same findings after a reload: the console replays, the diagnosis runs, the banner stays closed.
  const n = diags.length;
  await page.reload();
  await page.waitForSelector('#main > *');
  await page.locator('.console .cl', { hasText: 'FAILED TO BIND' }).first().waitFor({ timeout: 30000 });
  await until(() => diags.length >= n + 2, 10000, 'the diagnoses after the reload');
  await page.waitForTimeout(500);
  assert.equal(await page.locator('.qv-diag').count(), 0);

  // A new finding brings it back.
  await command('fake:error You need to agree to the EULA in order to run the server. Go to eula.txt for more info.');
  await page.locator('.qv-diag').waitFor({ timeout: 20000 });
  assert.equal(await page.locator('.qv-diag-title').textContent(), '端口被占');
  assert.equal(await page.locator('.qv-diag summary').textContent(), '一共认出 2 个问题 · 看详情和怎么修');
  assert.equal(await page.getByText('让 AI 分析').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
  assert.equal((await prog.api('/api/instances/eps/stop', { method: 'POST' })).status, 200);
});
