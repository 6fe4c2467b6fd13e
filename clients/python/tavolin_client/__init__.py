"""A thin client of Tavolin's control API (docs/control-api.yaml) for test
suites: put routes, read and set state, reset, and verify what the mock
received. Standard library only."""

from __future__ import annotations

import json
import os
import secrets
import subprocess
import threading
import urllib.error
import urllib.parse
import urllib.request
from collections import deque
from typing import Any, Deque, Dict, Iterable, List, Mapping, Optional, Sequence, Union

__all__ = ["Tavolin", "TavolinError", "Running", "start"]

Route = Dict[str, Any]
Entry = Dict[str, Any]
Filter = Mapping[str, Any]


class TavolinError(Exception):
    """An answer of the control API other than 2xx; `body` is its JSON."""

    def __init__(self, status: int, body: Dict[str, Any]) -> None:
        super().__init__(f"tavolin: {status}: {body.get('error', body)}")
        self.status = status
        self.body = body


def _pairs(value: Any, sep: str) -> List[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return [value]
    if isinstance(value, Mapping):
        return [k if v is True else f"{k}{sep}{v}" for k, v in value.items()]
    return list(value)


def _params(filter: Optional[Filter]) -> List[tuple]:
    """The query parameters of a journal filter:
    method, host, path (the routes' syntax), header ("X-Trace", "X-Trace:abc"
    or {"X-Trace": "abc"}), query ("page", "page=2" or {"page": 2}), body
    (substrings), json ({"/order/id": 7}; None: the member exists), route,
    source, status (201 or "4xx"), since, until, after_id, limit."""
    f = dict(filter or {})
    out: List[tuple] = []
    for name, key in (("method", "method"), ("host", "host"), ("path", "path"), ("route", "route"),
                      ("source", "source"), ("status", "status"), ("since", "since"), ("until", "until"),
                      ("afterId", "after_id"), ("limit", "limit")):
        if f.get(key) is not None:
            out.append((name, str(f[key])))
    out += [("header", h) for h in _pairs(f.get("header"), ":")]
    out += [("query", q) for q in _pairs(f.get("query"), "=")]
    body = f.get("body")
    out += [("body", b) for b in ([body] if isinstance(body, str) else (body or []))]
    for pointer, value in (f.get("json") or {}).items():
        out.append(("json", pointer if value is None else f"{pointer}={json.dumps(value)}"))
    return out


class _Scope:
    """A key/value scope: a route's ctx.kv, or ctx.shared."""

    def __init__(self, client: "Tavolin", base: str) -> None:
        self._c = client
        self._base = base

    def _key(self, key: str) -> str:
        return f"{self._base}/{urllib.parse.quote(key, safe='')}"

    def all(self) -> Dict[str, Any]:
        return self._c._call("GET", self._base)

    def get(self, key: str) -> Any:
        return self._c._call("GET", self._key(key))["value"]

    def set(self, key: str, value: Any) -> Any:
        return self._c._call("PUT", self._key(key), value)["value"]

    def delete(self, key: str) -> None:
        self._c._call("DELETE", self._key(key))

    def clear(self) -> None:
        self._c._call("DELETE", self._base)


class _Routes:
    def __init__(self, client: "Tavolin") -> None:
        self._c = client

    def list(self) -> List[Route]:
        return self._c._call("GET", "v1/routes")["routes"]

    def get(self, id: int) -> Route:
        return self._c._call("GET", f"v1/routes/{id}")

    def create(self, route: Route) -> Route:
        return self._c._call("POST", "v1/routes", route)

    def put(self, route: Route) -> Route:
        """Updates the route route["id"], or creates it when it has none."""
        if route.get("id"):
            return self._c._call("PUT", f"v1/routes/{route['id']}", route)
        return self.create(route)

    def replace(self, routes: Sequence[Route]) -> List[Route]:
        """All routes at once: the new set serves, or nothing changes."""
        return self._c._call("PUT", "v1/routes", list(routes))["routes"]

    def delete(self, id: int) -> None:
        self._c._call("DELETE", f"v1/routes/{id}")

    def find(self, name: str) -> Optional[Route]:
        return next((r for r in self.list() if r["name"] == name), None)


class _State:
    def __init__(self, client: "Tavolin") -> None:
        self._c = client
        self.shared = _Scope(client, "v1/state/shared")

    def route(self, id: int) -> _Scope:
        return _Scope(self._c, f"v1/state/routes/{id}")

    def all(self) -> Dict[str, Any]:
        return self._c._call("GET", "v1/state")

    def clear(self) -> None:
        self._c._call("DELETE", "v1/state")


class _Requests:
    def __init__(self, client: "Tavolin") -> None:
        self._c = client

    def _get(self, params: List[tuple]) -> Dict[str, Any]:
        return self._c._call("GET", "v1/requests?" + urllib.parse.urlencode(params, quote_via=urllib.parse.quote))

    def find(self, filter: Optional[Filter] = None) -> List[Entry]:
        return self._get(_params(filter))["requests"]

    def count(self, filter: Optional[Filter] = None) -> int:
        return self._get(_params(filter) + [("countOnly", "true")])["count"]

    def wait_for(self, filter: Optional[Filter] = None, count: int = 1, timeout_ms: int = 5000) -> List[Entry]:
        """Returns once `count` requests match; TavolinError 408 after `timeout_ms`."""
        return self._get(_params(filter) + [("atLeast", str(count)), ("timeoutMs", str(timeout_ms))])["requests"]

    def clear(self) -> None:
        self._c._call("DELETE", "v1/requests")


class Tavolin:
    """A client of one Tavolin's control API at `url`
    ("http://127.0.0.1:PORT/__tavolin/")."""

    def __init__(self, url: str, token: Optional[str] = None, timeout: float = 660.0) -> None:
        self.url = url if url.endswith("/") else url + "/"
        self.token = token
        self.timeout = timeout
        self.routes = _Routes(self)
        self.state = _State(self)
        self.requests = _Requests(self)

    def health(self) -> Dict[str, Any]:
        return self._call("GET", "health")

    def reset(self) -> List[Route]:
        """Routes back to the routes file's (or those at the start); state,
        log and journal emptied."""
        return self._call("POST", "v1/reset")["routes"]

    def _call(self, method: str, path: str, body: Any = None) -> Any:
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.url + path, data=data, method=method)
        if self.token:
            req.add_header("Authorization", f"Bearer {self.token}")
        if data is not None:
            req.add_header("Content-Type", "application/json")
        try:
            with urllib.request.urlopen(req, timeout=self.timeout) as res:
                text = res.read().decode()
        except urllib.error.HTTPError as e:
            text = e.read().decode()
            try:
                parsed = json.loads(text) if text else {}
            except ValueError:
                parsed = {"error": text}
            raise TavolinError(e.code, parsed) from None
        return json.loads(text) if text else {}


