# WebSocket clients for the black-box tests, with Python's websockets
# (Debian's python3-websockets). Usage:
#   ws_client.py SCENARIO BASE_URL [CA_FILE]
# BASE_URL is ws://127.0.0.1:PORT or wss://127.0.0.1:PORT; each scenario
# prints what the client saw, one fact a line, and ends on its own.
import asyncio
import socket
import ssl
import sys
import time

import websockets

scenario, base = sys.argv[1], sys.argv[2]
ctx = ssl.create_default_context(cafile=sys.argv[3]) if len(sys.argv) > 3 else None


def connect(path, **kw):
    return websockets.connect(base + path, ssl=ctx, open_timeout=10, close_timeout=5, compression=None, **kw)


def closed(e):
    return 'closed %s %r' % (e.code, e.reason)


async def echo():
    async with connect('/echo') as ws:
        await ws.send('héllo')
        print('text', await ws.recv())
        await ws.send(b'\x00\x01\xff')
        print('bytes', (await ws.recv()).hex())
        pong = await ws.ping(b'p')
        await asyncio.wait_for(pong, 5)
        print('pong')
    print('closed', ws.close_code)


async def chat():
    async with connect('/chat?user=ana') as ws:
        print(await ws.recv())
        for m in ['one', 'two', 'bye']:
            await ws.send(m)
        try:
            while True:
                print(await ws.recv())
        except websockets.ConnectionClosed as e:
            print(closed(e))


async def push():
    async with connect('/push') as ws:
        start = time.monotonic()
        for _ in range(2):
            m = await ws.recv()
            print(m, '%.3f' % (time.monotonic() - start))


async def limit(path, messages, wait_close=True):
    async with connect(path) as ws:
        try:
            for m in messages:
                await ws.send(m)
            while True:
                print('got', await asyncio.wait_for(ws.recv(), 10))
        except websockets.ConnectionClosed as e:
            print(closed(e))


async def too_big():
    async with connect('/small') as ws:
        await ws.send('x' * 16)
        print('got', await ws.recv())
        await ws.send('x' * 17)
        try:
            print('got', await asyncio.wait_for(ws.recv(), 10))
        except websockets.ConnectionClosed as e:
            print(closed(e))


async def refused(path, **kw):
    try:
        async with connect(path, **kw) as ws:
            print('open', ws.subprotocol)
            await ws.send('x')
            print('got', await asyncio.wait_for(ws.recv(), 5))
    except websockets.InvalidStatusCode as e:
        print('refused', e.status_code)


async def idle():
    async with connect('/echo') as ws:
        start = time.monotonic()
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            print(closed(e), '%.1f' % (time.monotonic() - start))


async def hold():
    async with connect('/echo') as ws:
        print('open', flush=True)
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            print(closed(e), flush=True)


def raw(path, request_lines, frame=None):
    # A handshake written by hand, then optionally one frame as given; what
    # comes back, as the status line and then the frames' first bytes.
    host, port = base.split('//')[1].split(':')
    s = socket.create_connection((host, int(port)), timeout=10)
    if ctx:
        s = ctx.wrap_socket(s, server_hostname='localhost')
    s.sendall(('GET %s HTTP/1.1\r\nHost: localhost\r\n%s\r\n' % (path, ''.join(l + '\r\n' for l in request_lines))).encode())
    data = b''
    while b'\r\n\r\n' not in data:
        chunk = s.recv(65536)
        if not chunk:
            break
        data += chunk
    head, _, rest = data.partition(b'\r\n\r\n')
    print(head.split(b'\r\n')[0].decode())
    for line in head.split(b'\r\n')[1:]:
        name = line.split(b':')[0].lower()
        if name in (b'sec-websocket-version', b'sec-websocket-accept', b'upgrade', b'server'):
            print(line.decode())
    if frame is None:
        print('body', rest[:200].decode(errors='replace').strip())
        return
    s.sendall(frame)
    while True:
        try:
            chunk = s.recv(65536)
        except (ConnectionResetError, ssl.SSLError):
            break
        if not chunk:
            break
        rest += chunk
    if len(rest) >= 4 and rest[0] == 0x88:
        print('close frame', int.from_bytes(rest[2:4], 'big'))
    else:
        print('no close frame', rest[:16].hex())


KEY = 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=='
UPGRADE = ['Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 13']

if scenario == 'echo':
    asyncio.run(echo())
elif scenario == 'chat':
    asyncio.run(chat())
elif scenario == 'push':
    asyncio.run(push())
elif scenario == 'too-big':
    asyncio.run(too_big())
elif scenario == 'too-fast':
    asyncio.run(limit('/rate', ['1', '2', '3', '4', '5']))
elif scenario == 'too-much-queued':
    asyncio.run(limit('/slowly', ['aaaaaa', 'bbbbbb', 'cccccc']))
elif scenario == 'script-error':
    asyncio.run(limit('/boom', ['x']))
elif scenario == 'closes':
    asyncio.run(limit('/closes', ['x']))
elif scenario == 'static':
    asyncio.run(refused('/static'))
elif scenario == 'no-callbacks':
    asyncio.run(refused('/plain'))
elif scenario == 'no-route':
    asyncio.run(refused('/nothing-here'))
elif scenario == 'auth-missing':
    asyncio.run(refused('/secure'))
elif scenario == 'auth-given':
    asyncio.run(refused('/secure', extra_headers={'Authorization': 'Bearer t0ken'}))
elif scenario == 'subprotocol':
    asyncio.run(refused('/echo', subprotocols=['graphql-ws', 'other']))
elif scenario == 'hold':
    asyncio.run(hold())
elif scenario == 'idle':
    asyncio.run(idle())
elif scenario == 'bad-key':
    raw('/echo', UPGRADE + ['Sec-WebSocket-Key: abc'])
elif scenario == 'bad-version':
    raw('/echo', ['Upgrade: websocket', 'Connection: Upgrade', 'Sec-WebSocket-Version: 8', KEY])
elif scenario == 'unmasked-frame':
    # Client frames must be masked (RFC 6455 5.1): a text frame "hi" without.
    raw('/echo', UPGRADE + [KEY], frame=b'\x81\x02hi')
elif scenario == 'bad-opcode':
    # Opcode 3 is reserved; the frame is masked with a zero key.
    raw('/echo', UPGRADE + [KEY], frame=b'\x83\x82\x00\x00\x00\x00hi')
else:
    sys.exit('unknown scenario ' + scenario)
