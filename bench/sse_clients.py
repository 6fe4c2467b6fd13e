"""Opens many event streams at once and reads them, for bench/sse.sh.

    sse_clients.py PORT PATH COUNT HOLD PID

Opens COUNT connections to 127.0.0.1:PORT, asks each for PATH and waits
until every stream has its first event, then prints "ready"; then holds them for HOLD seconds,
reading every event, and prints one line of figures:

    open=S first=S events=N late_p50=MS late_p99=MS rss=KiB

open: seconds until every connection stood; first: until every stream had
its first event; events: events read while held; late: how long after
the one before an event came, beyond the stream's MS= interval (PATH's
ms= parameter); rss: the resident size of the process PID with every
stream open (sampled each second, the highest).
"""
import asyncio
import re
import sys
import time

port, path, count, hold, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
interval = int(re.search(r'ms=(\d+)', path).group(1)) / 1000 if 'ms=' in path else None


def rss_kib():
    with open(f'/proc/{pid}/status') as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    return 0


async def main():
    opened = asyncio.Event()
    first = asyncio.Event()
    stop = asyncio.Event()
    n_open = n_first = events = 0
    lateness = []
    t0 = time.monotonic()
    t_open = t_first = 0.0

    async def stream(i):
        nonlocal n_open, n_first, events, t_open, t_first
        reader, writer = await asyncio.open_connection('127.0.0.1', port, limit=1 << 16)
        writer.write(f'GET {path} HTTP/1.1\r\nHost: localhost\r\nAccept: text/event-stream\r\n\r\n'.encode())
        await writer.drain()
        n_open += 1
        if n_open == count:
            t_open = time.monotonic() - t0
            opened.set()
        head = await reader.readuntil(b'\r\n\r\n')
        if b' 200 ' not in head.split(b'\r\n', 1)[0]:
            raise RuntimeError(head.decode(errors='replace'))
        got_first = False
        last = None
        while not stop.is_set():
            line = await reader.readline()
            if not line:
                break
            if not line.startswith(b'data: '):
                continue
            now = time.monotonic()
            if not got_first:
                got_first = True
                n_first += 1
                if n_first == count:
                    t_first = now - t0
                    first.set()
            elif first.is_set():
                events += 1
                if interval is not None and last is not None:
                    lateness.append(max(0.0, now - last - interval))
            last = now
        writer.close()

    tasks = [asyncio.create_task(stream(i)) for i in range(count)]
    waiter = asyncio.gather(*tasks, return_exceptions=True)
    done = asyncio.create_task(first.wait())
    await asyncio.wait([done, waiter], return_when=asyncio.FIRST_COMPLETED)
    if not first.is_set():
        failed = [r for r in await waiter if isinstance(r, BaseException)]
        raise RuntimeError(f'only {n_first} of {count} streams began' + (f': {failed[0]!r}' if failed else ''))
    print('ready', flush=True)
    peak = rss_kib()
    end = time.monotonic() + hold
    while time.monotonic() < end:
        await asyncio.sleep(min(1.0, max(0.0, end - time.monotonic())))
        peak = max(peak, rss_kib())
    stop.set()
    for t in tasks:
        t.cancel()
    await waiter
    lateness.sort()
    q = lambda p: lateness[min(len(lateness) - 1, int(p * len(lateness)))] * 1000 if lateness else 0.0
    print(f'open={t_open:.2f} first={t_first:.2f} events={events} late_p50={q(0.5):.1f} late_p99={q(0.99):.1f} '
          f'rss={peak}', flush=True)


asyncio.run(main())
