// A WebSocket server that says what a test tells it to, for the bad-input cases that the cloud
// service never sends: node rogue_server.mjs SOURCE_DIR PLANS_JSON
// Connection k follows plans[k] (the last plan for later connections): the challenge text
// (default: a good one; "challengeT": n sends a "t" of n letters), the text that stands for
// "ready" after the first message arrives ("readyT" likewise), then
// the frames in "then": {"text"}, {"binary"}, {"json"}, {"padTo": n} (a JSON message of exactly
// n bytes) or {"close": [code, reason]}.
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import http from 'node:http';

const [, , sourceDir, plansText] = process.argv;
const require = createRequire(sourceDir + '/cloud/package.json');
const { WebSocketServer } = require('ws');
const plans = JSON.parse(plansText);
let count = 0;

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ server, maxPayload: 4 << 20 });
wss.on('connection', (ws, req) => {
  const plan = plans[Math.min(count++, plans.length - 1)];
  ws.on('error', () => {});
  const hugeT = (n) => JSON.stringify({ t: 'y'.repeat(n) });
  if (plan.readyT) plan.ready = hugeT(plan.readyT);
  ws.send(plan.challengeT ? hugeT(plan.challengeT) : plan.challenge ?? JSON.stringify({ t: 'challenge', nonce: crypto.randomBytes(32).toString('base64') }));
  ws.once('message', () => {
    ws.send(plan.ready ?? '{"t":"ready"}');
    // The request as the server saw it: the User-Agent in "sid", the path in "rid".
    if (plan.echo) ws.send(JSON.stringify({ t: 'echo', sid: req.headers['user-agent'] ?? '', rid: req.url }));
    for (const f of plan.then ?? []) {
      if (f.text !== undefined) ws.send(f.text);
      else if (f.binary !== undefined) ws.send(Buffer.from(f.binary), { binary: true });
      else if (f.json !== undefined) ws.send(JSON.stringify(f.json));
      else if (f.padTo !== undefined) {
        const head = '{"t":"big","pad":"';
        ws.send(head + 'x'.repeat(f.padTo - head.length - 2) + '"}');
      } else if (f.close) ws.close(f.close[0], f.close[1]);
    }
  });
});
server.listen(0, '127.0.0.1', () => console.log(`rogue listening on http://127.0.0.1:${server.address().port}/`));
