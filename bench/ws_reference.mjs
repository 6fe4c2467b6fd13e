// The Node.js reference for bench/ws.sh: the `ws` package doing by hand
// what Tavolin's two WebSocket routes do by script.
//   /echo    each message back as it came
//   /script  "<n>: <text>", n the connection's count of messages (Tavolin
//            keeps it in ws.data between callbacks)
//
//   node bench/ws_reference.mjs PORT
import http from 'node:http';
import { WebSocketServer } from 'ws';

const port = Number(process.argv[2]);
const server = http.createServer((req, res) => {
  res.writeHead(426, { 'Content-Type': 'text/plain' });
  res.end('websocket only\n');
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 1 << 20 });
server.on('upgrade', (req, socket, head) => {
  const path = req.url.split('?', 1)[0];
  if (path !== '/echo' && path !== '/script') return socket.destroy();
  wss.handleUpgrade(req, socket, head, (ws) => {
    let n = 0;
    ws.on('message', (data, binary) => {
      if (path === '/echo') return ws.send(data, { binary });
      n++;
      ws.send(`${n}: ${data.toString()}`);
    });
  });
});
server.listen(port, '127.0.0.1', () => console.log(`node: listening on 127.0.0.1:${port}`));
