// Links a plugin, a mod or an unzipped server pack can leave inside a server folder that lead out
// of it, through the built program: server.properties behind a link (the properties route, MCP
// and the assistant's tool), a linked mods folder (toggle), a world folder reached through a link
// (the properties route, MCP's proposals, the start), and the start-up cleaning of mods, plugins
// and the toolbox's downloads behind links. The files outside stay as they were and unread.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, prepareServer, tempDir, until } = require('./lib.js');
const { aiFakeBinary, startAIFake } = require('./aifake.js');

const SECRET = 'rcon.password=outside-secret-9137';
const OPS = '[{"uuid":"0","name":"outside-secret-op","level":4}]';
// Names the program gives its own downloads cut short and passing writes, by the folder it
// leaves them in.
const LEFTOVERS = {
  mods: ['.quarvane-download-123.part', '.quarvane-download-0123456789abcdef.download'],
  plugins: ['.quarvane-download-123.part', '.quarvane-download-0123456789abcdef.download'],
  downloads: ['.quarvane-write-42.tmp', '0123456789abcdef01234567.bin']
};

let prog, outside, fake;
const files = {};
test.before(async () => {
  outside = tempDir('outside');
  fs.writeFileSync(path.join(outside, 'server.properties'), SECRET + '\nmotd=theirs\n');
  fs.mkdirSync(path.join(outside, 'mods'));
  fs.writeFileSync(path.join(outside, 'mods', 'theirs.jar'), 'their jar');
  fs.mkdirSync(path.join(outside, 'world'));
  fs.writeFileSync(path.join(outside, 'ops.json'), OPS);
  for (const [d, names] of Object.entries(LEFTOVERS)) {
    fs.mkdirSync(path.join(outside, 'sweep-' + d), { mode: 0o755 });
    fs.chmodSync(path.join(outside, 'sweep-' + d), 0o755);
    for (const n of names) fs.writeFileSync(path.join(outside, 'sweep-' + d, n), 'theirs');
  }
  prog = await startProgram({
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      // server.properties is a link out.
      const p = prepareServer(dir, 'P');
      fs.rmSync(path.join(p, 'server.properties'));
      fs.symlinkSync(path.join(outside, 'server.properties'), path.join(p, 'server.properties'));
      const o = prepareServer(dir, 'O');
      fs.symlinkSync(path.join(outside, 'ops.json'), path.join(o, 'ops.json'));
      // The mods folder is a link out; a plugins folder too, for the cleaning.
      const m = prepareServer(dir, 'M', { core: 'fabric' });
      fs.symlinkSync(path.join(outside, 'mods'), path.join(m, 'mods'));
      const c = prepareServer(dir, 'C', { core: 'fabric' });
      fs.symlinkSync(path.join(outside, 'sweep-mods'), path.join(c, 'mods'));
      fs.symlinkSync(path.join(outside, 'sweep-plugins'), path.join(c, 'plugins'));
      // The same leftovers in a real mods folder are the program's and go.
      const k = prepareServer(dir, 'K', { core: 'fabric' });
      fs.mkdirSync(path.join(k, 'mods'));
      for (const n of LEFTOVERS.mods) fs.writeFileSync(path.join(k, 'mods', n), 'ours');
      fs.mkdirSync(path.join(dir, 'cache', 'toolbox'), { recursive: true });
      fs.symlinkSync(path.join(outside, 'sweep-downloads'), path.join(dir, 'cache', 'toolbox', 'downloads'));
      // Launch folders of earlier starts go; a link in their place and a folder not of ours stay.
      const launch = path.join(dir, 'cache', 'launch');
      fs.mkdirSync(path.join(launch, '0123456789abcdef', 'libraries'), { recursive: true });
      fs.writeFileSync(path.join(launch, '0123456789abcdef', 'server.jar'), 'ours');
      fs.writeFileSync(path.join(launch, '0123456789abcdef', 'libraries', 'lib.jar'), 'ours');
      fs.mkdirSync(path.join(outside, 'sweep-launch'));
      fs.writeFileSync(path.join(outside, 'sweep-launch', 'server.jar'), 'theirs');
      fs.symlinkSync(path.join(outside, 'sweep-launch'), path.join(launch, 'fedcba9876543210'));
      fs.mkdirSync(path.join(launch, 'notours'));
      files.launch = launch;
      // A link out inside the folder, and one that stays inside.
      const l = prepareServer(dir, 'L');
      fs.symlinkSync(path.join(outside, 'world'), path.join(l, 'lnk'));
      fs.mkdirSync(path.join(l, 'worlds'));
      fs.symlinkSync('worlds', path.join(l, 'inside'));
      files.K = k;
      files.L = l;
    }
  });
  await prog.api('/api/mcp', { method: 'PUT', body: { enabled: true } });
});
test.after(async () => {
  if (prog) await prog.stop();
  if (fake) await fake.stop();
  fs.rmSync(outside, { recursive: true, force: true });
});

