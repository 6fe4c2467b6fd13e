#!/usr/bin/env python3
"""Load and fault scenarios against build/tavolin, loopback only.

Run through bench/faults.sh, which raises the file limit and pins this
process to the client cores. Each scenario starts its own Tavolin on a fresh
database (routes seeded with sqlite3, as the black-box tests do), drives it
with asyncio clients, prints its figures and checks them against the bounds
in BOUNDS. Bystander clients run in a child process of their own
(`faults.py probe ...`), so the load generator's event loop does not colour
their latencies.

  faults.py --bin BUILD/tavolin [--server-cpus 6-10] [--only a,b]
"""

import argparse
import asyncio
import json
import os
import re
import signal
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import time

MIB = 1024 * 1024

# The bounds each scenario is held to. They leave room for a loaded shared
# machine: a quiet one does several times better (see the printed figures).
BOUNDS = {
    "keepalive_conns": 10_000,          # connections held open at once
    "keepalive_rss_mib": 256,           # peak RSS while holding them
    "slowloris_conns": 1_000,
    "slowloris_p99_ms": 50,             # bystanders' p99 next to them
    "slowloris_close_s": 4.0,           # past the header limit, all closed within
    "sleepers": 1_000,
    "sleepers_wall_s": 3.0,             # all answered within (each sleeps 2 s), pool grown
    "sleepers_cold_wall_s": 6.0,        # the same while the pool grows a thread per sleeper
    "sleepers_p99_ms": 50,              # the static route's p99 meanwhile
    "runaway_p99_ms": 100,              # bystanders next to runaway scripts
    "runaway_rss_mib": 3 * 1024,        # the engine bounds one heap at 256 MiB
    "kv_min_acked": 1_000,              # acknowledged writes before the kill
    "tls_names": 1_000,                 # distinct server names
    "tls_p99_ms": 100,                  # bystander on a cached name
    "bridge_rss_mib": 512,              # peak RSS with a page attached under a flood
    "bridge_growth_mib": 64,            # RSS growth from the flood's 3rd second to its end
    "bridge_gap_s": 1.0,                # longest pause between batches the page sees
    "bridge_batch_max": 300,            # events per batch (the page's queue bound)
    "hangup_clients": 1_000,            # clients that ask for a delayed or slow 1 MiB answer and hang up
    "hangup_close_s": 5.0,              # their connections all closed within (the delay is 40 s)
    "hangup_rss_mib": 768,              # RSS above idle once they are closed (the log keeps 300 bodies)
    "tls_idle_conns": 4_000,            # idle HTTPS keep-alive connections held
    "tls_idle_kib": 24,                 # RSS a connection while they are held
    "tls_stalled": 2_000,               # handshakes that never send a byte
    "tls_stalled_kib": 24,              # RSS a stalled handshake
    "tls_after_mib": 32,                # RSS above idle once every connection closed
}

HERE = os.path.dirname(os.path.abspath(__file__))

STATIC_BODY = '{"ok":true,"service":"inventory"}'


def fail(msg):
    print("  FAIL: " + msg, flush=True)
    return False


def percentile(samples, p):
    if not samples:
        return 0.0
    s = sorted(samples)
    return s[min(len(s) - 1, int(len(s) * p / 100.0))]


# ---------------------------------------------------------------- HTTP bits

async def read_response(reader, head_only=False):
    """One response: (status, headers text, body bytes)."""
    head = await reader.readuntil(b"\r\n\r\n")
    text = head.decode("latin-1")
    status = int(text[9:12])
    m = re.search(r"\r\ncontent-length:\s*(\d+)", text, re.I)
    n = int(m.group(1)) if m else 0
    body = await reader.readexactly(n) if n and not head_only else b""
    return status, text, body


def request(path, host="127.0.0.1", method="GET", body=b"", close=False):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host}"]
    if body or method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


# ------------------------------------------------------------ the server