class Running:
    """A started Tavolin: its `client`, the mock's base `url`, its newest
    lines of standard output (`output`), and stop()."""

    def __init__(self, process: subprocess.Popen, client: Tavolin, url: str, control_url: str,
                 output: Deque[str]) -> None:
        self.process = process
        self.client = client
        self.url = url
        self.control_url = control_url
        self.output = output

    def stop(self, timeout: float = 10.0) -> int:
        """SIGTERM, then the exit status."""
        if self.process.poll() is None:
            self.process.terminate()
        return self.process.wait(timeout)

    def __enter__(self) -> "Running":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop()


def start(binary: Optional[str] = None, args: Iterable[str] = (), env: Optional[Mapping[str, str]] = None,
          timeout: float = 20.0) -> Running:
    """Starts `tavolin --headless --ephemeral` with a fresh token on free
    loopback ports and waits until it serves. `binary` defaults to
    $TAVOLIN_BINARY, else "tavolin" on the PATH."""
    binary = binary or os.environ.get("TAVOLIN_BINARY") or "tavolin"
    token = secrets.token_hex(16)
    full_env = {**os.environ, "TAVOLIN_BRIDGE_ADDR": "127.0.0.1:0", **(env or {}), "TAVOLIN_CONTROL_TOKEN": token}
    process = subprocess.Popen([binary, "--headless", "--ephemeral", "--http", "127.0.0.1:0", *args],
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               env=full_env, text=True)
    output: Deque[str] = deque(maxlen=1000)
    found: Dict[str, str] = {}
    ready = threading.Event()

    def read() -> None:
        # Read to the end, so that the access log never fills the pipe.
        assert process.stdout is not None
        for line in process.stdout:
            line = line.rstrip("\n")
            output.append(line)
            if line.startswith("control: "):
                found["control"] = line[len("control: "):].strip()
            elif line.startswith("http: listening on "):
                found["http"] = "http://" + line[len("http: listening on "):].strip()
            if "control" in found and "http" in found:
                ready.set()
        ready.set()

    errors: Deque[str] = deque(maxlen=100)

    def read_errors() -> None:
        assert process.stderr is not None
        for line in process.stderr:
            errors.append(line.rstrip("\n"))

    threading.Thread(target=read, daemon=True).start()
    threading.Thread(target=read_errors, daemon=True).start()
    if not ready.wait(timeout) or "control" not in found or "http" not in found:
        process.kill()
        process.wait()
        raise RuntimeError("tavolin did not start: " + "; ".join(errors))
    return Running(process, Tavolin(found["control"], token), found["http"], found["control"], output)
