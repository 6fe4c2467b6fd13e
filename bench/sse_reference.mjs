// The Node.js reference for bench/sse.sh: node's own `http` writing the
// event stream of Tavolin's route by hand.
//   GET /events?n=N&ms=MS -> "data: hello", then N events "data: tick i",
//                            MS milliseconds apart, then the end
//
//   node bench/sse_reference.mjs PORT
import http from 'node:http';

const port = Number(process.argv[2]);

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://localhost');
  if (url.pathname !== '/events') {
    res.writeHead(404);
    return res.end();
  }
  const n = Number(url.searchParams.get('n') ?? 9);
  const ms = Number(url.searchParams.get('ms') ?? 60000);
  res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
  res.write('data: hello\n\n');
  let i = 0;
  const timer = setInterval(() => {
    res.write(`data: tick ${i}\n\n`);
    if (++i === n) {
      clearInterval(timer);
      res.end();
    }
  }, ms);
  req.on('close', () => clearInterval(timer));
});
server.keepAliveTimeout = 60000;
server.headersTimeout = 0;
server.requestTimeout = 0;
server.listen(port, '127.0.0.1', () => console.log(`node: listening on 127.0.0.1:${port}`));