class Tavolin:
    """build/tavolin headless on a database of our making, on the server cores."""

    def __init__(self, args, routes, https=False, env=None):
        self.args = args
        self.tmp = tempfile.mkdtemp(prefix="tavolin-faults-")
        self.db = os.path.join(self.tmp, "data", "tavolin.db")
        os.makedirs(os.path.dirname(self.db), mode=0o700)
        self.port = free_port()
        self.https_port = free_port() if https else None
        self.bridge_port = free_port()
        self.extra_env = env or {}
        self.proc = None
        self.out = []
        con = sqlite3.connect(self.db)
        con.execute("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)")
        con.execute("INSERT INTO settings VALUES ('http_addr', ?)", (f"127.0.0.1:{self.port}",))
        con.commit()
        con.close()
        self.start()  # the first run makes the tables and seeds "Hello"
        self.stop()
        con = sqlite3.connect(self.db)
        for i, (name, path, typ, script) in enumerate(routes):
            con.execute("INSERT INTO routes (name, path, script, type, enabled, position) VALUES (?, ?, ?, ?, 1, ?)",
                        (name, path, script, typ, 10 + i))
        if https:
            con.execute("INSERT INTO settings VALUES ('https_addr', ?)", (f"127.0.0.1:{self.https_port}",))
        con.commit()
        con.close()
        self.start()
        if https:
            self.wait_line("https: ")
            if not any(l.startswith(f"https: listening on 127.0.0.1:{self.https_port}") for l in self.out):
                raise RuntimeError("HTTPS listener did not start: " + "\n".join(self.out))

    def start(self):
        env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                                                                 "DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=self.tmp, TAVOLIN_DB=self.db, TAVOLIN_BRIDGE_ADDR=f"127.0.0.1:{self.bridge_port}")
        env.update(self.extra_env)
        self.out, self.partial = [], ""
        self.proc = subprocess.Popen(["taskset", "-c", self.args.server_cpus, self.args.bin, "--headless",
                                      "--log", "off"],
                                     stdout=subprocess.PIPE, stderr=open(os.path.join(self.tmp, "stderr"), "w"),
                                     env=env)
        self.wait_line("page: ")

    def wait_line(self, prefix, timeout=15):
        end = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        os.set_blocking(fd, False)
        while time.monotonic() < end:
            for l in self.out:
                if l.startswith(prefix):
                    return l
            try:
                chunk = os.read(fd, 65536)
            except BlockingIOError:
                chunk = None
            if chunk:
                self.partial += chunk.decode(errors="replace")
                *lines, self.partial = self.partial.split("\n")
                self.out.extend(lines)
            elif chunk == b"" or self.proc.poll() is not None:
                break
            else:
                time.sleep(0.02)
        raise RuntimeError(f"no line {prefix!r} from tavolin: " + "\n".join(self.out))

    def page_url(self):
        return self.wait_line("page: ").split(" ", 1)[1]

    def alive(self):
        return self.proc.poll() is None

    def status(self, field):
        """A /proc/PID/status figure in KiB (VmRSS, VmHWM)."""
        try:
            with open(f"/proc/{self.proc.pid}/status") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def rss_mib(self):
        return self.status("VmRSS") / 1024

    def peak_mib(self):
        return self.status("VmHWM") / 1024

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def cleanup(self):
        self.stop()
        subprocess.run(["rm", "-rf", self.tmp])


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


# ------------------------------------------------------------ bystanders

class Probe:
    """`faults.py probe` in a child process: a few keep-alive clients that
    send a request, wait `pause` ms and send the next, for `seconds`."""

    def __init__(self, port, path, seconds, conns=4, pause_ms=5, tls_ca=None, sni=None):
        cmd = [sys.executable, os.path.abspath(__file__), "probe", "--port", str(port), "--path", path,
               "--seconds", str(seconds), "--conns", str(conns), "--pause-ms", str(pause_ms)]
        if tls_ca:
            cmd += ["--ca", tls_ca, "--sni", sni]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True)

    def result(self):
        out, _ = self.proc.communicate(timeout=120)
        return json.loads(out)


async def probe_main(a):
    ctx = None
    if a.ca:
        ctx = ssl.create_default_context(cafile=a.ca)
    lat, errors = [], []
    end = time.monotonic() + a.seconds

    async def one():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", a.port, ssl=ctx, server_hostname=a.sni if ctx else None)
        except Exception as e:  # a refused connection is the figure we report
            errors.append("connect: " + repr(e))
            return
        host = a.sni or "127.0.0.1"
        while time.monotonic() < end:
            t0 = time.perf_counter()
            try:
                w.write(request(a.path, host=host))
                status, _, _ = await asyncio.wait_for(read_response(r), 10)
            except Exception as e:  # counted, then the connection is made anew
                errors.append(repr(e))
                w.close()
                try:
                    r, w = await asyncio.open_connection("127.0.0.1", a.port, ssl=ctx,
                                                         server_hostname=a.sni if ctx else None)
                except Exception as e2:  # counted too
                    errors.append("reconnect: " + repr(e2))
                    return
                continue
            lat.append((time.perf_counter() - t0) * 1000)
            if status != 200:
                errors.append(f"status {status}")
            await asyncio.sleep(a.pause_ms / 1000)
        w.close()

    await asyncio.gather(*(one() for _ in range(a.conns)))
    print(json.dumps({"n": len(lat), "errors": len(errors), "first_errors": errors[:3],
                      "p50": percentile(lat, 50), "p99": percentile(lat, 99), "max": max(lat, default=0)}))


def show_probe(name, p):
    print(f"  {name}: {p['n']} requests, p50 {p['p50']:.2f} ms, p99 {p['p99']:.2f} ms, max {p['max']:.1f} ms, "
          f"errors {p['errors']}" + (f" {p['first_errors']}" if p["errors"] else ""), flush=True)


async def open_held(n, at_once, connect, host="127.0.0.1", body=None):
    """Opens n keep-alive connections with connect(), at most at_once at a time, each after
    one answered GET /static (and its body, when given); returns the (reader, writer) pairs
    held open and the errors met."""
    conns, errors = [], []
    sem = asyncio.Semaphore(at_once)

    async def open_one():
        async with sem:
            try:
                r, w = await asyncio.wait_for(connect(), 30)
                w.write(request("/static", host=host))
                status, _, got = await asyncio.wait_for(read_response(r), 30)
                if status != 200 or (body is not None and got.decode() != body):
                    errors.append(f"status {status}")
                conns.append((r, w))
            except Exception as e:  # counted
                errors.append(repr(e))

    await asyncio.gather(*(open_one() for _ in range(n)))
    return conns, errors


