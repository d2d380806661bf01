// The assistant's Markdown renderer: escaping, the recognised subset, links, limits and the block
// signatures a streaming reply is redrawn by.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const M = require('../../src/web/ui/markdown.js');

const A = (href, text) => `<a href="${href}" target="_blank" rel="noopener noreferrer">${text}</a>`;

test('what the renderer makes of hostile and ordinary text', () => {
  const cases = [
    ['<script>alert(1)</script>', '<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>'],
    ['![x](https://a.example/b.png)', '<p>![x](https://a.example/b.png)</p>'],
    ['[j](javascript:alert(1)) [d](data:text/html,x)', '<p>[j](javascript:alert(1)) [d](data:text/html,x)</p>'],
    ['[ok](HTTPS://e.example/a__b_(c)_)', `<p>${A('HTTPS://e.example/a__b_(c)_', 'ok')}</p>`],
    ['[*it* **b**](https://e.example/)', `<p>${A('https://e.example/', '<em>it</em> <b>b</b>')}</p>`],
    ['[q](https://e.example/"x)', `<p>${A('https://e.example/&quot;x', 'q')}</p>`],
    ['[s](https://e.example/a b)', '<p>[s](https://e.example/a b)</p>'],
    ['[](https://e.example/)', `<p>${A('https://e.example/', 'https://e.example/')}</p>`],
    ['__a__ **b** *c* _d_ ~~e~~', '<p>__a__ <b>b</b> <em>c</em> <em>d</em> <s>e</s></p>'],
    ['*.jar *.zip 2 * 3 * 4 配置_文件_名 level_name', '<p>*.jar *.zip 2 * 3 * 4 配置_文件_名 level_name</p>'],
    ['*x **y** z*', '<p><em>x <b>y</b> z</em></p>'],
    ['`<b>` and `a*b*`', '<p><code>&lt;b&gt;</code> and <code>a*b*</code></p>'],
    ['> a & b < c', '<blockquote><p>a &amp; b &lt; c</p></blockquote>'],
    ['> > b', '<blockquote><blockquote><p>b</p></blockquote></blockquote>'],
    ['- a\n  ```sh\n  x\n  ```\n  more', '<ul><li>a<div class="mkd-code"><div class="mkd-code-bar"><span class="mkd-lang">sh</span><button type="button" class="mkd-copy">复制</button></div><pre class="mkd-pre"><code>x</code></pre></div>more</li></ul>'],
    ['- a\n\n\n\n- b', '<ul><li>a</li><li>b</li></ul>'],
    ['- a\n\n  cont', '<ul><li>a<br><br>cont</li></ul>'],
    ['- a\n  - b\n- c', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul>'],
    ['3) a\n4) b\n- c', '<ol start="3"><li>a</li><li>b</li></ol><ul><li>c</li></ul>'],
    ['- [x] done\n- [ ] todo', '<ul><li class="mkd-task"><label><input type="checkbox" disabled checked> <span>done</span></label></li><li class="mkd-task"><label><input type="checkbox" disabled> <span>todo</span></label></li></ul>'],
    ['## Title ##\n---', '<h2 class="mkd-h mkd-h2">Title</h2><hr>'],
    ['| a | `x|y` |\n|:--:|--:|\n| 1 |', '<div class="mkd-table"><table><thead><tr><th style="text-align:center">a</th><th style="text-align:right"><code>x|y</code></th></tr></thead><tbody><tr><td style="text-align:center">1</td><td style="text-align:right"></td></tr></tbody></table></div>'],
    [null, ''],
    [123, '<p>123</p>'],
  ];
  for (const [src, want] of cases) assert.equal(M.render(src), want, String(src));
});

test('link address length, unclosed fences and block signatures', () => {
  const at = (n) => 'https://e.example/' + 'a'.repeat(n - 'https://e.example/'.length);
  assert.match(M.render(`[x](${at(2048)})`), /<a href=/);
  assert.doesNotMatch(M.render(`[x](${at(2049)})`), /<a href=/);

  const open = M.parts('text before\n```js\nlet a');
  assert.equal(open.length, 2);
  assert.equal(open[0].html, '<p>text before</p>');
  assert.match(open[1].html, /^<div class="mkd-code mkd-open">.*<span class="mkd-open-note">代码还没写完<\/span>/);

  const a = M.parts('first para\n\nsecond');
  const b = M.parts('first para\n\nsecond and more');
  assert.deepEqual(b[0], a[0]);
  assert.notEqual(b[1].sig, a[1].sig);
});

test('limits: input length, table cells, nesting', () => {
  const long = 'a' + '😀'.repeat(70000);  // the cut at 131,072 units falls inside a pair
  const p = M.parts(long);
  assert.equal(p[p.length - 1].sig, 'mkd-length-limit');
  assert.equal(p[p.length - 1].html, '<p>内容较长，已省略后面的显示。请缩小问题范围后重试。</p>');
  assert.ok(p.slice(0, -1).map((x) => x.html).join('') === M.render('a' + '😀'.repeat(65535)), 'whole pairs only');
  assert.equal(M.maxInput, 131072);

  const row = '|' + ' x |'.repeat(10);
  const tbl = [row, '|' + ' --- |'.repeat(10), ...Array(1999).fill(row)].join('\n');
  const two = M.parts(tbl + '\n\n' + tbl);
  assert.match(two[0].html, /^<div class="mkd-table">/);
  assert.match(two[1].html, /^<p>/);

  const deep = '&gt; '.length && Array.from({ length: 20 }, () => '>').join(' ') + ' z';
  const q = M.render(deep);
  assert.equal((q.match(/<blockquote>/g) || []).length, 12);

  // Only the renderer's own tags, no bare markup characters.
  const html = M.render('<img src=x onerror=alert(1)> "q" \'s\' **<i>**\n> <a href="javascript:x">y</a>');
  for (const tag of html.match(/<\/?([a-z0-9]+)/g)) assert.match(tag, /^<\/?(p|br|b|blockquote)$/);
  assert.doesNotMatch(html.replace(/<[^>]*>/g, ''), /[<>"]/);
});
