// Pure helpers of the page: error texts, time of day, LAN addresses, colours, versions, addresses.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const C = require('../../src/web/ui/app.js');

const CONCL = '无法启动服务器';

test('a backend sentence is appended only when it reads as a sentence for people', () => {
  const cases = [
    // [message or error object, expected text]
    ['端口 25565 被占用', CONCL + '：端口 25565 被占用'],
    ['找不到 Java：请重新选择', CONCL + '。找不到 Java：请重新选择'],
    [{ message: 'open C:\\Users\\a\\server.jar: 拒绝访问', hint: '' }, CONCL],
    [{ message: 'whatever', hint: '核心下载失败' }, CONCL + '：核心下载失败'],
    ['no Chinese at all', CONCL],
    [CONCL, CONCL],
    ['未知错误', CONCL], ['导入失败', CONCL], ['上传失败', CONCL], ['添加失败', CONCL], ['登录失败', CONCL],
    ['这'.repeat(201), CONCL],
    ['这'.repeat(200), CONCL + '：' + '这'.repeat(200)],
    ['版本 1.20/1.21 不兼容', CONCL + '：版本 1.20/1.21 不兼容'],
    // the command that mends it is shown on its own, whole: the sentence stops where it begins
    [{ message: '「我的服」归你，但别人也能往里写。请去掉这些额外的权限：setfacl -b 我的服', command: 'setfacl -b 我的服' },
      CONCL + '：「我的服」归你，但别人也能往里写。请去掉这些额外的权限']
  ];
  for (const [err, want] of cases) assert.equal(C.errSummary(CONCL, typeof err === 'string' ? new Error(err) : err), want, JSON.stringify(err));
});

test('the server\'s sentence is shown whole, its technical tail is left for the details', () => {
  const cases = [
    // [conclusion, message, shown, has details]
    ['添加失败', '无法识别该路径的 Java（java -version 执行失败）: /opt/x/bin/java', '添加失败。无法识别该路径的 Java（java -version 执行失败）：/opt/x/bin/java', false],
    ['添加失败', '无法识别该路径的 Java: open /opt/x/bin/java: no such file', '添加失败：无法识别该路径的 Java', true],
    // the answer's status is the reason, kept with the host that gave it
    ['检查更新失败', '检查更新失败（连不上 GitHub）：HTTP 502', '检查更新失败（连不上 GitHub）：HTTP 502', false],
    ['检查更新失败', '检查更新失败：GitHub 上没有找到仓库 a/b 的发布版本（仓库名写对了吗？）：HTTP 404',
      '检查更新失败：GitHub 上没有找到仓库 a/b 的发布版本（仓库名写对了吗？）：HTTP 404', false],
    ['无法获取版本列表', '获取 paper 版本列表失败: fill.papermc.io: HTTP 404', '无法获取版本列表。获取 paper 版本列表失败：fill.papermc.io：HTTP 404', false],
    ['无法启动隧道', '下载 frpc 失败: github.com: HTTP 404: Not Found', '无法启动隧道。下载 frpc 失败：github.com：HTTP 404', true],
    ['无法安装伙伴模组', '伙伴模组要求的 Fabric API 在 Modrinth 上没有适合 1.21.1 的版本，请换一个游戏版本或者手动放入 mods 文件夹后再试', null, false],
    ['无法创建服务器', '请填写服务器名', '无法创建服务器：请填写服务器名', false],
    [CONCL, '错误: 端口被占用', CONCL + '。错误：端口被占用', false],
    [CONCL, '第一行\n第二行', CONCL + '：第一行', true],
    [CONCL, 'open C:\\Users\\a\\server.jar: 拒绝访问', CONCL, true],
    [CONCL, '未知错误', CONCL, false]
  ];
  for (const [concl, msg, shown, detail] of cases) {
    const e = new Error(msg);
    assert.equal(C.errSummary(concl, e), shown || concl + '：' + msg, msg);
    assert.equal(C.errHasDetail(concl, e), detail, msg);
  }
  const net = new TypeError('Failed to fetch');
  assert.equal(C.errHasDetail(CONCL, net), false);
});

