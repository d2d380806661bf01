// Renderer timing on hostile inputs of doubling size: linear work shows as a ratio near 2 per
// doubling. Run: node bench/ui/markdown_bench.js
'use strict';
const M = require('../../src/web/ui/markdown.js');

const inputs = {
  'unclosed markers': (n) => '**a *b _c ~~d [e]('.repeat(n / 16),
  'nested quotes': (n) => Array.from({ length: n / 40 }, (_, i) => '> '.repeat(i % 500) + 'x').join('\n'),
  'blank lines in a list': (n) => '- a' + '\n'.repeat(n) + '  b',
  'sparse wide table': (n) => ['|'.repeat(n / 4), '|' + '--|'.repeat(n / 8), '|'.repeat(n / 4)].join('\n'),
  'links': (n) => '[x](https://e.example/('.repeat(n / 24),
  'nested lists': (n) => Array.from({ length: Math.sqrt(n) }, (_, i) => ' '.repeat(i) + '- x').join('\n'),
};

for (const [name, make] of Object.entries(inputs)) {
  let prev = 0;
  const row = [];
  for (let n = 8192; n <= 131072; n *= 2) {
    const text = make(n);
    const t0 = process.hrtime.bigint();
    M.render(text);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    row.push(`${n}:${ms.toFixed(1)}ms${prev ? ` (x${(ms / prev).toFixed(1)})` : ''}`);
    prev = ms;
  }
  console.log(name.padEnd(22), row.join('  '));
}
