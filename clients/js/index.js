// A thin client of Tavolin's control API (docs/control-api.yaml) for test
// suites: put routes, read and set state, reset, and verify what the mock
// received. Standard library only: fetch, and child_process for start().

import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { createInterface } from 'node:readline'

/** An answer of the control API other than 2xx; `body` is its JSON. */
export class TavolinError extends Error {
  constructor (status, body) {
    super(`tavolin: ${status}: ${body && body.error ? body.error : JSON.stringify(body)}`)
    this.name = 'TavolinError'
    this.status = status
    this.body = body
  }
}

// The query parameters of a journal filter (see Filter in index.d.ts).
function filterParams (filter = {}) {
  const p = new URLSearchParams()
  const one = (name, v) => { if (v !== undefined && v !== null) p.append(name, String(v)) }
  one('method', filter.method)
  one('host', filter.host)
  one('path', filter.path)
  one('route', filter.route)
  one('source', filter.source)
  one('status', filter.status)
  one('since', filter.since instanceof Date ? filter.since.getTime() : filter.since)
  one('until', filter.until instanceof Date ? filter.until.getTime() : filter.until)
  one('afterId', filter.afterId)
  one('limit', filter.limit)
  const pairs = (v, sep) => {
    if (v === undefined) return []
    if (typeof v === 'string') return [v]
    if (Array.isArray(v)) return v
    return Object.entries(v).map(([k, x]) => (x === true ? k : `${k}${sep}${x}`))
  }
  for (const h of pairs(filter.header, ':')) p.append('header', h)
  for (const q of pairs(filter.query, '=')) p.append('query', q)
  for (const b of [].concat(filter.body ?? [])) p.append('body', b)
  if (filter.json) {
    for (const [pointer, value] of Object.entries(filter.json)) {
      p.append('json', value === undefined ? pointer : `${pointer}=${JSON.stringify(value)}`)
    }
  }
  return p
}

/** A client of one Tavolin's control API. */
export class Tavolin {
  /**
   * @param {object} o
   * @param {string} o.url   the control API's base, "http://127.0.0.1:PORT/__tavolin/"
   * @param {string} [o.token]  the control token
   */
  constructor ({ url, token, fetch: fetchImpl = globalThis.fetch }) {
    this.url = url.endsWith('/') ? url : url + '/'
    this.token = token
    this.fetch = fetchImpl
    const scope = (base) => ({
      all: () => this.#call('GET', base),
      get: async (key) => (await this.#call('GET', `${base}/${encodeURIComponent(key)}`)).value,
      set: async (key, value) => (await this.#call('PUT', `${base}/${encodeURIComponent(key)}`, value)).value,
      delete: (key) => this.#call('DELETE', `${base}/${encodeURIComponent(key)}`),
      clear: () => this.#call('DELETE', base)
    })
    this.routes = {
      list: async () => (await this.#call('GET', 'v1/routes')).routes,
      get: (id) => this.#call('GET', `v1/routes/${id}`),
      create: (route) => this.#call('POST', 'v1/routes', route),
      put: (route) => (route.id ? this.#call('PUT', `v1/routes/${route.id}`, route) : this.#call('POST', 'v1/routes', route)),
      replace: async (routes) => (await this.#call('PUT', 'v1/routes', routes)).routes,
      delete: (id) => this.#call('DELETE', `v1/routes/${id}`),
      find: async (name) => (await this.routes.list()).find((r) => r.name === name)
    }
    this.state = {
      all: () => this.#call('GET', 'v1/state'),
      clear: () => this.#call('DELETE', 'v1/state'),
      shared: scope('v1/state/shared'),
      route: (id) => scope(`v1/state/routes/${id}`)
    }
    this.requests = {
      find: async (filter) => (await this.#call('GET', `v1/requests?${filterParams(filter)}`)).requests,
      count: async (filter) => {
        const p = filterParams(filter)
        p.set('countOnly', 'true')
        return (await this.#call('GET', `v1/requests?${p}`)).count
      },
      waitFor: async (filter, { count = 1, timeoutMs = 5000 } = {}) => {
        const p = filterParams(filter)
        p.set('atLeast', String(count))
        p.set('timeoutMs', String(timeoutMs))
        return (await this.#call('GET', `v1/requests?${p}`)).requests
      },
      clear: () => this.#call('DELETE', 'v1/requests')
    }
  }

  /** GET /__tavolin/health: {status, version, listeners}. */
  health () { return this.#call('GET', 'health') }

  /** Routes from the routes file or as at the start; empty state, log and journal. */
  async reset () { return (await this.#call('POST', 'v1/reset')).routes }

  async #call (method, path, body) {
    const headers = {}
    if (this.token) headers.Authorization = `Bearer ${this.token}`
    if (body !== undefined) headers['Content-Type'] = 'application/json'
    const res = await this.fetch(this.url + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body)
    })
    const text = await res.text()
    let json
    try { json = text ? JSON.parse(text) : {} } catch { json = { error: text } }
    if (!res.ok) throw new TavolinError(res.status, json)
    return json
  }
}

/**
 * Starts `tavolin --headless --ephemeral` with a fresh token on free
 * loopback ports and waits until it serves. `binary` defaults to
 * $TAVOLIN_BINARY, else "tavolin" on the PATH.
 * @returns {Promise<Running>}
 */
export async function start ({ binary = process.env.TAVOLIN_BINARY || 'tavolin', args = [], env = {}, timeoutMs = 20000 } = {}) {
  const token = randomBytes(16).toString('hex')
  const child = spawn(binary, ['--headless', '--ephemeral', '--http', '127.0.0.1:0', ...args], {
    env: { ...process.env, TAVOLIN_BRIDGE_ADDR: '127.0.0.1:0', ...env, TAVOLIN_CONTROL_TOKEN: token },
    stdio: ['ignore', 'pipe', 'pipe']
  })
  const output = []
  let stderr = ''
  child.stderr.on('data', (d) => { stderr += d })
  const lines = createInterface({ input: child.stdout })
  const ready = new Promise((resolve, reject) => {
    let control, http
    const timer = setTimeout(() => reject(new Error(`tavolin did not start in ${timeoutMs} ms: ${stderr}`)), timeoutMs)
    lines.on('line', (line) => {
      // Kept (the newest 1000) for a test to look at; read on, so that the
      // access log never fills the pipe.
      output.push(line)
      if (output.length > 1000) output.shift()
      if (line.startsWith('control: ')) control = line.slice(9).trim()
      if (line.startsWith('http: listening on ')) http = 'http://' + line.slice(19).trim()
      if (control && http) {
        clearTimeout(timer)
        resolve({ control, http })
      }
    })
    child.on('error', (e) => { clearTimeout(timer); reject(e) })
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`tavolin exited with ${code}: ${stderr}`)) })
  })
  let urls
  try {
    urls = await ready
  } catch (e) {
    child.kill('SIGKILL')
    throw e
  }
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)))
  return {
    client: new Tavolin({ url: urls.control, token }),
    url: urls.http,
    controlURL: urls.control,
    output,
    async stop () {
      child.kill('SIGTERM')
      return exited
    }
  }
}