test('every trace pattern keeps a message out of the sentence', () => {
  const traces = [
    // paths and addresses in a clause of their own that is more than the path
    '打开失败：open D:/mc/server',            // drive letter and slash
    '坏了，copy mods\\a',                    // backslash between name characters
    '读取失败；stat -L /usr/lib/jvm',         // /segment/ path
    '文件损坏：read mods/fabric-api.jar',     // name/file.ext
    '下载失败：Get https://example.com',      // URL with a host
    'fork/exec 失败了', '进程 exit status 1', '发生 i/o 错误',
    '错误: 端口被占用',                       // ASCII colon and space
    '连接 connection reset 了',              // lower-case English words
    '服务 Bad Gateway 了', '资源 not found 了', '请求 timed out 了', '写入 broken pipe',
    '读到 EOF 了', '请求失败：HTTP 502 Bad Gateway', '代码 0x80070005 失败', '第一行\n第二行'
  ];
  for (const t of traces) {
    assert.equal(C.isTrace(t), true, t);
    // a leading clause may still be shown (here only one before a separator), never the trace
    const shown = C.errSummary(CONCL, new Error(t));
    if (!/[：；，]|: |\n/.test(t)) assert.equal(shown, CONCL, t);
    else if (!/: |\n/.test(t)) assert.ok(shown === CONCL || t.startsWith(shown.slice(CONCL.length + 1)) && shown.length < CONCL.length + 1 + t.length, t + ' → ' + shown);
  }
  // near misses that must still count as sentences
  for (const ok of ['端口 25565 被占用', '版本 1.20/1.21 不兼容', '请先停止服务器', '文件 notfound.jar 坏了', '地址里的 a:b 不对',
    // paths and addresses inside the program's sentences, or standing alone after its colon
    '打开 D:/mc/server 失败', '文件 mods\\a 坏了', '读取 /usr/lib/jvm 失败', '文件 mods/fabric-api.jar 损坏', '下载 https://example.com 失败',
    '找不到这个文件夹：/home/me/My Server', '文件夹打不开，请自己打开：C:\\Users\\me\\整合包', '连不上：https://api.modrinth.com/v2/project', '返回 HTTP 502 了',
    '找不到路径：42 → /srv/mc', 'Modrinth 上没有 /srv/mc api.modrinth.com 版的模组']) {
    assert.equal(C.isTrace(ok), false, ok);
  }
});

test('a request that never left says the backend cannot be reached', () => {
  for (const msg of ['Failed to fetch', 'NetworkError when attempting to fetch resource.', 'Load failed']) {
    assert.equal(C.errSummary('无法获取服务器列表', new TypeError(msg)), '无法获取服务器列表：连不上 Quarvane');
  }
  assert.equal(C.errSummary('无法获取服务器列表', new Error('Failed to fetch')), '无法获取服务器列表');
});

test('time of day: H:MM with three separators or HHMM, normalised to HH:MM', () => {
  const cases = [
    ['2130', '21:30'], ['9:05', '09:05'], ['09:05', '09:05'], ['7：30', '07:30'], ['7.30', '07:30'], [' 0000 ', '00:00'], ['23:59', '23:59'],
    ['24:00', null], ['2400', null], ['12:60', null], ['930', null], ['12:5', null], ['', null], ['ab:cd', null], ['1:2:3', null]
  ];
  for (const [input, want] of cases) assert.equal(C.parseTimeOfDay(input), want, input);
});

test('LAN addresses are ordered by rank, equal ranks keep their order', () => {
  assert.deepEqual(C.orderIPs(['169.254.3.4', '8.8.1.1', '172.20.0.5', '10.0.0.9', '192.168.1.7', '10.0.0.1', '172.32.0.1', '192.168.0.2']),
    ['192.168.1.7', '192.168.0.2', '10.0.0.9', '10.0.0.1', '172.20.0.5', '8.8.1.1', '172.32.0.1', '169.254.3.4']);
  assert.deepEqual(C.orderIPs([]), []);
  assert.equal(C.pickIP(['10.0.0.1', '192.168.1.2'], '10.0.0.1'), '10.0.0.1');
  assert.equal(C.pickIP(['10.0.0.1', '192.168.1.2'], '172.16.0.1'), '192.168.1.2');
  assert.equal(C.pickIP(['10.0.0.1', '192.168.1.2'], null), '192.168.1.2');
});

