// The page walks' check that each view drew. The router, a detail tab, an add-on's panel and the
// toolbox catch an error thrown while a view draws and show an error box ("页面出错了：…",
// "工具箱出错了：…") instead, so no script error reaches the page's error event: a walk that only
// listened for those, or only looked for text in #main, passed a view that broke.
'use strict';
const assert = require('node:assert/strict');

// The conclusions of the error boxes in #main that a caught drawing error left.
function brokenViews(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#main .errbox .concl'))
    .map((e) => e.textContent.trim())
    .filter((t) => /^[^：。\s]*出错了/.test(t)));
}

// Waits (with a deadline) until #main has text and no longer says it is loading.
async function settleView(page) {
  await page.waitForFunction(() => {
    const t = document.querySelector('#main').textContent;
    return t.trim().length > 0 && !/正在读取|正在检查/.test(t);
  }, null, { timeout: 10000 }).catch(() => {});
}

// Goes to each address in turn and fails, naming the address, when it drew nothing or showed a
// caught drawing error. `settle(page)` waits for the view (settleView when absent); `each(hash)`
// runs further checks on the drawn view.
async function walkViews(page, hashes, opts) {
  opts = opts || {};
  for (const hsh of hashes) {
    await page.evaluate((x) => { location.hash = x; }, hsh);
    await (opts.settle || settleView)(page);
    assert.ok((await page.textContent('#main')).trim().length > 0, 'view ' + hsh + ' drew nothing');
    const broke = await brokenViews(page);
    assert.deepEqual(broke, [], 'view ' + hsh + ' broke while drawing: ' + broke.join(' | '));
    if (opts.each) await opts.each(hsh);
  }
}

module.exports = { brokenViews, settleView, walkViews };
