// A Node `ws` client for the HTTPS server tests: node ws_client.js URL PROTO
// offers PROTO ("-" for none), prints "open PROTO", echoes every message,
// prints "close CODE", or "status N" when the upgrade is refused.
const WebSocket = require(process.env.WS_MODULE);
const [url, proto] = process.argv.slice(2);
const opts = { rejectUnauthorized: false };
const ws = proto === '-' ? new WebSocket(url, opts) : new WebSocket(url, [proto], opts);
ws.on('open', () => console.log('open ' + (ws.protocol || '-')));
ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
ws.on('close', (code) => { console.log('close ' + code); process.exit(0); });
ws.on('unexpected-response', (req, res) => { console.log('status ' + res.statusCode); process.exit(0); });
ws.on('error', (e) => { console.log('error ' + e.message); process.exit(0); });