function untouched() {
  assert.equal(fs.readFileSync(path.join(outside, 'server.properties'), 'utf8'), SECRET + '\nmotd=theirs\n');
  assert.deepEqual(fs.readdirSync(path.join(outside, 'mods')), ['theirs.jar']);
  assert.deepEqual(fs.readdirSync(path.join(outside, 'world')), []);
  assert.equal(fs.readFileSync(path.join(outside, 'ops.json'), 'utf8'), OPS);
}

async function mcpClient() {
  const tok = (await prog.api('/api/mcp/config')).json.data.token;
  const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
  const { StreamableHTTPClientTransport } = await import('@modelcontextprotocol/sdk/client/streamableHttp.js');
  const client = new Client({ name: 'folder-links', version: '1.0.0' });
  await client.connect(new StreamableHTTPClientTransport(new URL(prog.base + '/mcp'), { requestInit: { headers: { Authorization: 'Bearer ' + tok } } }));
  return client;
}

test('start-up cleaning leaves what lies behind links alone and cleans real folders', () => {
  for (const [d, names] of Object.entries(LEFTOVERS)) {
    assert.deepEqual(fs.readdirSync(path.join(outside, 'sweep-' + d)).sort(), [...names].sort(), d);
    assert.equal(fs.statSync(path.join(outside, 'sweep-' + d)).mode & 0o777, 0o755, d);
  }
  assert.deepEqual(fs.readdirSync(path.join(files.K, 'mods')), [], 'the cleaning ran');
  assert.deepEqual(fs.readdirSync(files.launch).sort(), ['fedcba9876543210', 'notours']);
  assert.deepEqual(fs.readdirSync(path.join(outside, 'sweep-launch')), ['server.jar']);
});

test('server.properties behind a link out is neither read nor written, in words', async () => {
  const get = await prog.api('/api/instances/P/properties');
  assert.equal(get.status, 403, JSON.stringify(get.json));
  assert.equal(get.json.error, '「server.properties」是指向服务器文件夹外面的链接，没有经过它读取');
  assert.match(get.json.hint, /作为已有服务器添加/);
  const put = await prog.api('/api/instances/P/properties', { method: 'PUT', body: { pairs: [{ key: 'motd', value: 'mine' }] } });
  assert.equal(put.status, 403, JSON.stringify(put.json));
  assert.ok(!JSON.stringify([get.json, put.json]).includes('outside-secret'));

  const client = await mcpClient();
  try {
    const r = await client.callTool({ name: 'instance_props_get', arguments: { inst: 'P' } });
    assert.equal(r.isError, true);
    assert.match(r.content[0].text, /指向服务器文件夹外面的链接/);
    assert.ok(!JSON.stringify(r).includes('outside-secret'));
  } finally {
    await client.close().catch(() => {});
  }
  untouched();
});

test('a player list behind a link out is neither listed nor written', async () => {
  const list = await prog.api('/api/instances/O/players');
  assert.ok(!JSON.stringify(list.json).includes('outside-secret'), JSON.stringify(list.json));
  for (const action of ['op', 'deop']) {
    const r = await prog.api('/api/instances/O/players', { method: 'POST', body: { action, player: 'Steve' } });
    assert.equal(r.status, 403, action + ' ' + JSON.stringify(r.json));
    assert.match(r.json.error, /「ops\.json」是指向服务器文件夹外面的链接/);
  }
  untouched();
});

