// QVMarkdown: turns the Markdown an AI model writes (which quotes logs and players' chat, so it is
// partly chosen by strangers) into HTML for the assistant page. The whole text is escaped once,
// first; only a fixed subset of Markdown is recognised on the escaped text; only http and https
// links pass and images never render. Every step is linear and bounded, so hostile input stays
// fast. The output is split into blocks with a signature each, so a streaming reply can be
// redrawn without touching the blocks that are already finished.
(function (root) {
  'use strict';

  const MAX_INPUT = 131072;
  const MAX_NEST = 12;
  const MAX_COLS = 64;
  const MAX_CELLS = 20000;
  const MAX_INLINE = 4000;
  const MAX_HREF = 2048;
  const LIMIT_BLOCK = { sig: 'mkd-length-limit', html: '<p>内容较长，已省略后面的显示。请缩小问题范围后重试。</p>' };
  const PH = '\u0001';

  const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
  function escapeAll(s) { return s.replace(/[&<>"']/g, (c) => ESC[c]); }

  const isWS = (c) => c === ' ' || c === '\t' || c === '\f' || c === '\v' || c === '\r' || c === '\n';
  function blank(line) { for (let i = 0; i < line.length; i++) if (!isWS(line[i])) return false; return true; }
  function indentOf(line) { let i = 0; while (i < line.length && (line[i] === ' ' || line[i] === '\t')) i++; return i; }
  function stripIndent(line, n) { let i = 0; while (i < n && i < line.length && (line[i] === ' ' || line[i] === '\t')) i++; return line.slice(i); }

  // A set of lines with the index of the next non-blank line remembered, so runs of blank lines
  // are crossed in one step however often they are looked across.
  function Doc(lines) {
    this.lines = lines;
    this.nnb = new Int32Array(lines.length + 1);
    this.nnb[lines.length] = lines.length;
    for (let i = lines.length - 1; i >= 0; i--) this.nnb[i] = blank(lines[i]) ? this.nnb[i + 1] : i;
  }

  // ---- inline ----

  const WORD_U = /[\p{L}\p{N}_]/u;
  const SPACE = (c) => c === undefined || c === ' ' || c === '\t';

  function Inline() { this.ph = []; }
  Inline.prototype.hold = function (html) { this.ph.push(html); return PH + (this.ph.length - 1) + PH; };
  Inline.prototype.expand = function (s) {
    const self = this;
    return s.replace(/\u0001(\d+)\u0001/g, (_, n) => self.expand(self.ph[+n]));
  };

  // Finds "**x**" / "~~x~~" spans, rendering the inside first.
  function pairs(inl, s, mark, tag, level, needNonSpace, noThird) {
    let out = '', pos = 0, i = 0;
    while (true) {
      i = s.indexOf(mark, i);
      if (i < 0) break;
      if (needNonSpace && SPACE(s[i + 2])) { i++; continue; }
      // Any later opener could only close on a subset of these candidates, so a failed search
      // ends the whole scan.
      let j = i + 3, close = -1;
      while (true) {
        j = s.indexOf(mark, j);
        if (j < 0) break;
        if (noThird && s[j + 2] === mark[0]) { j++; continue; }
        close = j;
        break;
      }
      if (close < 0) break;
      out += s.slice(pos, i) + inl.hold('<' + tag + '>' + emph(inl, s.slice(i + 2, close), level + 1) + '</' + tag + '>');
      pos = i = close + 2;
    }
    return pos === 0 ? s : out + s.slice(pos);
  }

  function singles(inl, s, ch, level) {
    // Italic with single "*" or "_". Candidates are single characters (not part of a double one).
    const single = (k) => s[k] === ch && s[k - 1] !== ch && s[k + 1] !== ch;
    const opener = (k) => {
      if (!single(k) || SPACE(s[k + 1])) return false;
      if (ch === '*') return !(s[k + 1] === '.' && /[A-Za-z0-9]/.test(s[k + 2] || ''));
      return !(k > 0 && WORD_U.test(prevChar(s, k)));
    };
    const closer = (k) => {
      if (!single(k) || SPACE(s[k - 1])) return false;
      if (ch === '*') return true;
      return !(k + 1 < s.length && WORD_U.test(nextChar(s, k + 1)));
    };
    let out = '', pos = 0, i = 0;
    while (true) {
      i = s.indexOf(ch, i);
      if (i < 0) break;
      if (!opener(i)) { i++; continue; }
      let k = i + 2, close = -1;
      while (true) {
        k = s.indexOf(ch, k);
        if (k < 0) break;
        if (closer(k)) { close = k; break; }
        k++;
      }
      if (close < 0) break;
      out += s.slice(pos, i) + inl.hold('<em>' + emph(inl, s.slice(i + 1, close), level + 1) + '</em>');
      pos = i = close + 1;
    }
    return pos === 0 ? s : out + s.slice(pos);
  }

  function prevChar(s, k) { const c = s.charCodeAt(k - 1); if (c >= 0xdc00 && c <= 0xdfff && k >= 2) return s.slice(k - 2, k); return s[k - 1]; }
  function nextChar(s, k) { const c = s.charCodeAt(k); if (c >= 0xd800 && c <= 0xdbff) return s.slice(k, k + 2); return s[k]; }

  function emph(inl, s, level) {
    if (level > MAX_NEST) return s;
    s = pairs(inl, s, '**', 'b', level, true, true);
    s = singles(inl, s, '*', level);
    s = singles(inl, s, '_', level);
    s = pairs(inl, s, '~~', 's', level, false, false);
    return s;
  }

  function links(inl, s) {
    const n = s.length;
    // The next "[" and "]" from each position, found once per segment.
    const nextOpen = new Int32Array(n + 1), nextClose = new Int32Array(n + 1);
    nextOpen[n] = nextClose[n] = n;
    for (let i = n - 1; i >= 0; i--) {
      nextOpen[i] = s[i] === '[' ? i : nextOpen[i + 1];
      nextClose[i] = s[i] === ']' ? i : nextClose[i + 1];
    }
    let out = '', pos = 0;
    for (let i = nextOpen[0]; i < n; i = nextOpen[i + 1]) {
      if (i < pos) continue;
      if (i > 0 && s[i - 1] === '!') continue;
      const close = nextClose[i + 1];
      if (close >= n || nextOpen[i + 1] < close || s[close + 1] !== '(') continue;
      const a = close + 2;
      const head = s.slice(a, a + 8).toLowerCase();
      if (!head.startsWith('http://') && !head.startsWith('https://')) continue;
      let depth = 0, end = -1;
      for (let k = a; k < n && k - a <= MAX_HREF; k++) {
        const c = s[k];
        if (c === ' ' || c === '\n' || c === '<' || c === '>' || c === '"') break;
        if (c === '(') depth++;
        else if (c === ')') { if (depth === 0) { end = k; break; } depth--; }
      }
      if (end < 0 || end - a > MAX_HREF) continue;
      const href = s.slice(a, end);
      const text = s.slice(i + 1, close);
      const label = blank(text) ? href : emph(inl, text, 1);
      out += s.slice(pos, i) + inl.hold('<a href="' + href + '" target="_blank" rel="noopener noreferrer">' + label + '</a>');
      pos = end + 1;
    }
    return pos === 0 ? s : out + s.slice(pos);
  }

  function plain(inl, s) {
    if (s.length > MAX_INLINE) return s;
    return emph(inl, links(inl, s), 1);
  }

  function inline(line) {
    const inl = new Inline();
    let out = '', pos = 0;
    while (true) {
      const k = line.indexOf('`', pos);
      if (k < 0 || line[k + 1] === '`') break;
      const close = line.indexOf('`', k + 1);
      if (close < 0) break;
      out += plain(inl, line.slice(pos, k)) + inl.hold('<code>' + line.slice(k + 1, close) + '</code>');
      pos = close + 1;
    }
    out += plain(inl, line.slice(pos));
    return inl.expand(out);
  }

  // ---- blocks ----

  function fenceOpen(line) {
    const m = /^( {0,3})(`{3,}|~{3,})(.*)$/.exec(line);
    if (!m) return null;
    if (m[2][0] === '`' && m[3].indexOf('`') >= 0) return null;
    const word = m[3].trim().split(/\s+/)[0] || '';
    return { indent: m[1].length, ch: m[2][0], len: m[2].length, lang: /^[A-Za-z0-9_+#.\-]{1,32}$/.test(word) ? word : '' };
  }

  function fenceCloses(f, line) {
    const ind = indentOf(line);
    if (ind > f.indent) return false;
    let i = ind, n = 0;
    while (line[i] === f.ch) { i++; n++; }
    return n >= f.len && blank(line.slice(i));
  }

  // A fenced block from lines[i] (each line passed through strip); returns [html, next index].
  function fence(lines, i, strip) {
    const f = fenceOpen(strip(lines[i]));
    const body = [];
    let j = i + 1, closed = false;
    for (; j < lines.length; j++) {
      const l = strip(lines[j]);
      if (fenceCloses(f, l)) { closed = true; j++; break; }
      body.push(l);
    }
    const html = '<div class="mkd-code' + (closed ? '' : ' mkd-open') + '"><div class="mkd-code-bar"><span class="mkd-lang">' +
      f.lang + '</span>' + (closed ? '' : '<span class="mkd-open-note">代码还没写完</span>') +
      '<button type="button" class="mkd-copy">复制</button></div><pre class="mkd-pre"><code>' + body.join('\n') + '</code></pre></div>';
    return [html, j];
  }

  function heading(line) {
    let i = 0;
    while (i < 3 && i < line.length && isWS(line[i])) i++;
    let n = 0;
    while (line[i + n] === '#') n++;
    if (n < 1 || n > 6 || !isWS(line[i + n] || '')) return null;
    let text = line.slice(i + n).trim();
    if (!text) return null;
    let e = text.length;
    while (e > 0 && text[e - 1] === '#') e--;
    if (e < text.length && (e === 0 || isWS(text[e - 1]))) {
      const cut = text.slice(0, e).trim();
      if (cut) text = cut;
    }
    return { level: n, text };
  }

  function rule(line) {
    let i = 0;
    while (i < 3 && i < line.length && isWS(line[i])) i++;
    const c = line[i];
    if (c !== '-' && c !== '*' && c !== '_') return false;
    let n = 0;
    for (; i < line.length; i++) {
      if (line[i] === c) n++;
      else if (!isWS(line[i])) return false;
    }
    return n >= 3;
  }

  const QUOTE = /^[ \t\f\v\r]{0,3}&gt;(\s|$)/;
  function quoteLine(line) { return QUOTE.test(line); }

  function cells(line) {
    let s = line.trim();
    if (s.startsWith('|')) s = s.slice(1);
    if (s.endsWith('|') && !s.endsWith('\\|')) s = s.slice(0, -1);
    const out = [];
    let cur = '', code = false;
    for (let i = 0; i < s.length; i++) {
      const c = s[i];
      if (c === '`') { code = !code; cur += c; } else if (!code && c === '\\' && s[i + 1] === '|') { cur += '|'; i++; } else if (!code && c === '|') { out.push(cur.trim()); cur = ''; } else cur += c;
    }
    out.push(cur.trim());
    return out;
  }

  function separator(line) {
    if (line.indexOf('|') < 0) {
      if (!/^[\s:\-]*$/.test(line) || line.indexOf('-') < 0) return null;
    }
    const cs = cells(line);
    const al = [];
    for (const c of cs) {
      if (!/^:?-{2,}:?$/.test(c)) return null;
      const l = c[0] === ':', r = c[c.length - 1] === ':';
      al.push(l && r ? 'center' : r ? 'right' : '');
    }
    return al;
  }

  function tableStart(lines, i) { return lines[i].indexOf('|') >= 0 && i + 1 < lines.length && separator(lines[i + 1]) !== null; }

  const ITEM_U = /^([ \t]*)([-*+])[ \t]+(\S.*)$/;
  const ITEM_O = /^([ \t]*)(\d{1,9})([.)、])[ \t]+(\S.*)$/;
  function item(line) {
    let m = ITEM_U.exec(line);
    if (m) {
      let text = m[3], task = null;
      const t = /^\[( |x|X)\][ \t]+(\S.*)$/.exec(text);
      if (t) { task = t[1] !== ' '; text = t[2]; }
      return { indent: m[1].length, ordered: false, text, task };
    }
    m = ITEM_O.exec(line);
    if (m) return { indent: m[1].length, ordered: true, num: Math.max(1, parseInt(m[2], 10)), text: m[4], task: null };
    return null;
  }

  function startsBlock(lines, i) {
    const l = lines[i];
    return fenceOpen(l) !== null || heading(l) !== null || rule(l) || quoteLine(l) || tableStart(lines, i) || item(l) !== null;
  }

  function paragraph(lines) { return '<p>' + lines.map((l) => inline(l.trim())).join('<br>') + '</p>'; }

  function table(st, lines, i) {
    const head = cells(lines[i]);
    const al = separator(lines[i + 1]);
    let j = i + 2;
    while (j < lines.length && !blank(lines[j]) && lines[j].indexOf('|') >= 0) j++;
    const cols = head.length, rows = j - i - 2;
    if (cols > MAX_COLS || cols * (rows + 1) > st.cells) return [paragraph(lines.slice(i, j)), j];
    st.cells -= cols * (rows + 1);
    const style = (k) => (al[k] ? ' style="text-align:' + al[k] + '"' : '');
    let h = '<div class="mkd-table"><table><thead><tr>';
    for (let k = 0; k < cols; k++) h += '<th' + style(k) + '>' + inline(head[k]) + '</th>';
    h += '</tr></thead><tbody>';
    for (let r = i + 2; r < j; r++) {
      const cs = cells(lines[r]);
      h += '<tr>';
      for (let k = 0; k < cols; k++) h += '<td' + style(k) + '>' + inline(k < cs.length ? cs[k] : '') + '</td>';
      h += '</tr>';
    }
    return [h + '</tbody></table></div>', j];
  }

  // One list (and the lists of other kinds that follow at its level) from doc.lines[i].
  function list(st, doc, i) {
    const lines = doc.lines;
    const base = item(lines[i]).indent;
    let html = '', open = null, cur = null;
    const finishItem = () => {
      if (!cur) return;
      const body = cur.body;
      html += cur.task === null ? '<li>' + body + '</li>'
        : '<li class="mkd-task"><label><input type="checkbox" disabled' + (cur.task ? ' checked' : '') + '> <span>' + body + '</span></label></li>';
      cur = null;
    };
    const closeList = () => { finishItem(); if (open) html += open.ordered ? '</ol>' : '</ul>'; open = null; };
    const addText = (t) => {
      if (cur.lastText) cur.body += cur.blank ? '<br><br>' : '<br>';
      cur.body += inline(t);
      cur.lastText = true; cur.blank = false;
    };
    const addBlock = (h) => { cur.body += h; cur.lastText = false; cur.blank = false; };
    while (i < lines.length) {
      const l = lines[i];
      if (blank(l)) {
        const j = doc.nnb[i];
        if (j >= lines.length) break;
        const it = item(lines[j]);
        const ind = indentOf(lines[j]);
        if ((it && it.indent >= base) || ind >= base + 2) { if (cur) cur.blank = true; i = j; continue; }
        break;
      }
      const it = item(l);
      if (it && it.indent < base) break;
      if (it && cur && it.indent > cur.indent) {
        const [h, next] = list(st, doc, i);
        addBlock(h);
        i = next;
        continue;
      }
      if (it) {
        if (!open || open.ordered !== it.ordered) {
          closeList();
          open = { ordered: it.ordered };
          html += it.ordered ? (it.num > 1 ? '<ol start="' + it.num + '">' : '<ol>') : '<ul>';
        } else finishItem();
        cur = { indent: it.indent, task: it.task, body: '', lastText: false, blank: false };
        addText(it.text);
        i++;
        continue;
      }
      if (!cur) break;
      const ind = indentOf(l);
      if (ind >= cur.indent + 2) {
        const strip = (x) => stripIndent(x, cur.indent + 2);
        if (fenceOpen(strip(l))) {
          const [h, next] = fence(lines, i, strip);
          addBlock(h);
          i = next;
          continue;
        }
        addText(l.trim());
        i++;
        continue;
      }
      if (!startsBlock(lines, i)) { addText(l.trim()); i++; continue; }
      break;
    }
    closeList();
    return [html, i];
  }

  // Blocks of a set of lines: [{start, end, html}].
  function blocks(st, lines, depth) {
    const doc = new Doc(lines);
    const out = [];
    let i = 0;
    while (i < lines.length) {
      if (blank(lines[i])) { i = doc.nnb[i]; continue; }
      const start = i;
      const l = lines[i];
      let html;
      let h;
      if (fenceOpen(l)) {
        [html, i] = fence(lines, i, (x) => x);
      } else if ((h = heading(l))) {
        html = '<h' + h.level + ' class="mkd-h mkd-h' + h.level + '">' + inline(h.text) + '</h' + h.level + '>';
        i++;
      } else if (rule(l)) {
        html = '<hr>';
        i++;
      } else if (quoteLine(l)) {
        let j = i;
        while (j < lines.length && quoteLine(lines[j])) j++;
        const inner = lines.slice(i, j);
        if (depth >= MAX_NEST) {
          html = paragraph(inner);
        } else {
          const stripped = inner.map((x) => {
            const k = x.indexOf('&gt;') + 4;
            return isWS(x[k] || '') ? x.slice(k + 1) : x.slice(k);
          });
          html = '<blockquote>' + blocks(st, stripped, depth + 1).map((b) => b.html).join('') + '</blockquote>';
        }
        i = j;
      } else if (tableStart(lines, i)) {
        [html, i] = table(st, lines, i);
      } else if (item(l)) {
        [html, i] = list(st, doc, i);
      } else {
        let j = i + 1;
        while (j < lines.length && !blank(lines[j]) && !startsBlock(lines, j)) j++;
        html = paragraph(lines.slice(i, j));
        i = j;
      }
      out.push({ start, end: i, html });
    }
    return out;
  }

  function parts(text) {
    let s = text === null || text === undefined ? '' : String(text);
    let cut = false;
    if (s.length > MAX_INPUT) {
      cut = true;
      let n = MAX_INPUT;
      const c = s.charCodeAt(n - 1);
      if (c >= 0xd800 && c <= 0xdbff) n--;
      s = s.slice(0, n);
    }
    const inLen = s.length;
    s = escapeAll(s.split('\u0001').join('')).replace(/\r\n?/g, '\n');
    const lines = s.length ? s.split('\n') : [];
    let result;
    try {
      const st = { cells: MAX_CELLS };
      const bs = blocks(st, lines, 0);
      let total = 0;
      result = bs.map((b) => {
        total += b.html.length;
        return { sig: lines.slice(b.start, b.end).join('\n'), html: b.html };
      });
      if (total > 65536 + 32 * inLen || total > 1048576) result = null;
    } catch (e) {
      result = null;
    }
    if (result === null) result = lines.length ? [{ sig: lines.join('\n'), html: '<p>' + lines.join('<br>') + '</p>' }] : [];
    if (cut) result.push({ sig: LIMIT_BLOCK.sig, html: LIMIT_BLOCK.html });
    return result;
  }

  function render(text) { return parts(text).map((b) => b.html).join(''); }

  const api = { parts, render, maxInput: MAX_INPUT };
  root.QVMarkdown = api;
  if (typeof module === 'object' && module.exports) module.exports = api;
})(typeof window !== 'undefined' ? window : globalThis);
