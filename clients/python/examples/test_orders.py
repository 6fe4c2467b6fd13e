"""A worked example: a pytest suite of a small order client, with Tavolin
standing in for the order service it calls.

    TAVOLIN_BINARY=path/to/tavolin python3 -m pytest examples/test_orders.py
"""

import json
import threading
import urllib.error
import urllib.request

import pytest

from tavolin_client import start


class OrderClient:
    """The code under test: places an order, then tells the notification
    service about it a little later, without waiting for it."""

    def __init__(self, base_url):
        self.base_url = base_url

    def place(self, item, quantity):
        req = urllib.request.Request(
            f"{self.base_url}/orders", method="POST",
            data=json.dumps({"item": item, "quantity": quantity}).encode(),
            headers={"Content-Type": "application/json", "X-Client": "orders-example"})
        try:
            with urllib.request.urlopen(req) as res:
                order = json.load(res)
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"order refused: {e.code}") from None
        threading.Timer(0.05, self._notify, args=(order["id"],)).start()
        return order

    def _notify(self, order_id):
        req = urllib.request.Request(f"{self.base_url}/notifications?order={order_id}", method="POST", data=b"")
        urllib.request.urlopen(req).close()


@pytest.fixture(scope="module")
def tavolin():
    running = start()
    yield running
    assert running.stop() == 0


@pytest.fixture(autouse=True)
def fresh(tavolin):
    yield
    tavolin.client.reset()


def test_posts_the_order_and_then_a_notification(tavolin):
    tavolin.client.routes.replace([
        {"name": "Orders", "method": "POST", "path": "/orders", "type": "json", "status": 201, "script": '{"id": 42}'},
        {"name": "Notify", "method": "POST", "path": "/notifications", "type": "text", "status": 202,
         "script": "queued"},
    ])

    order = OrderClient(tavolin.url).place("book", 2)
    assert order["id"] == 42

    # What the service received, exactly once.
    assert tavolin.client.requests.count({"method": "POST", "path": "/orders",
                                          "json": {"/item": "book", "/quantity": 2}}) == 1
    [sent] = tavolin.client.requests.find({"path": "/orders"})
    assert sent["reqHeaders"]["X-Client"] == ["orders-example"]

    # The notification comes later: wait for it instead of sleeping.
    [note] = tavolin.client.requests.wait_for({"path": "/notifications", "query": {"order": 42}}, timeout_ms=5000)
    assert note["status"] == 202


def test_fails_when_the_service_refuses(tavolin):
    tavolin.client.routes.put({
        "name": "Orders", "method": "POST", "path": "/orders",
        "script": "export default (req) => ({ status: 409, json: { error: 'out of stock' } })",
    })
    with pytest.raises(RuntimeError, match="order refused: 409"):
        OrderClient(tavolin.url).place("lamp", 1)
    assert tavolin.client.requests.count({"status": 409}) == 1
    assert tavolin.client.requests.count({"path": "/notifications"}) == 0
