// Public tunnels through the built program: the tunnel and account routes against loopback fakes
// of the two tunnel platforms (qv_fakeservices), and the tunnels page in Chromium.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram, launchBrowser, newPage, startFakes, binDir, until } = require('./lib.js');

let fakes, prog, br;
const skip = false;

async function control(p, body) {
  const res = await fetch(fakes.frpControl + p, body ? { method: 'POST', body: JSON.stringify(body) } : {});
  return res.json();
}
function fakeFrpc() {
  return path.join(binDir(), 'tests', 'fixtures', 'fakefrpc', 'fakefrpc');
}

test.before(async () => {
  fakes = await startFakes();
  assert.ok(fakes, 'qv_fakeservices is not built');
  prog = await startProgram({
    env: {
      QUARVANE_CONNECT_TO: fakes.connectTo, QUARVANE_CA_FILE: fakes.caFile,
      QUARVANE_OPENFRP_CONSOLE_URL: fakes.openfrpConsole
    },
    prepare: (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      // The self-hosted frpc is the fake client: it logs in, names its public address and prints
      // the credential it got, which the log must mask.
      const folder = path.join(dir, 'runtimes', 'frpc', 'custom');
      fs.mkdirSync(folder, { recursive: true });
      fs.copyFileSync(fakeFrpc(), path.join(folder, 'frpc'));
      fs.chmodSync(path.join(folder, 'frpc'), 0o755);
      fs.writeFileSync(path.join(folder, 'fakefrpc.script'),
        'print login to server success, token {token}\nprint [mc] start proxy success, remote address frp.example.net:30000\nhang\n');
    }
  });
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  if (fakes) await fakes.stop();
});

test('the tunnel and account routes answer through the operations', { skip }, async () => {
  const routes = (await prog.api('/api/routes')).json.data;
  for (const r of ['GET /api/tunnel-accounts', 'POST /api/tunnel-accounts/openfrp/login', 'POST /api/tunnel-accounts/openfrp/login/{id}/poll',
    'POST /api/tunnel-accounts/openfrp/login/{id}/cancel', 'POST /api/tunnel-accounts/natfrp/connect', 'DELETE /api/tunnel-accounts/{provider}',
    'GET /api/tunnel-accounts/{provider}/overview', 'POST /api/tunnel-accounts/{provider}/sign', 'GET /api/tunnel-accounts/{provider}/purchase',
    'POST /api/tunnel-accounts/{provider}/tunnels', 'POST /api/tunnel-accounts/{provider}/import']) assert.ok(routes.includes(r), r);

  // A body route without a body is refused before anything runs.
  for (const p of ['/api/tunnels', '/api/tunnel-accounts/natfrp/connect', '/api/tunnel-accounts/natfrp/tunnels', '/api/tunnel-accounts/natfrp/import']) {
    const r = await prog.api(p, { method: 'POST' });
    assert.equal(r.status, 400, p);
    assert.equal(r.json.error, 'EOF', p);
  }
  assert.deepEqual((await prog.api('/api/tunnels')).json.data, []);
  const add = await prog.api('/api/tunnels', { method: 'POST', body: { provider: 'custom', name: '第一条', credential: 'tok', serverAddr: '127.0.0.1', serverPort: 7000, remotePort: 30000, localPort: 25565 } });
  assert.equal(add.status, 200, JSON.stringify(add.json));
  assert.equal(add.json.data.credential, '');
  const id = add.json.data.id;
  // The path names the tunnel, whatever the body says.
  const put = await prog.api('/api/tunnels/' + id, { method: 'PUT', body: { id: 'tun999', name: '改过的名字' } });
  assert.equal(put.status, 200, JSON.stringify(put.json));
  assert.equal((await prog.api('/api/tunnels')).json.data[0].name, '改过的名字');
  assert.equal((await prog.api('/api/tunnels/' + id, { method: 'DELETE' })).status, 200);

  const sign = await prog.api('/api/tunnel-accounts/OpenFrp/sign', { method: 'POST', body: { ignored: true } });
  assert.equal(sign.json.data.openURL, fakes.openfrpConsole + '/dashboard?action=sign');
  const gone = await prog.api('/api/tunnel-accounts/OpenFrp', { method: 'DELETE' });
  assert.equal(gone.status, 400);
  assert.equal(gone.json.error, '未知穿透平台: OpenFrp');
});

test('OpenFrp connects through the browser login, sealed on disk', { skip }, async () => {
  const begun = await prog.api('/api/tunnel-accounts/openfrp/login', { method: 'POST' });
  assert.equal(begun.status, 200, JSON.stringify(begun.json));
  assert.ok(begun.json.data.url.startsWith(fakes.openfrpConsole + '/'), begun.json.data.url);
  const poll = () => prog.api('/api/tunnel-accounts/openfrp/login/' + encodeURIComponent(begun.json.data.id) + '/poll', { method: 'POST', body: { ignored: 1 } });
  assert.equal((await poll()).json.data.pending, true);
  const polls = async () => (await control('/requests?service=login')).filter((r) => r.path === '/argoAccess/pollLogin').length;
  const seen = await polls();
  assert.equal((await poll()).json.data.pending, true);
  assert.equal(await polls(), seen, 'a second poll within 5 s reached the service');
  await control('/openfrp/approve', { authorization: 'openfrp-e2e-authorization' });
  const done = await until(async () => { const r = await poll(); return r.json.data && r.json.data.pending === false && r; }, 20000, 'the approved login');
  assert.equal(done.status, 200);
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, true);
  const secrets = fs.readFileSync(path.join(prog.dataDir, 'secrets.json'), 'utf8');
  assert.ok(!secrets.includes('openfrp-e2e-authorization'), secrets);
  assert.ok(secrets.includes('tunnel.openfrp.authorization'), secrets);
  const ov = await prog.api('/api/tunnel-accounts/openfrp/overview');
  assert.equal(ov.status, 200, JSON.stringify(ov.json));
  assert.equal(ov.json.data.account.name, 'tester');
  assert.equal((await prog.api('/api/tunnel-accounts/openfrp', { method: 'DELETE' })).status, 200);
  assert.equal((await prog.api('/api/tunnel-accounts')).json.data.openfrp, false);
});