# ------------------------------------------------------------ scenarios

STATIC = ("Static", "/static", "json", STATIC_BODY)


async def scenario_keepalive(args):
    n = BOUNDS["keepalive_conns"]
    tv = Tavolin(args, [STATIC])
    try:
        idle = tv.rss_mib()
        t0 = time.monotonic()
        conns, errors = await open_held(n, 500, lambda: asyncio.open_connection("127.0.0.1", tv.port),
                                        body=STATIC_BODY)
        opened = time.monotonic() - t0
        held_rss = tv.rss_mib()

        # All of them at once, on the connections already open.
        async def again(r, w):
            try:
                w.write(request("/static"))
                status, _, _ = await asyncio.wait_for(read_response(r), 30)
                return status == 200
            except Exception:  # counted as unanswered
                return False

        t1 = time.monotonic()
        answers = await asyncio.gather(*(again(r, w) for r, w in conns))
        burst = time.monotonic() - t1
        answered = sum(answers)
        peak = tv.peak_mib()
        for _, w in conns:
            w.close()
        print(f"  {len(conns)} connections open in {opened:.2f} s ({len(conns) / opened:.0f}/s), "
              f"then {answered} answered at once in {burst:.2f} s ({answered / burst:.0f} req/s); "
              f"errors {len(errors)}{' ' + str(errors[:3]) if errors else ''}", flush=True)
        print(f"  RSS idle {idle:.0f} MiB, holding {held_rss:.0f} MiB, peak {peak:.0f} MiB "
              f"({(held_rss - idle) * 1024 / max(1, len(conns)):.1f} KiB a connection)", flush=True)
        ok = True
        if errors or len(conns) != n:
            ok = fail(f"{n - len(conns)} connections not answered")
        if answered != n:
            ok = fail(f"{n - answered} of {n} held connections not answered again")
        if peak > BOUNDS["keepalive_rss_mib"]:
            ok = fail(f"peak RSS {peak:.0f} MiB > {BOUNDS['keepalive_rss_mib']} MiB")
        return ok
    finally:
        tv.cleanup()


