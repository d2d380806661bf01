// Console command suggestions and the version filter of the properties catalogue.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../src/web/ui/app.js');
global.PROPS_CATALOG = require('../../src/web/ui/props-catalog.js');

test('command suggestions: first word, player names and whitelist words, at most 8', () => {
  const players = ['Steve', 'Sam', 'alex'];
  const cases = [
    ['s', ['say', 'setworldspawn', 'save-all', 'save-off', 'save-on', 'seed', 'stop']],
    ['time s', ['time set day', 'time set night']],
    ['weather', ['weather clear', 'weather rain']],
    ['op s', ['op Steve', 'op Sam']],
    ['kick A', ['kick alex']],
    ['say S', []],
    ['whitelist ', ['whitelist add', 'whitelist remove', 'whitelist on', 'whitelist off', 'whitelist list', 'whitelist reload']],
    ['whitelist add st', ['whitelist add Steve']],
    ['whitelist on x', []],
    ['stop', []]
  ];
  for (const [text, want] of cases) assert.deepEqual(C.cmdSuggest(text, players), want, text);
  assert.ok(C.cmdSuggest('', players).length <= 8);
  assert.equal(C.cmdSuggest('t', players).length <= 8, true);
});

test('the catalogue has 78 keys in seven groups, filtered by the server version', () => {
  const cat = global.PROPS_CATALOG;
  assert.equal(cat.length, 78);
  assert.deepEqual([...new Set(cat.map((e) => e.group))], ['基础与玩法', '世界生成', '玩家与权限', '性能', '网络与远程管理', '资源包', '安全与杂项']);
  assert.ok(cat.every((e) => e.restart === true && e.label && e.desc));
  const keys = (mc) => C.propsFor(mc).map((e) => e.key);
  assert.ok(!keys('1.16.5').includes('simulation-distance'));        // since newer than the server
  assert.ok(keys('1.18').includes('simulation-distance'));
  assert.ok(keys('1.16.5').includes('max-build-height'));            // removed only in 1.17
  assert.ok(!keys('1.17').includes('max-build-height'));
  assert.ok(keys('1.19.2').includes('previews-chat'));
  assert.ok(!keys('1.19.3').includes('previews-chat'));
  // keys that became game rules stay, as game-rule switches
  assert.ok(keys('1.21.9').includes('pvp'));
  assert.ok(!keys('1.21.9').includes('spawn-animals'));
});
