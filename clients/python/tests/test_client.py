"""The client against the real binary ($TAVOLIN_BINARY): each call and the
errors it gives. Plain unittest, so that it runs with or without pytest."""

import json
import os
import sys
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))

from tavolin_client import Tavolin, TavolinError, start  # noqa: E402


def fetch(url, headers=None):
    with urllib.request.urlopen(urllib.request.Request(url, headers=headers or {})) as res:
        return res.read().decode()


class ClientTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.t = start()
        cls.c = cls.t.client

    @classmethod
    def tearDownClass(cls):
        assert cls.t.stop() == 0

    def tearDown(self):
        self.c.reset()

    def test_health_needs_no_token(self):
        h = Tavolin(self.t.control_url).health()
        self.assertEqual(h["status"], "ok")
        self.assertEqual("http://" + h["listeners"]["httpAddr"], self.t.url)

    def test_wrong_token(self):
        with self.assertRaises(TavolinError) as e:
            Tavolin(self.t.control_url, "wrong").routes.list()
        self.assertEqual(e.exception.status, 401)
        self.assertEqual(e.exception.body["error"], "wrong token")

    def test_routes(self):
        made = self.c.routes.put({"name": "Ping", "path": "/ping", "type": "text", "script": "pong"})
        self.assertTrue(made["enabled"])
        self.assertEqual(fetch(self.t.url + "/ping"), "pong")
        self.c.routes.put({**made, "script": "pong 2"})
        self.assertEqual(fetch(self.t.url + "/ping"), "pong 2")
        self.assertEqual(self.c.routes.find("Ping")["id"], made["id"])
        self.c.routes.delete(made["id"])
        with self.assertRaises(TavolinError) as e:
            self.c.routes.get(made["id"])
        self.assertEqual(e.exception.status, 404)

    def test_replace_refused_changes_nothing(self):
        before = self.c.routes.list()
        with self.assertRaises(TavolinError) as e:
            self.c.routes.replace([{"path": "/a", "type": "json", "script": "{"}])
        self.assertEqual(e.exception.status, 422)
        self.assertTrue(e.exception.body["error"].startswith('routes[0] "": invalid JSON: '))
        self.assertEqual(self.c.routes.list(), before)

    def test_state(self):
        hello = self.c.routes.find("Hello")
        self.c.state.route(hello["id"]).set("visits", 9)
        self.assertEqual(json.loads(fetch(self.t.url + "/hello/x")), {"hello": "x", "visits": 10})
        self.assertEqual(self.c.state.route(hello["id"]).get("visits"), 10)
        self.c.state.shared.set("a/b", {"n": [1]})
        self.assertEqual(self.c.state.shared.all(), {"a/b": {"n": [1]}})
        self.c.state.shared.delete("a/b")
        self.assertEqual(self.c.state.all()["shared"], {})

    def test_requests(self):
        fetch(self.t.url + "/hello/ana?tag=a%20b", {"X-Trace": "abc"})
        self.assertEqual(self.c.requests.count({"path": "/hello/:name", "header": {"X-Trace": "abc"},
                                                "query": {"tag": "a b"}}), 1)
        self.assertEqual(self.c.requests.count({"header": "X-Missing"}), 0)
        [e] = self.c.requests.find({"status": "2xx"})
        self.assertEqual(e["url"], "/hello/ana?tag=a%20b")
        with self.assertRaises(TavolinError) as err:
            self.c.requests.wait_for({"path": "/never"}, timeout_ms=100)
        self.assertEqual(err.exception.status, 408)
        self.assertEqual(err.exception.body["count"], 0)

    def test_reset(self):
        self.c.routes.put({"name": "Extra", "path": "/extra", "type": "text", "script": "x"})
        self.assertEqual([r["name"] for r in self.c.reset()], ["Hello"])
        self.assertEqual(self.c.requests.count(), 0)


if __name__ == "__main__":
    unittest.main()