async def scenario_slowloris(args):
    n = BOUNDS["slowloris_conns"]
    limit_ms = 4000
    tv = Tavolin(args, [STATIC], env={"TAVOLIN_READ_TIMEOUT_MS": str(limit_ms)})
    try:
        closed_at = []
        opened = 0
        start = time.monotonic()

        async def loris(i):
            nonlocal opened
            try:
                r, w = await asyncio.open_connection("127.0.0.1", tv.port)
            except Exception:  # not opened: reported as fewer connections
                return
            opened += 1
            try:
                w.write(b"GET /static HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                for k in range(40):  # one header line a quarter second, never the end
                    await asyncio.sleep(0.25)
                    w.write(f"X-Slow-{k}: {i}\r\n".encode())
                    await w.drain()
                    if r.at_eof():
                        break
                await asyncio.wait_for(r.read(), 5)
            except Exception:  # a reset is the server closing us too
                pass
            closed_at.append(time.monotonic() - start)
            w.close()

        await asyncio.sleep(0)
        lorises = [asyncio.create_task(loris(i)) for i in range(n)]
        await asyncio.sleep(1.0)  # all trickling
        probe = Probe(tv.port, "/static", seconds=2.5)
        p = await asyncio.to_thread(probe.result)
        await asyncio.gather(*lorises)
        late = max(closed_at, default=0)
        print(f"  {opened} slow connections trickling headers; bystanders beside them:", flush=True)
        show_probe("static route", p)
        print(f"  slow connections closed by the server: {len(closed_at)}, the last {late:.1f} s after the start "
              f"(header limit {limit_ms / 1000:.0f} s); peak RSS {tv.peak_mib():.0f} MiB", flush=True)
        ok = True
        if opened != n:
            ok = fail(f"only {opened} of {n} slow connections opened")
        if p["errors"] or p["n"] == 0:
            ok = fail(f"bystanders had {p['errors']} errors")
        if p["p99"] > BOUNDS["slowloris_p99_ms"]:
            ok = fail(f"bystander p99 {p['p99']:.1f} ms > {BOUNDS['slowloris_p99_ms']} ms")
        if late > limit_ms / 1000 + BOUNDS["slowloris_close_s"]:
            ok = fail(f"a slow connection stayed open {late:.1f} s")
        return ok
    finally:
        tv.cleanup()


SLEEP_SCRIPT = 'export default async (req, ctx) => { await ctx.sleep(2000); return "slept" }\n'


async def scenario_sleepers(args):
    n = BOUNDS["sleepers"]
    tv = Tavolin(args, [STATIC, ("Sleep", "/sleep", "", SLEEP_SCRIPT)])
    try:
        # The pool grows to meet the first wave; one warm-up request first.
        r, w = await asyncio.open_connection("127.0.0.1", tv.port)
        w.write(request("/sleep"))
        await read_response(r)
        w.close()
        probe = Probe(tv.port, "/static", seconds=9)
        await asyncio.sleep(0.5)

        # One wave: n connections opened first, then every request sent at
        # once; each answer's time is taken from that moment.
        async def wave():
            conns, times, errors = [], [], []
            for _ in range(n // 100):
                conns += await asyncio.gather(*(asyncio.open_connection("127.0.0.1", tv.port) for _ in range(100)))
            t0 = time.monotonic()
            for _, ww in conns:
                ww.write(request("/sleep", close=True))

            async def answer(rr, ww):
                try:
                    status, _, body = await asyncio.wait_for(read_response(rr), 30)
                    times.append(time.monotonic() - t0)
                    if status != 200 or body != b"slept":
                        errors.append(f"{status} {body[:80]!r}")
                except Exception as e:  # counted
                    errors.append(repr(e))
                ww.close()

            await asyncio.gather(*(answer(rr, ww) for rr, ww in conns))
            return times, errors, time.monotonic() - t0

        # The first wave grows the script pool to a thread per sleeper; the
        # second finds the threads made (they retire after 30 s idle).
        cold = await wave()
        warm = await wave()
        p = await asyncio.to_thread(probe.result)
        ok = True
        for name, (times, errors, wall) in (("first wave (pool grows)", cold), ("second wave", warm)):
            print(f"  {name}: {len(times)} of {n} sleepers answered; first after {min(times, default=0):.2f} s, "
                  f"all within {wall:.2f} s; errors {len(errors)}{' ' + str(errors[:3]) if errors else ''}", flush=True)
            if errors or len(times) != n:
                ok = fail(f"{n - len(times) + len(errors)} sleepers failed")
            if min(times, default=0) < 1.95:
                ok = fail("a sleeper answered before its 2 s")
        show_probe("static route meanwhile", p)
        print(f"  peak RSS {tv.peak_mib():.0f} MiB", flush=True)
        if warm[2] > BOUNDS["sleepers_wall_s"]:
            ok = fail(f"the second wave took {warm[2]:.2f} s > {BOUNDS['sleepers_wall_s']} s")
        if cold[2] > BOUNDS["sleepers_cold_wall_s"]:
            ok = fail(f"the first wave took {cold[2]:.2f} s > {BOUNDS['sleepers_cold_wall_s']} s")
        if p["errors"] or p["p99"] > BOUNDS["sleepers_p99_ms"]:
            ok = fail(f"static p99 {p['p99']:.1f} ms (bound {BOUNDS['sleepers_p99_ms']} ms), errors {p['errors']}")
        return ok
    finally:
        tv.cleanup()


ALLOC_SCRIPT = "export default () => { const a = []; for (;;) a.push({n: a.length, s: 'x'.repeat(64)}) }\n"
RECURSE_SCRIPT = "function f(n) { return f(n + 1) + 1 }\nexport default () => f(0)\n"
DEFAULT_SCRIPT = "export default (req, ctx) => ({ status: 200, json: { ok: true, path: req.path } })\n"


async def scenario_runaway(args):
    tv = Tavolin(args, [STATIC, ("Alloc", "/alloc", "", ALLOC_SCRIPT), ("Recurse", "/recurse", "", RECURSE_SCRIPT),
                        ("Default", "/default", "", DEFAULT_SCRIPT)])
    try:
        seconds = 8
        counts = {"alloc": [0, 0], "recurse": [0, 0]}
        bad = []
        end = time.monotonic() + seconds

        async def hammer(kind, want):
            while time.monotonic() < end:
                try:
                    r, w = await asyncio.open_connection("127.0.0.1", tv.port)
                    w.write(request("/" + kind, close=True))
                    status, _, body = await asyncio.wait_for(read_response(r), 30)
                    w.close()
                except Exception as e:  # counted
                    bad.append(f"{kind}: {e!r}")
                    await asyncio.sleep(0.1)
                    continue
                counts[kind][0] += 1
                if status == 500 and want in body.decode(errors="replace"):
                    counts[kind][1] += 1
                else:
                    bad.append(f"{kind}: {status} {body[:100]!r}")

        static = Probe(tv.port, "/static", seconds=seconds)
        script = Probe(tv.port, "/default", seconds=seconds, conns=2, pause_ms=10)
        await asyncio.gather(*([hammer("alloc", "script panic: out of memory") for _ in range(6)] +
                               [hammer("recurse", "InternalError: too much recursion") for _ in range(6)]))
        ps = await asyncio.to_thread(static.result)
        pd = await asyncio.to_thread(script.result)
        alive = tv.alive()
        after = None
        if alive:
            r, w = await asyncio.open_connection("127.0.0.1", tv.port)
            w.write(request("/default", close=True))
            after = await read_response(r)
            w.close()
        peak = tv.peak_mib()
        print(f"  runaway allocations: {counts['alloc'][0]} answered, {counts['alloc'][1]} with "
              f"\"script panic: out of memory\"; runaway recursion: {counts['recurse'][0]} answered, "
              f"{counts['recurse'][1]} with \"too much recursion\"; other {len(bad)}{' ' + str(bad[:3]) if bad else ''}",
              flush=True)
        show_probe("static route", ps)
        show_probe("script route", pd)
        print(f"  process alive: {alive}, script route after: {after[0] if after else '-'}, "
              f"peak RSS {peak:.0f} MiB, now {tv.rss_mib():.0f} MiB", flush=True)
        ok = True
        if not alive:
            ok = fail("the process died: " + open(os.path.join(tv.tmp, "stderr")).read()[-500:])
        if bad or counts["alloc"][1] == 0 or counts["recurse"][1] == 0:
            ok = fail("a runaway script was not answered its error")
        if not after or after[0] != 200:
            ok = fail("a script route fails after the runaways")
        for name, p in (("static", ps), ("script", pd)):
            bound = BOUNDS["runaway_p99_ms"] * (1 if name == "static" else 5)
            if p["errors"] or p["n"] == 0 or p["p99"] > bound:
                ok = fail(f"{name} bystanders: p99 {p['p99']:.1f} ms (bound {bound} ms), errors {p['errors']}")
        if peak > BOUNDS["runaway_rss_mib"]:
            ok = fail(f"peak RSS {peak:.0f} MiB > {BOUNDS['runaway_rss_mib']} MiB")
        return ok
    finally:
        tv.cleanup()


KV_SCRIPT = 'export default (req, ctx) => { ctx.kv.set(req.params.k, req.query.v); return "ok " + req.params.k }\n'


async def scenario_kill(args):
    tv = Tavolin(args, [("KV", "/kv/:k", "", KV_SCRIPT)])
    try:
        con = sqlite3.connect(tv.db)
        route_id = con.execute("SELECT id FROM routes WHERE path = '/kv/:k'").fetchone()[0]
        con.close()
        acked = {}
        sent = 0
        errors = 0
        stop = False

        async def writer(c):
            nonlocal sent, errors
            try:
                r, w = await asyncio.open_connection("127.0.0.1", tv.port)
            except Exception:  # the kill came first
                return
            i = 0
            while not stop:
                key, value = f"c{c}-{i}", f"v{c}.{i}"
                i += 1
                try:
                    w.write(request(f"/kv/{key}?v={value}"))
                    sent += 1
                    status, _, body = await asyncio.wait_for(read_response(r), 10)
                except Exception:  # the kill: an unanswered write proves nothing either way
                    errors += 1
                    return
                if status == 200 and body == f"ok {key}".encode():
                    acked[key] = value
                else:
                    errors += 1

        tasks = [asyncio.create_task(writer(c)) for c in range(64)]
        await asyncio.sleep(3)
        t = time.monotonic()
        os.kill(tv.proc.pid, signal.SIGKILL)
        tv.proc.wait()
        stop = True
        await asyncio.gather(*tasks)
        killed = time.monotonic() - t
        con = sqlite3.connect(tv.db)
        integrity = con.execute("PRAGMA integrity_check").fetchone()[0]
        rows = dict(con.execute("SELECT key, value FROM kv WHERE scope = ?", (f"route:{route_id}",)).fetchall())
        con.close()
        missing = [k for k, v in acked.items() if rows.get(k) != json.dumps(v)]
        print(f"  {sent} writes sent by 64 clients, {len(acked)} acknowledged before SIGKILL "
              f"(the kill took {killed * 1000:.0f} ms); rows in the database {len(rows)}; "
              f"integrity_check: {integrity}; acknowledged but missing or wrong: {len(missing)}", flush=True)
        ok = True
        if integrity != "ok":
            ok = fail("integrity_check: " + integrity)
        if missing:
            ok = fail(f"acknowledged writes lost: {missing[:5]}")
        if len(acked) < BOUNDS["kv_min_acked"]:
            ok = fail(f"only {len(acked)} writes acknowledged before the kill")
        return ok
    finally:
        tv.cleanup()


async def scenario_tls(args):
    n = BOUNDS["tls_names"]
    tv = Tavolin(args, [STATIC], https=True)
    try:
        con = sqlite3.connect(tv.db)
        ca_pem = con.execute("SELECT value FROM settings WHERE key = 'ca_cert'").fetchone()[0]
        con.close()
        ca = os.path.join(tv.tmp, "ca.pem")
        with open(ca, "w") as f:
            f.write(ca_pem)
        ctx = ssl.create_default_context(cafile=ca)  # verifies the chain and the name
        # The bystander's name is issued before the storm.
        r, w = await asyncio.open_connection("127.0.0.1", tv.https_port, ssl=ctx, server_hostname="cached.faults.test")
        w.write(request("/static", host="cached.faults.test", close=True))
        await read_response(r)
        w.close()
        probe = Probe(tv.https_port, "/static", seconds=6, tls_ca=ca, sni="cached.faults.test")
        await asyncio.sleep(0.5)
        sem = asyncio.Semaphore(64)
        ok_names, errors, hs = [], [], []
        run = os.getpid()

        async def handshake(i):
            name = f"name{i}-{run}.faults.test"
            async with sem:
                t0 = time.perf_counter()
                try:
                    r, w = await asyncio.wait_for(
                        asyncio.open_connection("127.0.0.1", tv.https_port, ssl=ctx, server_hostname=name), 30)
                    hs.append((time.perf_counter() - t0) * 1000)
                    cert = w.get_extra_info("peercert")
                    sans = [v for k, v in cert.get("subjectAltName", ()) if k == "DNS"]
                    w.write(request("/static", host=name, close=True))
                    status, _, _ = await asyncio.wait_for(read_response(r), 30)
                    w.close()
                    if status == 200 and sans == [name]:
                        ok_names.append(name)
                    else:
                        errors.append(f"{name}: {status} {sans}")
                except Exception as e:  # a failed or unverified handshake is what we count
                    errors.append(f"{name}: {e!r}")

        t0 = time.monotonic()
        await asyncio.gather(*(handshake(i) for i in range(n)))
        storm = time.monotonic() - t0
        p = await asyncio.to_thread(probe.result)
        print(f"  {len(ok_names)} of {n} new names: handshake verified against the exported CA, leaf for the name, "
              f"answered; storm {storm:.2f} s ({n / storm:.0f} handshakes/s, 64 at a time, "
              f"handshake p50 {percentile(hs, 50):.1f} ms, p99 {percentile(hs, 99):.1f} ms); "
              f"errors {len(errors)}{' ' + str(errors[:3]) if errors else ''}", flush=True)
        show_probe("bystander on a cached name (keep-alive)", p)
        print(f"  peak RSS {tv.peak_mib():.0f} MiB", flush=True)
        ok = True
        if len(ok_names) != n:
            ok = fail(f"{n - len(ok_names)} handshakes failed")
        if p["errors"] or p["n"] == 0 or p["p99"] > BOUNDS["tls_p99_ms"]:
            ok = fail(f"bystander p99 {p['p99']:.1f} ms (bound {BOUNDS['tls_p99_ms']} ms), errors {p['errors']}")
        return ok
    finally:
        tv.cleanup()


async def scenario_bridge(args):
    # A script route that logs a line, and a POST body in every request, so
    # that each event carries something.
    log_script = 'export default (req, ctx) => { ctx.log("got", req.body.length); return "ok" }\n'
    tv = Tavolin(args, [STATIC, ("Log", "/log", "", log_script)])
    try:
        url = tv.page_url()
        m = re.match(r"http://127\.0\.0\.1:(\d+)/([0-9a-f]+)/", url)
        port, token = int(m.group(1)), m.group(2)

        async def attach():
            # A batch is one line: up to 300 entries with their bodies.
            r, w = await asyncio.open_connection("127.0.0.1", port, limit=512 * MIB)
            w.write(f"GET /{token}/api/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
            status, _, _ = await read_response(r, head_only=True)
            if status != 200:
                raise RuntimeError(f"events: {status}")
            return r, w

        # One page that reads, and one that never reads (a stalled tab).
        reader, rw = await attach()
        _, stalled = await attach()
        seconds = 10
        batches, events, gaps, sizes = 0, 0, [], []
        flood_stop = time.monotonic() + seconds
        sent = 0
        errs = 0

        async def read_events():
            nonlocal batches, events
            last = None
            while time.monotonic() < flood_stop + 0.5:
                try:
                    line = await asyncio.wait_for(reader.readline(), 2)
                except asyncio.TimeoutError:
                    continue
                if not line.startswith(b"data: "):
                    continue
                now = time.monotonic()
                if last is not None and now < flood_stop:
                    gaps.append(now - last)
                last = now
                batch = json.loads(line[6:])
                batches += 1
                events += len(batch)
                sizes.append(len(batch))

        body = b"x" * 16384

        async def flood(path):
            nonlocal sent, errs
            r, w = await asyncio.open_connection("127.0.0.1", tv.port)
            while time.monotonic() < flood_stop:
                w.write(request(path, method="POST", body=body))
                try:
                    status, _, _ = await asyncio.wait_for(read_response(r), 10)
                except Exception:  # counted
                    errs += 1
                    return
                sent += 1
                errs += status != 200

        rss = []

        async def sample():
            while time.monotonic() < flood_stop:
                rss.append((time.monotonic(), tv.rss_mib()))
                await asyncio.sleep(0.5)

        t0 = time.monotonic()
        await asyncio.gather(read_events(), sample(), *[flood("/static") for _ in range(24)],
                             *[flood("/log") for _ in range(8)])
        took = time.monotonic() - t0
        after3 = [v for t, v in rss if t - t0 >= 3]
        growth = (max(after3) - after3[0]) if after3 else 0
        peak = tv.peak_mib()
        rw.close()
        stalled.close()
        print(f"  flood: {sent} POSTs with 16 KiB bodies in {took:.1f} s ({sent / took:.0f} req/s), errors {errs}",
              flush=True)
        print(f"  reading page: {batches} batches, {events} events ({events / max(1, sent) * 100:.0f} % of the "
              f"requests; the rest dropped oldest first), largest batch {max(sizes, default=0)}, "
              f"longest gap {max(gaps, default=0) * 1000:.0f} ms; a second page never reads", flush=True)
        print(f"  RSS: peak {peak:.0f} MiB, growth after the 3rd second {growth:.0f} MiB", flush=True)
        ok = True
        if errs or sent == 0:
            ok = fail(f"{errs} flood requests failed")
        if batches == 0 or max(gaps, default=99) > BOUNDS["bridge_gap_s"]:
            ok = fail("the reading page stopped receiving")
        if max(sizes, default=0) > BOUNDS["bridge_batch_max"]:
            ok = fail(f"a batch of {max(sizes)} events")
        if peak > BOUNDS["bridge_rss_mib"]:
            ok = fail(f"peak RSS {peak:.0f} MiB > {BOUNDS['bridge_rss_mib']} MiB")
        if growth > BOUNDS["bridge_growth_mib"]:
            ok = fail(f"RSS grew {growth:.0f} MiB during the flood")
        if not tv.alive():
            ok = fail("the process died")
        return ok
    finally:
        tv.cleanup()

def close_wait(port):
    """The server-side sockets on `port` in CLOSE_WAIT (the peer has gone)."""
    n = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "08" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        n += 1
        except OSError:
            pass
    return n


BIG_DELAY_SCRIPT = "export default () => ({ body: 'x'.repeat(1 << 20), fault: { delayMs: 40000 } })\n"
BIG_SLOW_SCRIPT = "export default () => ({ body: 'x'.repeat(1 << 20), fault: { bytesPerSecond: 4000 } })\n"


async def scenario_hangup(args):
    n = BOUNDS["hangup_clients"]
    ok = True
    # Each on a server of its own: the connections of one must not be
    # counted with the other's.
    for path, what in (("/late", "a 40 s delay"), ("/slowbig", "a body at 4,000 bytes/s")):
        tv = Tavolin(args, [STATIC, ("Late", "/late", "", BIG_DELAY_SCRIPT), ("Slow", "/slowbig", "", BIG_SLOW_SCRIPT)])
        try:
            idle = tv.rss_mib()
            sem = asyncio.Semaphore(200)
            sent = 0
            gone_clients = []

            # The client shuts its sending side and keeps the socket, so the
            # server sees the end of the stream but never a reset: only
            # noticing the end frees the answer.
            async def hang_up():
                nonlocal sent
                async with sem:
                    try:
                        r, w = await asyncio.open_connection("127.0.0.1", tv.port)
                        w.write(request(path))
                        await w.drain()
                        w.write_eof()
                        sent += 1
                        gone_clients.append(w)
                    except Exception:  # not sent: reported as fewer clients
                        pass

            t0 = time.monotonic()
            await asyncio.gather(*(hang_up() for _ in range(n)))
            gone = time.monotonic()
            # The answers are made meanwhile; the connections end as each is noticed.
            peak, waiting, first_seen = idle, None, 0
            while time.monotonic() - gone < 10:
                waiting = close_wait(tv.port)
                first_seen = max(first_seen, waiting)
                peak = max(peak, tv.rss_mib())
                if waiting == 0 and time.monotonic() - gone > 1:
                    break
                await asyncio.sleep(0.1)
            closed_in = time.monotonic() - gone
            await asyncio.sleep(2)  # the sweep gives memory back after a burst
            after = tv.rss_mib()
            for w in gone_clients:
                w.close()
            print(f"  {what}: {sent} of {n} clients asked and hung up in {gone - t0:.2f} s; "
                  f"CLOSE_WAIT at most {first_seen}, {waiting} left {closed_in:.1f} s later; "
                  f"RSS idle {idle:.0f} MiB, peak {peak:.0f} MiB, {after:.0f} MiB 2 s after", flush=True)
            if sent != n:
                ok = fail(f"only {sent} of {n} clients sent their request")
            if waiting:
                ok = fail(f"{waiting} connections still in CLOSE_WAIT {closed_in:.1f} s after their clients left")
            if after - idle > BOUNDS["hangup_rss_mib"]:
                ok = fail(f"RSS {after - idle:.0f} MiB above idle after the clients left")
        finally:
            tv.cleanup()
    return ok


async def tls_server(args):
    """A Tavolin with HTTPS on, the localhost leaf issued and the process
    settled; (server, client context)."""
    tv = Tavolin(args, [STATIC], https=True)
    con = sqlite3.connect(tv.db)
    ca_pem = con.execute("SELECT value FROM settings WHERE key = 'ca_cert'").fetchone()[0]
    con.close()
    ca = os.path.join(tv.tmp, "ca.pem")
    with open(ca, "w") as f:
        f.write(ca_pem)
    ctx = ssl.create_default_context(cafile=ca)
    for _ in range(20):
        r, w = await asyncio.open_connection("127.0.0.1", tv.https_port, ssl=ctx, server_hostname="localhost")
        w.write(request("/static", host="localhost", close=True))
        await read_response(r)
        w.close()
    await asyncio.sleep(1)
    return tv, ctx


async def scenario_tls_idle(args):
    n, stalled_n = BOUNDS["tls_idle_conns"], BOUNDS["tls_stalled"]
    ok = True
    # Idle keep-alive connections, each after one request.
    tv, ctx = await tls_server(args)
    try:
        idle = tv.rss_mib()
        t0 = time.monotonic()
        conns, errors = await open_held(
            n, 64, lambda: asyncio.open_connection("127.0.0.1", tv.https_port, ssl=ctx, server_hostname="localhost"),
            host="localhost")
        opened = time.monotonic() - t0
        await asyncio.sleep(1)
        held = tv.rss_mib()
        for _, w in conns:
            w.close()
        await asyncio.sleep(3)  # closed, and a sweep for the trim after the burst
        after = tv.rss_mib()
        per_conn = (held - idle) * 1024 / max(1, len(conns))
        print(f"  {len(conns)} of {n} idle HTTPS connections open in {opened:.2f} s; errors {len(errors)}"
              f"{' ' + str(errors[:3]) if errors else ''}", flush=True)
        print(f"  RSS idle {idle:.0f} MiB, holding {held:.0f} MiB ({per_conn:.1f} KiB a connection), "
              f"{after:.0f} MiB 3 s after they closed", flush=True)
        if errors or len(conns) != n:
            ok = fail(f"{n - len(conns)} connections not opened")
        if per_conn > BOUNDS["tls_idle_kib"]:
            ok = fail(f"{per_conn:.1f} KiB an idle connection > {BOUNDS['tls_idle_kib']} KiB")
        if after - idle > BOUNDS["tls_after_mib"]:
            ok = fail(f"RSS stayed {after - idle:.0f} MiB above idle after the connections closed")
    finally:
        tv.cleanup()

    # Handshakes that never start: TCP connections that send nothing.
    tv, ctx = await tls_server(args)
    try:
        idle = tv.rss_mib()
        stalled = []
        for _ in range(stalled_n // 100):
            stalled += await asyncio.gather(*(asyncio.open_connection("127.0.0.1", tv.https_port)
                                              for _ in range(100)))
        await asyncio.sleep(1)
        held = tv.rss_mib()
        for _, w in stalled:
            w.close()
        await asyncio.sleep(3)
        after = tv.rss_mib()
        per_stalled = (held - idle) * 1024 / max(1, len(stalled))
        print(f"  {len(stalled)} stalled handshakes: RSS idle {idle:.0f} MiB, holding {held:.0f} MiB "
              f"({per_stalled:.1f} KiB each), {after:.0f} MiB 3 s after they closed", flush=True)
        if per_stalled > BOUNDS["tls_stalled_kib"]:
            ok = fail(f"{per_stalled:.1f} KiB a stalled handshake > {BOUNDS['tls_stalled_kib']} KiB")
        if after - idle > BOUNDS["tls_after_mib"]:
            ok = fail(f"RSS stayed {after - idle:.0f} MiB above idle after the stalled handshakes closed")
    finally:
        tv.cleanup()
    return ok

SCENARIOS = [
    ("keepalive", "10,000 concurrent keep-alive connections", scenario_keepalive),
    ("slowloris", "1,000 slowloris connections beside normal clients", scenario_slowloris),
    ("sleepers", "1,000 scripts sleeping 2 s beside a static route", scenario_sleepers),
    ("runaway", "runaway allocation and recursion under load", scenario_runaway),
    ("kill", "SIGKILL during a storm of ctx.kv.set", scenario_kill),
    ("tls", "HTTPS handshake storm for 1,000 new names", scenario_tls),
    ("bridge", "the headless bridge flooded with events, pages attached", scenario_bridge),
    ("hangup", "1,000 clients ask for a delayed or slow 1 MiB answer and hang up", scenario_hangup),
    ("tls_idle", "4,000 idle HTTPS connections, then 2,000 stalled handshakes", scenario_tls_idle),
]


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        p = argparse.ArgumentParser()
        p.add_argument("probe")
        p.add_argument("--port", type=int, required=True)
        p.add_argument("--path", default="/static")
        p.add_argument("--seconds", type=float, default=3)
        p.add_argument("--conns", type=int, default=4)
        p.add_argument("--pause-ms", type=float, default=5)
        p.add_argument("--ca")
        p.add_argument("--sni")
        asyncio.run(probe_main(p.parse_args()))
        return 0
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--server-cpus", default="6-10")
    p.add_argument("--only", default="")
    args = p.parse_args()
    only = [s for s in args.only.split(",") if s]
    failed = []
    for key, title, fn in SCENARIOS:
        if only and key not in only:
            continue
        print(f"== {key}: {title}", flush=True)
        t0 = time.monotonic()
        try:
            ok = asyncio.run(fn(args))
        except Exception as e:  # a scenario that could not run fails, the others still run
            ok = fail(f"{e!r}")
        print(f"  {'ok' if ok else 'FAILED'} ({time.monotonic() - t0:.1f} s)", flush=True)
        if not ok:
            failed.append(key)
    if failed:
        print("failed: " + " ".join(failed))
        return 1
    print("all scenarios within their bounds")
    return 0


if __name__ == "__main__":
    sys.exit(main())
