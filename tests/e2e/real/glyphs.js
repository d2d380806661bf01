// Which faces drew the page's visible texts. Every text must be drawn by a face the page carries
// (fonts/): a glyph that falls through to a face of this machine is a missing-glyph box on a
// machine without that face (no CJK or emoji fonts). Chromium reports, per element, the faces its
// text was laid out with and whether each is a web font; text in form fields (values and
// placeholders) sits in the fields' own inner elements, which are asked too. A glyph no face has
// at all is drawn as the box of the first face, which counts as a web font there; those are found
// by drawing each character and comparing it with the box.
'use strict';

// Marks the elements whose own text is visible, and the fields that show a value or placeholder.
function markVisibleText() {
  document.querySelectorAll('[data-qv-glyph]').forEach((e) => e.removeAttribute('data-qv-glyph'));
  let n = 0;
  const seen = new Set();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let t = walker.nextNode(); t; t = walker.nextNode()) {
    if (!t.nodeValue.trim()) continue;
    const el = t.parentElement;
    if (!el || seen.has(el) || el.closest('script, style, template, noscript, option')) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility !== 'visible' || parseFloat(cs.opacity) === 0) continue;
    const range = document.createRange();
    range.selectNodeContents(t);
    if (![...range.getClientRects()].some((r) => r.width > 0 && r.height > 0)) continue;
    seen.add(el);
    el.setAttribute('data-qv-glyph', String(n++));
  }
  document.querySelectorAll('input, textarea, select').forEach((el) => {
    if (el.type === 'hidden' || el.type === 'checkbox' || el.type === 'radio' || el.type === 'range' || el.type === 'file') return;
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height || getComputedStyle(el).visibility !== 'visible') return;
    if (el.tagName === 'SELECT' || el.value || el.placeholder) el.setAttribute('data-qv-glyph', String(n++));
  });
  return n;
}

// Draws every character of the marked texts in its element's own font and compares it with the
// drawing of a character no face holds (U+10FFFD): the same pixels mean a missing-glyph box, such
// as Chinese in a monospace stack without the Chinese face, or an emoji no face draws.
function boxedGlyphs() {
  const cv = document.createElement('canvas');
  cv.width = 56; cv.height = 56;
  const g = cv.getContext('2d', { willReadFrequently: true });
  const drawn = new Map();
  function look(font, ch) {
    const key = font + '\u0000' + ch;
    if (drawn.has(key)) return drawn.get(key);
    g.clearRect(0, 0, 56, 56);
    g.font = font;
    g.textBaseline = 'top';
    g.fillStyle = '#000';
    g.fillText(ch, 6, 6);
    const d = g.getImageData(0, 0, 56, 56).data;
    let h = 0, ink = 0;
    for (let i = 3; i < d.length; i += 4) { h = (Math.imul(h, 31) + d[i]) >>> 0; ink += d[i] > 0 ? 1 : 0; }
    const v = h + ':' + ink;
    drawn.set(key, v);
    return v;
  }
  const out = [];
  document.querySelectorAll('[data-qv-glyph]').forEach((el) => {
    const cs = getComputedStyle(el);
    let text;
    if (el.matches('input, textarea')) text = el.value || el.placeholder || '';
    else if (el.tagName === 'SELECT') text = el.selectedOptions.length ? el.selectedOptions[0].textContent : '';
    else text = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.nodeValue).join('');
    const font = `${cs.fontStyle} ${cs.fontWeight} 32px ${cs.fontFamily}`;
    const box = look(font, '\u{10FFFD}');
    const bad = new Set();
    for (const ch of text) {
      if (/\s/.test(ch) || ch.codePointAt(0) < 32) continue;
      if (look(font, ch) === box) bad.add(ch);
    }
    if (bad.size) out.push(`"${text.trim().slice(0, 60)}" has missing-glyph boxes for ${[...bad].map((c) => c + ' U+' + c.codePointAt(0).toString(16).toUpperCase()).join(', ')} in ${cs.fontFamily}`);
  });
  return out;
}

// Resolves a list of "text: drawn by <face>" for every visible text set partly in a face the
// page does not carry or drawn as missing-glyph boxes.
async function undrawnGlyphs(page) {
  await page.evaluate(() => document.fonts.ready.then(() => 0));
  await page.evaluate(markVisibleText);
  await page.evaluate(() => document.fonts.ready.then(() => 0));
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.enable');
    await cdp.send('CSS.enable');
    const { root } = await cdp.send('DOM.getDocument', { depth: -1, pierce: true });
    // The marked elements, their pseudo-elements, and the inner elements of marked fields.
    const asks = [];
    const textOf = (node) => (node.children || []).filter((c) => c.nodeType === 3).map((c) => c.nodeValue).join('').trim();
    const walk = (node, inField) => {
      if (node.nodeType !== 1) return;
      const attrs = node.attributes || [];
      let marked = false;
      for (let i = 0; i < attrs.length; i += 2) if (attrs[i] === 'data-qv-glyph') marked = true;
      const own = textOf(node);
      if (marked || (inField && own)) asks.push({ nodeId: node.nodeId, text: own || node.nodeName.toLowerCase() });
      if (marked) for (const p of node.pseudoElements || []) asks.push({ nodeId: p.nodeId, text: node.nodeName.toLowerCase() + '::' + (p.pseudoType || '') });
      for (const c of node.children || []) walk(c, inField);
      for (const s of node.shadowRoots || []) for (const c of s.children || []) walk(c, inField || (marked && s.shadowRootType === 'user-agent'));
      if (node.contentDocument) walk(node.contentDocument, inField);
    };
    for (const c of root.children || []) walk(c, false);
    const bad = await page.evaluate(boxedGlyphs);
    for (const a of asks) {
      let fonts;
      try { ({ fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId: a.nodeId })); } catch (e) { continue; }
      const system = (fonts || []).filter((f) => !f.isCustomFont && f.glyphCount > 0);
      if (system.length) bad.push(`"${a.text.slice(0, 60)}" drawn by ${system.map((f) => f.familyName + ' (' + f.glyphCount + ' glyphs)').join(', ')}`);
    }
    return bad;
  } finally {
    await cdp.detach().catch(() => {});
    await page.evaluate(() => document.querySelectorAll('[data-qv-glyph]').forEach((e) => e.removeAttribute('data-qv-glyph'))).catch(() => {});
  }
}

module.exports = { undrawnGlyphs };
