// A worked example: a test suite of a small order client, with Tavolin
// standing in for the order service it calls.
//
//   TAVOLIN_BINARY=path/to/tavolin node --test examples/orders.test.js

import { after, afterEach, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'

import { start } from '../index.js'

// The code under test: places an order, then tells the notification
// service about it a little later, without waiting for it.
function orderClient (baseURL) {
  return {
    async place (item, quantity) {
      const res = await fetch(`${baseURL}/orders`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Client': 'orders-example' },
        body: JSON.stringify({ item, quantity })
      })
      if (res.status !== 201) throw new Error(`order refused: ${res.status}`)
      const order = await res.json()
      setTimeout(() => {
        fetch(`${baseURL}/notifications?order=${order.id}`, { method: 'POST' }).catch(() => {})
      }, 50)
      return order
    }
  }
}

describe('the order client', () => {
  let tavolin

  before(async () => {
    tavolin = await start()
  })
  after(async () => {
    await tavolin.stop()
  })
  afterEach(async () => {
    await tavolin.client.reset()
  })

  it('posts the order and then a notification', async () => {
    await tavolin.client.routes.replace([
      { name: 'Orders', method: 'POST', path: '/orders', type: 'json', status: 201, script: '{"id": 42}' },
      { name: 'Notify', method: 'POST', path: '/notifications', type: 'text', status: 202, script: 'queued' }
    ])

    const order = await orderClient(tavolin.url).place('book', 2)
    assert.equal(order.id, 42)

    // What the service received, exactly once.
    assert.equal(await tavolin.client.requests.count({ method: 'POST', path: '/orders', json: { '/item': 'book', '/quantity': 2 } }), 1)
    const [sent] = await tavolin.client.requests.find({ path: '/orders' })
    assert.deepEqual(sent.reqHeaders['X-Client'], ['orders-example'])

    // The notification comes later: wait for it instead of sleeping.
    const [note] = await tavolin.client.requests.waitFor({ path: '/notifications', query: { order: 42 } }, { timeoutMs: 5000 })
    assert.equal(note.status, 202)
  })

  it('fails when the service refuses, with a script route', async () => {
    await tavolin.client.routes.put({
      name: 'Orders',
      method: 'POST',
      path: '/orders',
      script: 'export default (req, ctx) => ({ status: 409, json: { error: "out of stock", item: req.json().item } })'
    })
    await assert.rejects(orderClient(tavolin.url).place('lamp', 1), /order refused: 409/)
    assert.equal(await tavolin.client.requests.count({ status: 409 }), 1)
    assert.equal(await tavolin.client.requests.count({ path: '/notifications' }), 0)
  })
})
