#!/usr/bin/env node
// An independent WebSocket peer over TLS for the interop tests, on Node's
// ws package; the same modes and outputs as peer.py.
//
// server CERT KEY PORT: serves until killed. Binary messages are echoed;
// text commands: "ping" (sends a ping, then binary "pong-ok" once the pong
// came), "close:CODE:REASON" (closes with that code), "big:N" (sends N bytes).
// client PORT: connects to wss://localhost:PORT/ws, sends binary, expects the
// echo, pings, then closes with 4000 "done"; prints one line per step.
// get PORT: sends a plain GET over TLS and prints the exact answer.
'use strict';
const fs = require('fs');
const https = require('https');
const tls = require('tls');
const WebSocket = require('ws');

function server(cert, key, port) {
  const srv = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)});
  const wss = new WebSocket.WebSocketServer({server: srv, maxPayload: 0});
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => {
      if (isBinary) return ws.send(data, {binary: true});
      const m = data.toString();
      if (m === 'ping') {
        ws.once('pong', () => ws.send(Buffer.from('pong-ok'), {binary: true}));
        ws.ping(Buffer.from('abc'));
      } else if (m.startsWith('close:')) {
        const [, code, ...reason] = m.split(':');
        ws.close(Number(code), reason.join(':'));
      } else if (m.startsWith('big:')) {
        ws.send(Buffer.alloc(Number(m.slice(4)), 'x'), {binary: true});
      }
    });
  });
  srv.listen(Number(port), '127.0.0.1', () => console.log('listening'));
}

function client(port) {
  const ws = new WebSocket(`wss://localhost:${port}/ws`, {rejectUnauthorized: false});
  ws.on('open', () => ws.send(Buffer.from([1, 2, 3])));
  ws.once('message', (data) => {
    console.log('echo', Buffer.from(data).toString('hex'));
    ws.once('pong', () => {
      console.log('pong');
      ws.close(4000, 'done');
    });
    ws.ping(Buffer.from('p'));
  });
  ws.on('close', (code) => {
    console.log('closed', code);
    process.exit(0);
  });
  ws.on('error', (e) => {
    console.log('error', e.message);
    process.exit(1);
  });
}

// Prints the bytes as Python prints a bytes value, so both peers' outputs
// compare alike.
function pyRepr(buf) {
  let s = "b'";
  for (const c of buf) {
    if (c === 0x0d) s += '\\r';
    else if (c === 0x0a) s += '\\n';
    else if (c === 0x5c) s += '\\\\';
    else if (c === 0x27) s += "\\'";
    else if (c >= 0x20 && c < 0x7f) s += String.fromCharCode(c);
    else s += '\\x' + c.toString(16).padStart(2, '0');
  }
  return s + "'";
}

function get(port) {
  const chunks = [];
  const t = tls.connect({host: '127.0.0.1', port: Number(port), servername: 'localhost', rejectUnauthorized: false},
                        () => t.write('GET / HTTP/1.1\r\nHost: localhost\r\n\r\n'));
  t.on('data', (d) => chunks.push(d));
  const done = () => {
    console.log(pyRepr(Buffer.concat(chunks)));
    process.exit(0);
  };
  t.on('end', done);
  t.on('error', done);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'server') server(...args);
else if (mode === 'client') client(...args);
else get(...args);
