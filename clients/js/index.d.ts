// Types of the Tavolin control API client (index.js).

/** A route record, as the export document holds it. */
export interface Route {
  id?: number
  name?: string
  /** Host pattern: "" any, "*.example.com", "shop.lan". */
  host?: string
  /** Method list: "" any, "GET, POST". */
  method?: string
  /** Path pattern: "/users/:id", "/files/*path". */
  path?: string
  /** The handler's source for a script route, the body for a static one. */
  script?: string
  /** "" a script route; "json", "xml" or "text" a static one. */
  type?: '' | 'json' | 'xml' | 'text'
  /** A static route's status; 0 stands for 200. */
  status?: number
  /** A static route's response headers, in order (absent: none). */
  headers?: { name: string; value: string }[]
  /** A static route's wait before it answers, 0 to 600000 ms (absent: 0). */
  delayMs?: number
  /** Absent: true (a route put is a route served). */
  enabled?: boolean
  auth?: {
    type: '' | 'basic' | 'bearer' | 'apikey'
    username?: string
    password?: string
    token?: string
    header?: string
    value?: string
  }
  position?: number
  updatedAt?: number
}

/** One recorded exchange (the request log's entry, bodies cut at 64 KiB). */
export interface Entry {
  id: number
  time: number
  source: string
  routeId: number
  routeName: string
  method: string
  scheme: string
  host: string
  url: string
  remoteAddr: string
  reqHeaders: Record<string, string[]> | null
  reqBody: string
  reqBodyBase64: boolean
  status: number
  respHeaders: Record<string, string[]>
  respBody: string
  respBodyBase64: boolean
  durationMs: number
  logs: string[]
  error: string
  truncated: boolean
}

/** What a journal query asks for; every condition must hold. */
export interface Filter {
  /** Method list in the routes' syntax: "POST", "GET,HEAD". */
  method?: string
  /** Host pattern in the routes' syntax. */
  host?: string
  /** Path pattern in the routes' syntax: "/orders/:id", "/files/*". */
  path?: string
  /** "X-Trace" (present), "X-Trace:abc", or {"X-Trace": "abc", "X-Other": true}. */
  header?: string | string[] | Record<string, string | true>
  /** "page" (present), "page=2", or {page: 2, tag: true}. */
  query?: string | string[] | Record<string, string | number | true>
  /** Substrings of the request body. */
  body?: string | string[]
  /** JSON values in the request body by JSON Pointer: {"/order/id": 7}; undefined: the member exists. */
  json?: Record<string, unknown>
  /** A route's id or name. */
  route?: number | string
  source?: string
  /** 201, or a class: "4xx". */
  status?: number | string
  since?: number | Date
  until?: number | Date
  afterId?: number
  limit?: number
}

export interface Health {
  status: 'ok'
  version: string
  listeners: { httpAddr: string; httpsAddr: string; httpError: string; httpsError: string }
}

export interface Scope {
  all (): Promise<Record<string, unknown>>
  get (key: string): Promise<unknown>
  set (key: string, value: unknown): Promise<unknown>
  delete (key: string): Promise<{ deleted: string }>
  clear (): Promise<Record<string, never>>
}

/** An answer of the control API other than 2xx. */
export class TavolinError extends Error {
  status: number
  /** The answer's JSON: {error, ...} (408: count; 507: count, dropped). */
  body: { error: string; count?: number; dropped?: number; problems?: unknown[] }
}

export class Tavolin {
  constructor (options: { url: string; token?: string; fetch?: typeof fetch })
  readonly url: string
  health (): Promise<Health>
  /** Routes back to the routes file's (or those at the start); state, log and journal emptied. */
  reset (): Promise<Route[]>
  routes: {
    list (): Promise<Route[]>
    get (id: number): Promise<Route>
    create (route: Route): Promise<Route>
    /** Updates the route `route.id`, or creates it when it has none. */
    put (route: Route): Promise<Route>
    /** All routes at once: the new set serves, or nothing changes. */
    replace (routes: Route[]): Promise<Route[]>
    delete (id: number): Promise<{ deleted: number }>
    find (name: string): Promise<Route | undefined>
  }
  state: {
    all (): Promise<{ shared: Record<string, unknown>; routes: Record<string, Record<string, unknown>> }>
    clear (): Promise<Record<string, never>>
    /** Every script's ctx.shared. */
    shared: Scope
    /** The route's ctx.kv. */
    route (id: number): Scope
  }
  requests: {
    find (filter?: Filter): Promise<Entry[]>
    count (filter?: Filter): Promise<number>
    /** Resolves once `count` (1) requests match; TavolinError 408 after `timeoutMs` (5000). */
    waitFor (filter: Filter, options?: { count?: number; timeoutMs?: number }): Promise<Entry[]>
    clear (): Promise<Record<string, never>>
  }
}

export interface Running {
  client: Tavolin
  /** The mock's base URL: "http://127.0.0.1:PORT". */
  url: string
  /** The control API's base URL. */
  controlURL: string
  /** Tavolin's newest lines of standard output (its access log). */
  output: string[]
  /** SIGTERM, then the exit status. */
  stop (): Promise<number | string>
}

/** Starts `tavolin --headless --ephemeral` with a fresh token on free loopback ports. */
export function start (options?: {
  /** Default: $TAVOLIN_BINARY, else "tavolin" on the PATH. */
  binary?: string
  args?: string[]
  env?: Record<string, string>
  timeoutMs?: number
}): Promise<Running>
