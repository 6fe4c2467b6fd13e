// The load client of bench/ws.sh, on the `ws` package.
//
//   node bench/ws_load.mjs rate URL CONNS SECONDS [INFLIGHT]
//     CONNS connections, each keeping INFLIGHT (default 1) text messages
//     on their way; after a warm-up second, counts the replies for SECONDS
//     and prints "messages N seconds S rate R" (replies a second).
//   node bench/ws_load.mjs idle URL CONNS
//     opens CONNS connections (200 at a time), prints "open N", and holds
//     them until its standard input closes.
import WebSocket from 'ws';

const [mode, url, connsText, secondsText, inflightText] = process.argv.slice(2);
const conns = Number(connsText);

function open() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { perMessageDeflate: false });
    ws.once('open', () => resolve(ws));
    ws.once('error', reject);
  });
}

async function openAll(n, batch) {
  const all = [];
  for (let i = 0; i < n; i += batch) {
    const part = await Promise.all(Array.from({ length: Math.min(batch, n - i) }, open));
    all.push(...part);
  }
  return all;
}

if (mode === 'rate') {
  const seconds = Number(secondsText);
  const inflight = Number(inflightText || 1);
  const sockets = await openAll(conns, 200);
  let counting = false;
  let count = 0;
  let closed = 0;
  const payload = 'hello from the load client';
  for (const ws of sockets) {
    ws.on('message', () => {
      if (counting) count++;
      ws.send(payload);
    });
    ws.on('close', (code) => {
      if (++closed === 1) console.error(`a connection closed: ${code}`);
    });
    for (let i = 0; i < inflight; i++) ws.send(payload);
  }
  await new Promise((r) => setTimeout(r, 1000));
  counting = true;
  const t0 = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  counting = false;
  const s = Number(process.hrtime.bigint() - t0) / 1e9;
  console.log(`messages ${count} seconds ${s.toFixed(2)} rate ${Math.round(count / s)}`);
  for (const ws of sockets) ws.terminate();
  process.exit(0);
} else if (mode === 'idle') {
  const sockets = await openAll(conns, 200);
  console.log(`open ${sockets.length}`);
  process.stdin.resume();
  process.stdin.on('end', () => process.exit(0));
} else {
  console.error('usage: ws_load.mjs rate URL CONNS SECONDS [INFLIGHT] | idle URL CONNS');
  process.exit(2);
}