test('a linked mods folder is not renamed through', async () => {
  const r = await prog.api('/api/instances/M/mods/toggle', { method: 'POST', body: { file: 'theirs.jar', enable: false } });
  assert.equal(r.status, 403, JSON.stringify(r.json));
  assert.equal(r.json.error, '「mods」是指向服务器文件夹外面的链接，没有经过它读取');
  untouched();
});

test('a world folder reached through a link out is refused by the route, MCP and the start', async () => {
  const file = path.join(files.L, 'server.properties');
  const before = fs.readFileSync(file, 'utf8');
  for (const value of ['lnk', 'lnk/world', './lnk']) {
    const r = await prog.api('/api/instances/L/properties', { method: 'PUT', body: { pairs: [{ key: 'level-name', value }] } });
    assert.equal(r.status, 400, value + ' ' + JSON.stringify(r.json));
    assert.match(r.json.error, /^世界文件夹（level-name）「lnk(\/world)?」会经过链接走到服务器文件夹外面：「lnk」是指向服务器文件夹外面的链接/);
  }
  assert.equal(fs.readFileSync(file, 'utf8'), before, 'nothing written');
  const client = await mcpClient();
  try {
    const r = await client.callTool({ name: 'instance_props_set', arguments: { inst: 'L', pairs: [{ key: 'level-name', value: 'lnk/world' }] } });
    assert.equal(r.isError, true, r.content[0].text);
    assert.match(r.content[0].text, /会经过链接走到服务器文件夹外面/);
  } finally {
    await client.close().catch(() => {});
  }
  // A link that stays inside is a world folder like any other.
  const ok = await prog.api('/api/instances/L/properties', { method: 'PUT', body: { pairs: [{ key: 'level-name', value: 'inside/main' }] } });
  assert.equal(ok.status, 200, JSON.stringify(ok.json));

  // Written by something else, the start refuses before the game runs.
  fs.writeFileSync(file, before + 'level-name=lnk/world\n');
  const start = await prog.api('/api/instances/L/start', { method: 'POST' });
  assert.equal(start.status, 400, JSON.stringify(start.json));
  assert.match(start.json.error, /^这台服务器不会启动：世界文件夹（level-name）「lnk\/world」会经过链接走到服务器文件夹外面/);
  const st = (await prog.instances()).find((i) => i.name === 'L');
  assert.equal(st.status, 'stopped');
  untouched();
});

test('the assistant sends the provider nothing of a properties file behind a link', { skip: !aiFakeBinary() && 'qv_aifake is not built' }, async () => {
  fake = await startAIFake();
  const set = await prog.api('/api/ai/provider', { method: 'PUT', body: { preset: 'custom', protocol: 'openai', baseUrl: fake.http + '/v1', model: 'fake-model' } });
  assert.equal(set.status, 200, JSON.stringify(set.json));
  const s = (await prog.api('/api/assistant/sessions', { method: 'POST', body: { inst: 'P' } })).json.data;
  await fake.script([{ tools: [{ id: 'c0', name: 'instance_props_get', args: JSON.stringify({ inst: 'P' }) }] }, { text: ['看完了'] }]);
  const sent = await prog.api('/api/assistant/sessions/' + s.id + '/messages', { method: 'POST', body: { text: '看看设置' } });
  assert.equal(sent.status, 200, JSON.stringify(sent.json));
  await until(async () => { const v = (await prog.api('/api/assistant/sessions/' + s.id)).json.data; return !v.busy && v; }, 60000, 'the turn to end');
  const chats = await fake.chats();
  const results = chats[chats.length - 1].messages.filter((m) => m.role === 'tool').map((m) => m.content);
  assert.equal(results.length, 1, JSON.stringify(results));
  assert.match(results[0], /指向服务器文件夹外面的链接/);
  assert.ok(!JSON.stringify(chats).includes('outside-secret'), 'the outside file never reaches the provider');
});