test('window colours are normalised to #rrggbb', () => {
  const cases = [['#ABC', '#aabbcc'], ['#1a2B3c', '#1a2b3c'], ['rgb(255, 0, 16)', '#ff0010'], ['rgba(300, 20, 30, 0.5)', '#ff141e'],
    [' rgb(1 2 3) ', '#010203'], ['blue', ''], ['', '']];
  for (const [input, want] of cases) assert.equal(C.normColor(input), want, input);
});

test('game versions compare part by part', () => {
  assert.equal(C.compareVersion('1.21-pre1', '1.21'), 0);
  assert.equal(C.compareVersion('1.20.1', '1.20'), 1);
  assert.equal(C.compareVersion('1.9', '1.16'), -1);
  assert.equal(C.compareVersion('26.1', '1.21.11'), 1);
  assert.equal(C.compareVersion('', '1.0'), -1);
});

test('old detail addresses are rewritten, current ones are left alone', () => {
  const cases = [['#/inst/a/backups', '#/inst/a/world/backups'], ['#/inst/a/res', '#/inst/a/addons'], ['#/inst/a/cart', '#/inst/a/addons'],
    ['#/inst/a/jvm', '#/inst/a/settings/jvm'], ['#/inst/a/music', '#/inst/a/ext/music'], ['#/inst/a/console', null], ['#/inst/a', null], ['#/settings', null]];
  for (const [input, want] of cases) assert.equal(C.rewriteOldDetail(input), want, input);
  assert.deepEqual(C.parseHash('#/inst/%E6%9C%8D/console'), { view: 'inst', arg: '服/console', raw: '%E6%9C%8D/console' });
  assert.equal(C.parseHash('#/Bad').view, 'instances');
  assert.equal(C.parseHash('').view, 'instances');
});

test('memory limits follow the machine', () => {
  assert.equal(C.memMax(3000), 2048);
  assert.equal(C.memMax(16384), 14336);
  assert.equal(C.memCellMb(16384), 512);
  assert.equal(C.memCellMb(65536), 1536);
  assert.deepEqual(C.splitJvmArgs('-Xmx4G -XX:+UseG1GC\n-Dfoo=1  -Xms1G'), ['-XX:+UseG1GC', '-Dfoo=1']);
  assert.ok(C.aikarFlags(16384).includes('-XX:G1HeapRegionSize=16M'));
  assert.ok(C.aikarFlags(8192).includes('-XX:G1HeapRegionSize=8M'));
});

test('§ colours read at 4.5:1 on the page backgrounds, and keep the 55 % rule where that is enough', () => {
  const bgs = { light: [['#ffffff', '#f8f5ef', '#f4f1ea'], ['#fffbee', '#faf3e0', '#fdf6e3']], dark: [['#262522', '#2e2c29', '#1c1b19'], ['#323846', '#3b4252', '#2e3440']] };
  const codes = ['#000000', '#0000aa', '#00aa00', '#00aaaa', '#aa0000', '#aa00aa', '#ffaa00', '#aaaaaa', '#555555', '#5555ff', '#55ff55', '#55ffff', '#ff5555', '#ff55ff', '#ffff55', '#ffffff'];
  for (const mode of ['light', 'dark']) {
    for (const set of bgs[mode]) {
      for (const c of codes) {
        const got = C.motdColor(c, mode === 'light', set);
        for (const b of set) assert.ok(C.contrast(got, b) >= 4.5, `${c} -> ${got} on ${b} (${mode})`);
        const plain = mode === 'light' ? C.darken(c, 0.55) : c;
        if (set.every((b) => C.contrast(plain, b) >= 4.5)) assert.equal(got, plain, c);
      }
    }
  }
});

test('a reason put in brackets never nests brackets', () => {
  for (const [why, want] of [
    ['内容没写完就结束了（可能被截断了）', '（内容没写完就结束了，可能被截断了）'],
    ['甲（乙）丙', '（甲，乙，丙）'],
    ['甲（乙（丙））', '（甲，乙，丙）'],
    ['甲（乙）：丙', '（甲，乙：丙）'],
    ['没有括号', '（没有括号）']
  ]) assert.equal(C.bracketed(why), want, why);
});
