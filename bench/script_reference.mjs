// The Node.js reference for bench/script.sh: node's own `http` doing the
// work of Tavolin's two script routes, by hand.
//   GET /json/:name   -> {"hello":name}
//   GET /hello/:name  -> {"hello":name,"visits":n}, n an in-memory counter
//                        (Tavolin keeps its counter in SQLite via ctx.kv)
//
//   node bench/script_reference.mjs PORT
import http from 'node:http';

const port = Number(process.argv[2]);
let visits = 0;

const send = (res, status, value) => {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
};

const server = http.createServer((req, res) => {
  const path = req.url.split('?', 1)[0];
  const parts = path.split('/');
  if (parts.length === 3 && parts[2] !== '') {
    const name = decodeURIComponent(parts[2]);
    if (parts[1] === 'json') return send(res, 200, { hello: name });
    if (parts[1] === 'hello') return send(res, 200, { hello: name, visits: ++visits });
  }
  send(res, 404, { error: 'no route matches' });
});
server.keepAliveTimeout = 60000;
server.listen(port, '127.0.0.1', () => console.log(`node: listening on 127.0.0.1:${port}`));
