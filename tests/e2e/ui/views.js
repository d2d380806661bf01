// The page walks' check that each view drew. The router, a detail tab, an add-on's panel and the
// toolbox catch an error thrown while a view draws and show an error box ("页面出错了：…",
// "工具箱出错了：…") instead, so no script error reaches the page's error event: a walk that only
// listened for those passed a view that broke. A view is judged by its own body: the settings
// navigation and a server's header and tabs stay in #main whatever the section or tab draws, so
// #main as a whole always has text. The page marks such a body with data-view-body; a view
// without a frame is all of #main. A view still showing its loading line at the deadline fails
// the walk too: one that never got past "正在读取…" has drawn nothing of what it is for. So does a
// view whose body is only its title (a heading and the line under it): a settings section that
// broke after its title, with none of its fields or buttons, is as empty as one that drew nothing.
'use strict';
const assert = require('node:assert/strict');

const LOADING = /正在读取|正在检查/;

// In the page: the text of the body of the view the address names.
const BODY_TEXT = "(() => { const m = document.querySelector('#main'); return (m.querySelector('[data-view-body]') || m).textContent.trim(); })()";

// In the page: whether the body holds more than its title: a control, a picture or table, or text
// outside the headings and the line right under one.
const BODY_CONTENT = "(() => { const m = document.querySelector('#main'); const b = m.querySelector('[data-view-body]') || m;" +
  " if (b.querySelector('button, input, select, textarea, a[href], [role=button], [role=tab], img, canvas, svg, table, pre')) return true;" +
  " const c = b.cloneNode(true); c.querySelectorAll('h1 + p, h2 + p, h3 + p').forEach((e) => e.remove()); c.querySelectorAll('h1, h2, h3, h4').forEach((e) => e.remove());" +
  " return c.textContent.trim().length > 0; })()";

async function bodyText(page) { return (await page.evaluate(BODY_TEXT)) || ''; }

// The conclusions of the error boxes in #main that a caught drawing error left.
function brokenViews(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#main .errbox .concl'))
    .map((e) => e.textContent.trim())
    .filter((t) => /^[^：。\s]*出错了/.test(t)));
}

// Waits until the view's body has text and no longer says it is loading; throws, quoting what
// the body shows, when that has not happened by the deadline (10 s: a view that needs more on a
// busy machine is stuck, not slow).
async function settleView(page, deadline) {
  const ms = deadline || 10000;
  try {
    await page.waitForFunction('(() => { const t = ' + BODY_TEXT + '; return t.length > 0 && !' + LOADING + '.test(t) && ' + BODY_CONTENT + '; })()', null, { timeout: ms });
  } catch (e) {
    const left = await bodyText(page).catch(() => null);
    if (left === null) throw e;
    if (left && !LOADING.test(left) && await page.evaluate(BODY_CONTENT)) return;
    if (left && !LOADING.test(left)) throw new Error('drew only its title: «' + left.slice(0, 200) + '»');
    throw new Error(left ? 'is still loading after ' + ms / 1000 + ' s: «' + left.slice(0, 200) + '»' : 'drew nothing in ' + ms / 1000 + ' s');
  }
}

// Sets the address and returns once the router has taken the change, so the wait that follows
// looks at the new view and not at the one still on screen.
function go(page, hsh) {
  return page.evaluate((x) => new Promise((resolve) => {
    const same = (a, b) => { try { return decodeURIComponent(a) === decodeURIComponent(b); } catch (e) { return a === b; } };
    if (same(location.hash, x)) { resolve(); return; }
    addEventListener('hashchange', () => setTimeout(resolve, 0), { once: true });
    // a change the browser does not report (the same address spelled otherwise) holds nobody up
    setTimeout(resolve, 2000);
    location.hash = x;
  }), hsh);
}

// Goes to each address in turn and fails, naming the address, when it drew nothing, is still
// loading at the deadline or showed a caught drawing error. `settle(page)` waits for the view
// (settleView when absent); `each(hash)` runs further checks on the drawn view; `deadline` is
// settleView's (10 s when absent).
async function walkViews(page, hashes, opts) {
  opts = opts || {};
  for (const hsh of hashes) {
    await go(page, hsh);
    try {
      await (opts.settle || ((p) => settleView(p, opts.deadline)))(page);
    } catch (e) {
      assert.fail('view ' + hsh + ' ' + e.message);
    }
    // whatever `settle` waited for, the view must be past its loading line now
    const text = await bodyText(page);
    assert.ok(text.length > 0, 'view ' + hsh + ' drew nothing');
    assert.ok(!LOADING.test(text), 'view ' + hsh + ' is still loading: «' + text.slice(0, 200) + '»');
    assert.ok(await page.evaluate(BODY_CONTENT), 'view ' + hsh + ' drew only its title: «' + text.slice(0, 200) + '»');
    const broke = await brokenViews(page);
    assert.deepEqual(broke, [], 'view ' + hsh + ' broke while drawing: ' + broke.join(' | '));
    if (opts.each) await opts.each(hsh);
  }
}

module.exports = { brokenViews, settleView, walkViews };
