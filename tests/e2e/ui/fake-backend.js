// A small stand-in for the program's HTTP server: serves the page files and answers a few API
// routes with fixed data, so the page can be looked at and driven in Chromium before (and
// independently of) the real server. Listens on 127.0.0.1 only.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const UI = path.resolve(__dirname, '../../../src/web/ui');
const { FEATURE_ROUTES } = require('../../../src/web/ui/app.js');

// The routes the fake answers as the built program does (tests/e2e/real/fake-shapes.test.js holds
// them and their answers against the program). The optional parts' routes are added only for a
// test that asks for them with {features: true}; the fake's answers there cannot be checked.
const ROUTES = ['GET /api/routes', 'GET /api/app', 'GET /api/bg', 'PUT /api/config', 'POST /api/login', 'GET /api/cores', 'GET /api/mcversions',
  'GET /api/builds', 'GET /api/javas', 'GET /api/instances', 'POST /api/instances', 'GET /api/tasks', 'GET /api/tasks/{id}', 'POST /api/tasks/{id}/cancel',
  'GET /api/instances/{name}/backups', 'POST /api/instances/{name}/backups', 'POST /api/instances/{name}/backups/restore', 'DELETE /api/instances/{name}/backups',
  'GET /api/instances/{name}/players', 'POST /api/instances/{name}/players', 'GET /api/instances/{name}/policies', 'PUT /api/instances/{name}/policies',
  'POST /api/instances/{name}/start', 'POST /api/instances/{name}/stop', 'POST /api/instances/{name}/opendir', 'POST /api/instances/{name}/command',
  'DELETE /api/instances/{name}', 'GET /api/instances/{name}/console', 'GET /api/instances/{name}/properties', 'PUT /api/instances/{name}/properties',
  'PUT /api/instances/{name}/settings', 'PUT /api/instances/{name}/java', 'POST /api/instances/{name}/restart', 'GET /api/ports/suggest', 'GET /api/ports/{port}',
  'POST /api/pickdir', 'POST /api/openpath', 'POST /api/shutdown', 'POST /api/update/check', 'POST /api/update/apply', 'POST /api/javas/scan', 'POST /api/javas/add'];
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8',
  '.png': 'image/png', '.woff2': 'font/woff2', '.txt': 'text/plain; charset=utf-8' };

function makeState(opts) {
  return {
    token: 'a'.repeat(32),
    login: !!(opts && opts.login),
    config: { source: 'auto', onboarded: !(opts && opts.firstRun), tosAccepted: !(opts && opts.firstRun), backupKeep: 10 },
    instances: [
      { name: '生存服', core: 'paper', kind: 'game', mc: '1.21.1', build: '130', javaMajor: 21, javaPath: 'C:\\Java\\21\\bin\\java.exe', xmxMb: 4096, xmsMb: 0,
        port: 25565, connectPort: 25565, status: 'running', uptimeSec: 3725, onlineCount: 2, maxPlayers: 20, motd: '§a欢迎来到§l生存服 §r§7<b>not html</b>',
        dir: 'D:\\Quarvane\\servers\\生存服', backupDir: 'D:\\Quarvane\\backups\\生存服', extraJvm: [], consoleEncoding: 'auto', createdAt: '2026-12-01 10:00' },
      { name: 'Fabric 模组', core: 'fabric', kind: 'game', mc: '1.20.1', javaMajor: 17, xmxMb: 6144, port: 25566, connectPort: 25566, status: 'stopped',
        uptimeSec: 0, onlineCount: 0, maxPlayers: 20, motd: 'A Minecraft Server', lastStartError: '端口 25566 被服务器「生存服」占用',
        startPortBusy: { port: 25566, owner: '生存服', suggest: 25567 }, dir: 'D:\\Quarvane\\servers\\Fabric 模组', extraJvm: [] },
      { name: 'proxy', core: 'velocity', kind: 'proxy', mc: '3.4.0', javaMajor: 21, xmxMb: 1024, port: 25577, connectPort: 0, status: 'stopped',
        uptimeSec: 0, onlineCount: 0, maxPlayers: 20, motd: '', javaMissing: true, dir: 'D:\\Quarvane\\servers\\proxy', extraJvm: [] }
    ],
    tasks: [{ id: 't2', title: '创建 生存服', label: '下载服务端核心', done: 40, total: 100, ended: false, canCancel: true, warningCount: 0, pendingCount: 0 },
      { id: 't1', title: '创建 旧服', ended: true, error: '下载失败', done: 0, total: 0, canCancel: false, warningCount: 0, pendingCount: 0 }],
    props: [{ key: 'motd', value: '§a欢迎' }, { key: 'server-port', value: '25565' }, { key: 'difficulty', value: 'normal' }, { key: 'pvp', value: 'true' }, { key: 'max-players', value: '20' }],
    puts: [], posts: []
  };
}

