// Takes screenshots of the page against the fake backend: node tests/e2e/ui/shoot.js OUTDIR [hash...]
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { start } = require('./fake-backend.js');

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

async function main() {
  const out = process.argv[2] || '/tmp/qv-shots';
  const hashes = process.argv.slice(3).filter((a) => !a.startsWith('--'));
  const widths = (process.env.WIDTHS || '1280,900,390').split(',').map(Number);
  const theme = process.env.THEME || 'dark';
  fs.mkdirSync(out, { recursive: true });
  await new Promise((resolve) => start({ firstRun: process.argv.includes('--first-run') }, async (srv, st, url) => {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-chrome-'));
    const ctx = await chromium.launchPersistentContext(dataDir, { executablePath: '/usr/bin/chromium', args: FLAGS, headless: true });
    try {
      for (const w of widths) {
        const page = await ctx.newPage();
        page.on('pageerror', (e) => console.log('pageerror', e.message));
        page.on('console', (m) => { if (m.type() === 'error') console.log('console', m.text()); });
        await page.setViewportSize({ width: w, height: w < 500 ? 844 : 800 });
        for (const hsh of hashes.length ? hashes : ['#/instances']) {
          await page.goto(url + '/?token=' + st.token + '&theme=' + theme + (process.env.SCHEME ? '&scheme=' + process.env.SCHEME : '') + hsh);
          await page.waitForTimeout(900);
          const name = (hsh.replace(/[^a-z0-9]+/gi, '_') || 'root') + '-' + w + '.png';
          await page.screenshot({ path: path.join(out, name), fullPage: false });
          console.log('shot', name);
        }
        await page.close();
      }
    } finally { await ctx.close(); srv.close(); fs.rmSync(dataDir, { recursive: true, force: true }); resolve(); }
  }));
}
main().catch((e) => { console.error(e); process.exit(1); });
