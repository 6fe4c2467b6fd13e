// The client against the real binary ($TAVOLIN_BINARY): each call and the
// errors it gives.

import { after, before, describe, it } from 'node:test'
import assert from 'node:assert/strict'

import { Tavolin, TavolinError, start } from '../index.js'

describe('Tavolin client', () => {
  let t

  before(async () => { t = await start() })
  after(async () => { assert.equal(await t.stop(), 0) })

  it('reads the health without a token', async () => {
    const h = await new Tavolin({ url: t.controlURL }).health()
    assert.equal(h.status, 'ok')
    assert.equal(`http://${h.listeners.httpAddr}`, t.url)
  })

  it('refuses a wrong token with a TavolinError', async () => {
    const wrong = new Tavolin({ url: t.controlURL, token: 'wrong' })
    await assert.rejects(wrong.routes.list(), (e) => e instanceof TavolinError && e.status === 401 && e.body.error === 'wrong token')
  })

  it('creates, updates, finds and deletes routes', async () => {
    const made = await t.client.routes.put({ name: 'Ping', path: '/ping', type: 'text', script: 'pong' })
    assert.equal(made.enabled, true)
    assert.equal(await (await fetch(`${t.url}/ping`)).text(), 'pong')
    await t.client.routes.put({ ...made, script: 'pong 2' })
    assert.equal(await (await fetch(`${t.url}/ping`)).text(), 'pong 2')
    assert.equal((await t.client.routes.find('Ping')).id, made.id)
    assert.deepEqual(await t.client.routes.delete(made.id), { deleted: made.id })
    await assert.rejects(t.client.routes.get(made.id), (e) => e.status === 404)
  })

  it('refuses a route the editor refuses, and keeps the routes', async () => {
    const before = await t.client.routes.list()
    await assert.rejects(t.client.routes.replace([{ path: '/a', type: 'json', script: '{' }]),
      (e) => e.status === 422 && e.body.error.startsWith('routes[0] "": invalid JSON: ') && e.body.problems.length === 1)
    assert.deepEqual(await t.client.routes.list(), before)
  })

  it('sets and reads state', async () => {
    const hello = await t.client.routes.find('Hello')
    await t.client.state.route(hello.id).set('visits', 9)
    assert.deepEqual(await (await fetch(`${t.url}/hello/x`)).json(), { hello: 'x', visits: 10 })
    assert.equal(await t.client.state.route(hello.id).get('visits'), 10)
    await t.client.state.shared.set('a/b', { n: [1] })
    assert.deepEqual(await t.client.state.shared.all(), { 'a/b': { n: [1] } })
    await t.client.state.clear()
    assert.deepEqual((await t.client.state.all()).shared, {})
  })

  it('counts, finds and waits, and says when a wait times out', async () => {
    await t.client.requests.clear()
    await fetch(`${t.url}/hello/ana?tag=a%20b`, { headers: { 'X-Trace': 'abc' } })
    assert.equal(await t.client.requests.count({ path: '/hello/:name', header: { 'X-Trace': 'abc' }, query: { tag: 'a b' } }), 1)
    assert.equal(await t.client.requests.count({ header: 'X-Missing' }), 0)
    const [e] = await t.client.requests.find({ status: '2xx' })
    assert.equal(e.url, '/hello/ana?tag=a%20b')
    await assert.rejects(t.client.requests.waitFor({ path: '/never' }, { timeoutMs: 100 }),
      (err) => err.status === 408 && err.body.count === 0)
  })

  it('resets everything', async () => {
    await t.client.routes.put({ name: 'Extra', path: '/extra', type: 'text', script: 'x' })
    const routes = await t.client.reset()
    assert.deepEqual(routes.map((r) => r.name), ['Hello'])
    assert.equal(await t.client.requests.count(), 0)
  })
})