function start(opts, cb) {
  opts = opts || {};
  const st = makeState(opts);
  const srv = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => route(req, res, u, body));
  });
  function json(res, status, obj) { res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' }); res.end(JSON.stringify(obj)); }
  function ok(res, data) { json(res, 200, { ok: true, data: data === undefined ? 'ok' : data }); }
  function route(req, res, u, body) {
    const p = decodeURIComponent(u.pathname);
    if (!p.startsWith('/api/')) {
      const f = path.join(UI, p === '/' ? 'index.html' : p);
      if (!f.startsWith(UI) || !fs.existsSync(f) || fs.statSync(f).isDirectory()) { res.writeHead(404); res.end('404 page not found'); return; }
      res.writeHead(200, { 'Content-Type': TYPES[path.extname(f)] || 'application/octet-stream' });
      fs.createReadStream(f).pipe(res);
      return;
    }
    if (p === '/api/login') { let b = {}; try { b = JSON.parse(body); } catch (e) { /* empty */ } if (b.password === 'pw') { st.login = false; ok(res); } else json(res, 401, { ok: false, error: '密码不对' }); return; }
    const tok = req.headers['x-token'] || u.searchParams.get('token');
    if (st.login || tok !== st.token) { json(res, 401, { ok: false, error: '需要登录' }); return; }
    const m = req.method;
    let mm;
    if (m !== 'GET') { (m === 'PUT' ? st.puts : st.posts).push({ method: m, path: p, query: u.search, body }); }
    if (p === '/api/routes') return ok(res, opts.features ? ROUTES.concat(...Object.values(FEATURE_ROUTES)) : ROUTES);
    if (p === '/api/app') return ok(res, { version: '3.2.2', os: 'Debian 12', base: 'D:\\Quarvane', ramMb: 16384, availRamMb: 9000, port: 27333,
      serversRoot: 'D:\\Quarvane\\servers', backupsRoot: 'D:\\Quarvane\\backups', config: st.config, local: true, lanSet: false, lanActive: true,
      cfKeySet: false, cfKeyBroken: false, updateChannel: 'stable', autoStart: false, ips: ['10.0.0.5', '192.168.1.20'] });
    if (p === '/api/cores') return ok(res, [['vanilla', '原版'], ['paper', 'Paper'], ['purpur', 'Purpur'], ['leaves', 'Leaves'], ['folia', 'Folia'], ['fabric', 'Fabric'],
      ['forge', 'Forge'], ['neoforge', 'NeoForge'], ['mohist', 'Mohist'], ['banner', 'Banner'], ['velocity', 'Velocity'], ['waterfall', 'Waterfall']]
      .map(([id, name]) => ({ id, name, kind: id === 'velocity' || id === 'waterfall' ? 'proxy' : id === 'mohist' || id === 'banner' ? 'hybrid' : 'game' })));
    if (p === '/api/bg') return ok(res, { images: [] });
    if (p === '/api/config' && m === 'PUT') { Object.assign(st.config, JSON.parse(body || '{}')); return ok(res, st.config); }
    if (p === '/api/instances' && m === 'GET') return ok(res, st.instances);
    if (p === '/api/instances' && m === 'POST') return ok(res, { taskId: JSON.parse(body || '{}').name === 'fail' ? 'tfail' : 't3' });
    if (p === '/api/tasks') return ok(res, st.tasks);
    if (p === '/api/tasks/tbusy/cancel') return json(res, 409, { ok: false, error: '这个任务已经结束或正在完成登记，现在不能取消' });
    if ((mm = /^\/api\/tasks\/([^/]+)$/.exec(p))) {
      if (mm[1] === 'gone') return json(res, 404, { ok: false, error: '任务不存在' });
      if (mm[1] === 'tfail') return ok(res, { id: 'tfail', title: '创建 fail', steps: [{ name: '解析版本信息', status: 'error' }], log: ['失败了'], label: '', done: 0, total: 0,
        ended: true, canCancel: false, error: '找不到这个版本的下载地址' });
      return ok(res, { id: mm[1], title: '创建 新服务器', steps: [{ name: '解析版本信息', status: 'done' }, { name: '准备 Java 运行时', status: 'done' }, { name: '下载服务端核心', status: 'running' },
        { name: '安装服务端', status: 'pending' }, { name: '写入配置文件', status: 'pending' }, { name: '生成启动脚本', status: 'pending' }],
        log: ['开始创建', '下载 paper-1.21.1-130.jar'], label: '下载服务端核心', done: 12, total: 40, ended: false, canCancel: true });
    }
    if (p === '/api/mcversions') return ok(res, ['1.21.4', '1.21.1', '1.20.6', '1.20.1', '1.19.4', '1.18.2', '1.16.5', '1.12.2']);
    if (p === '/api/builds') return ok(res, [{ id: '130' }, { id: '129' }, { id: '128' }]);
    if (p === '/api/ports/suggest') return ok(res, { port: 25568, from: 25565, used: [{ port: 25565, instance: '生存服', status: 'running' }, { port: 25566, instance: 'Fabric 模组', status: 'stopped' }], usedBy: '生存服' });
    if ((mm = /^\/api\/ports\/(\d+)$/.exec(p))) {
      const port = +mm[1];
      const users = st.instances.filter((i) => i.port === port).map((i) => ({ instance: i.name, status: i.status }));
      const held = port === 8080 ? { free: false, owners: [{ pid: 4242, process: 'nginx' }] } : { free: true };
      return ok(res, Object.assign({ port, tcp: held, udp: { free: true } }, users.length ? { instances: users } : {}));
    }
    if (p === '/api/javas') return ok(res, { portable: [{ major: 21, version: '21.0.5', path: 'D:\\Quarvane\\runtimes\\java21\\bin\\java.exe' }], scanned: [{ major: 17, version: '17.0.9', path: 'C:\\Java\\17\\bin\\java.exe' }] });
    if ((mm = /^\/api\/instances\/([^/]+)\/(.+)$/.exec(p))) {
      const sub = mm[2];
      if (sub === 'start' && mm[1] === 'Fabric 模组') return json(res, 400, { ok: false, error: 'listen tcp C:\\srv\\x: 端口被占用' });
      if (sub === 'slow') { setTimeout(() => ok(res, []), 1500); return; }
      if (sub === 'console') {
        res.writeHead(200, { 'Content-Type': 'text/event-stream; charset=utf-8', 'Cache-Control': 'no-store' });
        const lines = ['[10:00:00 INFO]: Starting minecraft server version 1.21.1', '[10:00:01 WARN]: Unable to find spawn biome', '[10:00:02 INFO]: Done (3.2s)! For help, type "help"',
          '[10:01:00 INFO]: Steve joined the game', '[10:02:00 ERROR]: Could not pass event <script>alert(1)</script>', '> list', '[10:02:01 INFO]: There are 2 of a max of 20 players online: Steve, Alex'];
        lines.forEach((l) => res.write('data: ' + JSON.stringify(l) + '\n\n'));
        return;
      }
      if (sub === 'players' && mm[1] === 'Fabric 模组') { setTimeout(() => ok(res, { online: [], whitelist: [], ops: [], banned: [], whitelistOn: true }), 1200); return; }
      if (sub === 'players') return ok(res, { online: ['Steve', 'Alex'], whitelist: [{ name: 'Steve', uuid: '1' }], ops: [{ name: 'Alex', uuid: '2' }], banned: [], whitelistOn: null });
      if (sub === 'properties' && m === 'GET') return ok(res, { pairs: st.props });
      if (sub === 'backups' && m === 'GET') return ok(res, [{ file: '2026-12-10_10-00-00_手动.zip', sizeMb: 120.5, time: '2026-12-10 10:00:00', label: '手动', dir: 'D:\\b' }]);
      if (sub === 'policies' && m === 'GET') return ok(res, { crashRestart: true, schedules: [{ type: 'restart', at: '04:00' }] });
      if (sub === 'mods') return ok(res, { dir: 'D:\\m', count: 2, disabled: 1, mods: [{ file: 'fabric-api.jar', id: 'fabric-api', name: 'Fabric API', version: '0.92.0' }, { file: 'old.jar.disabled', disabled: true }] });
      if (sub === 'import-pending') return ok(res, { inst: 'x', pending: [], skipped: [] });
      return ok(res);
    }
    if (p === '/api/ai/settings') return ok(res, { presets: [{ id: 'deepseek', name: 'DeepSeek', protocol: 'openai', baseUrl: 'https://api.deepseek.com', model: 'deepseek-chat', note: '国内直连' }, { id: 'custom', name: '自定义', protocol: 'openai', baseUrl: '' }],
      provider: { rev: 'r1' }, keySet: false, enabled: false, quota: {}, today: {}, month: {}, local: true });
    if (p === '/api/tunnels') return ok(res, []);
    return ok(res);
  }
  srv.listen(opts && opts.port || 0, '127.0.0.1', () => cb(srv, st, 'http://127.0.0.1:' + srv.address().port));
  return srv;
}

module.exports = { start };
if (require.main === module) {
  start({ port: +(process.argv[2] || 0), features: process.argv.includes('--features'), firstRun: process.argv.includes('--first-run'), login: process.argv.includes('--login') }, (srv, st, url) => {
    console.log(url + '/?token=' + st.token);
  });
}
