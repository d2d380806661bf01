// A broadcast started and stopped from the music tab: the built program with a running NeoForge
// 1.21.1 server (the fake server in the JVM), the fake voice-bridge mod beside it, and a headless
// PulseAudio of the test's own where paplay plays a tone. The page lists the player, starts the
// broadcast, shows it live with the listeners, and stops it.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { startProgram, launchBrowser, newPage, prepareServer, zip, binDir, tempDir, until, layModBundle, freePort } = require('./lib.js');

const PEER = path.join(binDir(), 'tests', 'fixtures', 'fakebridge', 'qv_fakebridge_peer');

let prog, br, dirA, pulse, peer, player, pulseDir, server;
const kill = (c) => { if (c && c.exitCode === null) { try { c.kill('SIGKILL'); } catch (e) { /* gone */ } } };

test.before(async () => {
  pulseDir = tempDir('pulse');
  fs.mkdirSync(path.join(pulseDir, 'rt'));
  const socket = path.join(pulseDir, 'rt', 'native');
  server = 'unix:' + socket;
  pulse = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--disallow-exit', '--log-target=stderr',
    '-L', 'module-native-protocol-unix socket=' + socket + ' auth-anonymous=1',
    '-L', 'module-null-sink sink_name=qvnull sink_properties=device.description=QVNull'],
  { env: Object.assign({}, process.env, { XDG_RUNTIME_DIR: path.join(pulseDir, 'rt'), HOME: pulseDir }), stdio: 'ignore' });
  const env = Object.assign({}, process.env, { PULSE_SERVER: server });
  await until(() => { try { execFileSync('pactl', ['info'], { env, stdio: 'ignore' }); return true; } catch (e) { return false; } }, 30000, 'PulseAudio');
  const wav = path.join(pulseDir, 'tone.wav');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', wav, 'synth', '120', 'sine', '440', 'vol', '0.5']);
  player = spawn('paplay', [wav], { env, stdio: 'ignore' });

  prog = await startProgram({
    env: { PULSE_SERVER: server },
    prepare: async (dir) => {
      fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }));
      layModBundle(dir);
      const neo = { core: 'neoforge', mc: '1.21.1', build: '21.1.265' };
      dirA = prepareServer(dir, 'A', neo);
      prepareServer(dir, 'B', neo);
      fs.mkdirSync(path.join(dirA, 'mods'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'mods', 'voicechat-neoforge-1.21.1-2.5.26.jar'),
        zip({ 'META-INF/neoforge.mods.toml': 'modLoader="javafml"\n[[mods]]\nmodId="voicechat"\nversion="2.5.26"\n' }));
      // A bridge port of this test's own: the program's first choice would be every concurrent
      // test's too, and the broadcast could reach another test's peer.
      fs.mkdirSync(path.join(dirA, 'config', 'quarvane'), { recursive: true });
      fs.writeFileSync(path.join(dirA, 'config', 'quarvane', 'voicebridge.properties'), 'port=' + (await freePort()) + '\n');
    }
  });
  // The bridge goes in while the server is stopped, which also writes its settings file.
  const inst = await prog.api('/api/instances/A/music/install', { method: 'POST', body: { variant: 'main' } });
  assert.equal(inst.status, 200, JSON.stringify(inst.json));
  peer = spawn(PEER, [dirA], { stdio: 'ignore' });
  assert.equal((await prog.api('/api/instances/A/start', { method: 'POST', body: {} })).status, 200);
  await until(async () => {
    const l = await prog.api('/api/instances');
    return (l.json.data || []).some((i) => i.name === 'A' && i.status === 'running');
  }, 120000, 'server A running');
  br = await launchBrowser();
});
test.after(async () => {
  if (br) await br.close();
  if (prog) await prog.stop();
  kill(peer); kill(player); kill(pulse);
  if (pulseDir) fs.rmSync(pulseDir, { recursive: true, force: true });
});

test('music tab: choose the playing program, broadcast live with listeners, stop', async () => {
  const page = await newPage(br.ctx);
  await page.goto(prog.url);
  await page.waitForSelector('#main > *');
  await page.evaluate(() => { location.hash = '#/inst/A/ext/music'; });
  const source = page.locator('.mu-source[data-pid="' + player.pid + '"]');
  await source.waitFor({ timeout: 30000 });
  assert.equal(await source.locator('input[type=radio]').isChecked(), true, 'the playing program is chosen');
  const start = page.locator('#mu-start:not([disabled])');
  await start.waitFor();
  await start.click();
  await page.locator('#mu-broadcast .mu-pill', { hasText: '正在播' }).waitFor({ timeout: 30000 });
  await page.locator('#mu-broadcast .mu-listen-count', { hasText: '2 人在听' }).waitFor({ timeout: 15000 });
  assert.match(await page.textContent('#mu-broadcast'), new RegExp('PID ' + player.pid));
  const frames = path.join(dirA, 'fakebridge-frames.log');
  await until(() => (fs.readFileSync(frames, 'utf8').match(/ 1 16 1924\n/g) || []).length >= 25, 30000, 'sound frames at the mod');

  // Another server's tab while A broadcasts: the elsewhere shape with its link, no sources.
  const other = await newPage(br.ctx);
  let sources = 0;
  other.on('request', (r) => { if (r.url().includes('/api/music/sources')) sources++; });
  await other.goto(prog.url);
  await other.waitForSelector('#main > *');
  await other.evaluate(() => { location.hash = '#/inst/B/ext/music'; });
  await other.locator('.mu-elsewhere a[href="#/inst/A/ext/music"]').waitFor();
  await other.waitForTimeout(2500);
  assert.equal(sources, 0);
  assert.equal(await other.locator('#mu-start').count(), 0);
  assert.deepEqual(other.errors, []);
  await other.close();
  await page.click('#mu-stop');
  await page.locator('#mu-broadcast .mu-last', { hasText: '用户停止' }).waitFor({ timeout: 20000 });
  await until(() => / 1 64 /.test(fs.readFileSync(frames, 'utf8')), 10000, 'the END frame at the mod');
  assert.deepEqual(page.errors, []);
  await page.close();
});
