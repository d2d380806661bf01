// The assistant's Markdown renderer on hostile inputs of doubling size, every input kept under the
// renderer's own length limit so the whole text is worked on: linear work shows as a ratio near 2
// per doubling (quadratic work as 4). Each size is rendered once to warm up, then the best of 15
// runs is taken (the least disturbed by other work on the machine).
// Run: node bench/assistant/markdown_bench.js
'use strict';
const M = require('../../src/web/ui/markdown.js');

const LIMIT = M.maxInput;
const fit = (s, n) => s.slice(0, n);
const inputs = {
  'unclosed markers': (n) => fit('**a *b _c ~~d [e]('.repeat(n / 8), n),
  'deep quotes': (n) => fit(Array.from({ length: n }, (_, i) => '> '.repeat(i % 40) + 'x').join('\n'), n),
  'blank lines in a list': (n) => '- a' + '\n'.repeat(n - 8) + '  b',
  'sparse wide table': (n) => ['|'.repeat(n / 4), '|' + '--|'.repeat(n / 8), '|'.repeat(n / 4)].join('\n').slice(0, n),
  'open links': (n) => fit('[x](https://e.example/('.repeat(n / 16), n),
  'nested lists': (n) => fit(Array.from({ length: n }, (_, i) => ' '.repeat(i % 64) + '- x').join('\n'), n),
  'open code fences': (n) => fit('```\n'.repeat(n / 4), n),
  'html and entities': (n) => fit('<script>&amp;<img src=x>'.repeat(n / 16), n),
};

let worst = 0;
for (const [name, make] of Object.entries(inputs)) {
  let prev = 0;
  const row = [];
  for (let n = 4096; n <= LIMIT; n *= 2) {
    const text = make(n);
    if (text.length > LIMIT) throw new Error(name + ' grew past the limit');
    M.render(text);
    const runs = [];
    for (let k = 0; k < 15; k++) {
      const t0 = process.hrtime.bigint();
      M.render(text);
      runs.push(Number(process.hrtime.bigint() - t0) / 1e6);
    }
    runs.sort((a, b) => a - b);
    const ms = runs[0];
    if (prev > 0.5) worst = Math.max(worst, ms / prev);
    row.push(`${n / 1024}K:${ms.toFixed(2)}ms${prev ? ` (x${(ms / prev).toFixed(1)})` : ''}`);
    prev = ms;
  }
  console.log(name.padEnd(22), row.join('  '));
}
console.log('largest ratio per doubling (runs over 0.5 ms):', worst.toFixed(2));
