// What the tests' requests do when no answer comes: one that met a kept-alive connection closed
// as it arrived is sent again, and any other failure says why (Node's own words are only "fetch
// failed", which tells a program that ended apart from neither a reset nor a refusal).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startProgram, sendOnceMore, failure, until } = require('./lib.js');

// A server that answers each connection's first request and keeps it open, then meets the next
// request on that connection as a server closing it as idle does just then: `close(socket)`.
function closingServer(close) {
  const srv = net.createServer((sock) => {
    let served = 0;
    sock.on('data', (b) => {
      if (!b.includes('\r\n\r\n')) return;
      if (served++ === 0) {
        sock.write('HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok');
      } else {
        srv.closed++;
        close(sock);
      }
    });
    sock.on('error', () => {});
  });
  srv.closed = 0;
  return new Promise((r) => srv.listen(0, '127.0.0.1', () => r(srv)));
}

test('a request on a kept-alive connection closed or reset as it arrived is sent again on a new one', { timeout: 120000 }, async () => {
  // The request's bytes found unread at the close make it a reset; read before it, an orderly end.
  for (const [how, close] of [['reset', (s) => s.resetAndDestroy()], ['orderly close', (s) => s.end()]]) {
    const srv = await closingServer(close);
    try {
      const url = 'http://127.0.0.1:' + srv.address().port + '/';
      const failed = async (e) => new Error(how + ': ' + failure(e));
      for (const method of ['GET', 'POST']) {
        // Sent until one goes on a kept-alive connection (a connection is back among the kept
        // ones a moment after its answer), and every one is answered.
        const before = srv.closed;
        await until(async () => {
          const res = await sendOnceMore(url, { method, body: method === 'POST' ? '{}' : undefined }, failed);
          assert.equal(await res.text(), 'ok', how + ', ' + method);
          return srv.closed > before;
        }, 60000, how + ', ' + method + ' on a kept-alive connection');
      }
    } finally {
      await new Promise((r) => srv.close(r));
    }
  }
});

test('a request to a program that has ended names the refusal and how the program ended', { timeout: 120000 }, async () => {
  const prog = await startProgram();
  try {
    assert.equal((await prog.api('/api/app')).status, 200);
    // ended for certain, so its port refuses: while it is dying the kernel may still take a
    // connection on it and then reset it
    const ended = new Promise((r) => prog.child.once('exit', r));
    prog.child.kill('SIGKILL');
    await ended;
    for (const send of [() => prog.api('/api/app'), () => prog.upload('/api/import/upload', {}, [])]) {
      await assert.rejects(send, (e) => {
        assert.match(e.message, /ECONNREFUSED/);
        assert.match(e.message, /the program had ended \(SIGKILL\)/);
        return true;
      });
    }
  } finally {
    await prog.stop();
  }
});
