// Places that are no places for servers or backups, refused for what they are before anything is
// made there or any rule about owners runs: the kernel's virtual folders (/proc, /sys), which hold
// no files of a disk, and /dev, where the system keeps its devices in memory, emptied at every
// start of the computer (and /dev/null is a device, not a folder). Each is told in a true
// sentence with no command to run, through the built program: the storage settings, a new
// server's folder and an adoption.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startProgram } = require('./lib.js');

let prog, devHadQv;
test.before(async () => {
  devHadQv = fs.existsSync('/dev/qv');
  prog = await startProgram({
    // every outgoing request goes to a closed loopback port
    env: { QUARVANE_CONNECT_TO: '::127.0.0.1:9' },
    prepare: (dir) => fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ source: 'auto', onboarded: true, tosAccepted: true }))
  });
});
test.after(async () => {
  if (prog) await prog.stop();
  // what a program that took /dev would have made there
  if (!devHadQv) fs.rmSync('/dev/qv', { recursive: true, force: true });
});

const KERNEL = (at, kind) => `文件夹 ${at} 是系统内核的虚拟文件夹（${kind}），不是磁盘上的`;
const DEV = '/dev 是系统放设备的地方，放在内存里，每次开机都会清空';
// place → what the sentence says of it when a folder is to be made there (or, there already, used)
const MADE = [
  ['/sys/qv', `建不了文件夹 /sys/qv：${KERNEL('/sys', 'sysfs')}，里面不能建文件夹，请换一个普通磁盘上的文件夹`],
  ['/sys/fs/qv', `建不了文件夹 /sys/fs/qv：${KERNEL('/sys/fs', 'sysfs')}，里面不能建文件夹，请换一个普通磁盘上的文件夹`],
  ['/proc/qv', `建不了文件夹 /proc/qv：${KERNEL('/proc', 'proc')}，里面不能建文件夹，请换一个普通磁盘上的文件夹`],
  ['/dev/qv/x', `没有建文件夹 /dev/qv/x：它在 /dev 里，${DEV}，放在这里的服务器和备份重启电脑后就没了，请换一个普通磁盘上的文件夹`],
  ['/dev/null/qv', '建不了文件夹 /dev/null/qv：/dev/null 是一个设备，不是文件夹，里面放不了东西，请换一个普通磁盘上的文件夹'],
  ['/dev/shm', `不用文件夹 /dev/shm：它在 /dev 里，${DEV}，放在这里的服务器和备份重启电脑后就没了，请换一个普通磁盘上的文件夹`]
];

test('the storage settings refuse servers and backups folders under /proc, /sys and /dev, saying what the place is', async () => {
  const wrong = [];
  for (const [key, prefix] of [['serversDir', '存放文件夹不可用: '], ['backupsDir', '备份文件夹不可用: ']]) {
    for (const [place, why] of MADE) {
      const r = await prog.api('/api/config', { method: 'PUT', body: { [key]: place } });
      if (r.status !== 400 || r.json.error !== prefix + why || r.json.command) wrong.push(`${key} ${place}: ${r.status} ${JSON.stringify(r.json)}`);
    }
  }
  assert.deepEqual(wrong, []);
  // nothing was made, and the settings kept their folders
  assert.equal(fs.existsSync('/dev/qv'), false);
  const app = (await prog.api('/api/app')).json.data;
  assert.equal(JSON.stringify(app).includes('/dev/qv'), false);
});

test('a new server under /sys or /dev is refused with 404 before any task, in the same words', async () => {
  const wrong = [];
  for (const [root, why] of [['/sys/qv', MADE[0][1].replace('/sys/qv：', '/sys/qv/qv：')],
    ['/dev/qv/x', MADE[3][1].replace('/dev/qv/x：', '/dev/qv/x/qv：')]]) {
    const r = await prog.api('/api/instances', { method: 'POST', body: { name: 'qv', core: 'vanilla', mc: '1.20.1', eula: true, root } });
    if (r.status !== 404 || r.json.error !== '存放文件夹不可用：' + why || r.json.command) wrong.push(`${root}: ${r.status} ${JSON.stringify(r.json)}`);
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual((await prog.api('/api/tasks')).json.data, []);
  assert.equal(fs.existsSync('/dev/qv'), false);
});

test('adopting /proc or /dev is refused for what the place is, with no command to run', async () => {
  for (const [dir, why] of [['/proc', `${KERNEL('/proc', 'proc')}，不能当服务器文件夹，请换一个普通磁盘上的文件夹`],
    ['/dev', `${DEV}，不能当服务器文件夹，请换一个普通磁盘上的文件夹`],
    ['/dev/shm', `文件夹 /dev/shm 在 /dev 里，${DEV}，不能当服务器文件夹，请换一个普通磁盘上的文件夹`]]) {
    const r = await prog.api('/api/adopt/scan', { method: 'POST', body: { dir } });
    assert.equal(r.status, 400, dir + ': ' + JSON.stringify(r.json));
    assert.equal(r.json.error, why, dir);
    assert.equal(r.json.command, undefined, dir + ': ' + JSON.stringify(r.json));
  }
});
