// Pure text rules of the requests column: no DOM, so node:test can import
// this file directly.

/** Standard base64 of the UTF-8 bytes of `text` (btoa alone only takes Latin-1). */
export function base64UTF8(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

/** The request header line that satisfies a route's auth record; "" when none is needed. */
export function authHeaderLine(auth) {
  if (!auth) return "";
  switch (auth.type) {
    case "basic":
      return "Authorization: Basic " + base64UTF8((auth.username ?? "") + ":" + (auth.password ?? ""));
    case "bearer":
      return "Authorization: Bearer " + (auth.token ?? "");
    case "apikey":
      return auth.header ? auth.header + ": " + (auth.value ?? "") : "";
    default:
      return "";
  }
}

/**
 * The composer's URL and method for a route: one concrete request its
 * patterns accept. `method` is "" when the route takes any method (the
 * composer then keeps its current choice).
 */
export function composerTarget(route) {
  const rawHost = route.host ?? "";
  let host;
  if (rawHost === "" || rawHost === "*") host = "localhost";
  else if (rawHost.startsWith("*.")) host = "test." + rawHost.slice(2);
  else host = rawHost;

  let path = route.path || "/";
  // A draft may hold a path the user has not finished ("users"); without the
  // slash it would run into the host.
  if (!path.startsWith("/")) path = "/" + path;
  path = path.replace(/\/:([^/]*)/g, "/$1").replace(/\/\*[^/]*$/, "/x");

  let method = (route.method ?? "").split(",")[0].trim().toUpperCase();
  if (method === "*") method = "";
  return { url: "http://" + host + path, method };
}

/** A shell word in single quotes; an inner quote becomes '\'' (close, escaped quote, reopen). */
export function shellQuote(text) {
  return "'" + String(text).replace(/'/g, "'\\''") + "'";
}

const curlSkipped = new Set(["content-length", "accept-encoding", "user-agent"]);

/**
 * A curl command line that sends the entry's request again through the local
 * listener (`listenerUrl`: "http://127.0.0.1:8787" or null). The Host header
 * keeps the route match the same when the listener's address differs from
 * the host the request was made to.
 */
export function curlCommand(entry, listenerUrl) {
  const words = ["curl", "-i", "-X", entry.method];
  const base = listenerUrl || `${entry.scheme}://${entry.host}`;
  words.push(shellQuote(base + entry.url));
  let hasHost = false;
  for (const [name, values] of Object.entries(entry.reqHeaders ?? {})) {
    const lower = name.toLowerCase();
    if (lower === "host") hasHost = true;
    if (curlSkipped.has(lower)) continue;
    for (const v of values ?? []) words.push("-H", shellQuote(name + ": " + v));
  }
  if (!hasHost) words.push("-H", shellQuote("Host: " + entry.host));
  if (entry.reqBody && !entry.reqBodyBase64) words.push("--data-binary", shellQuote(entry.reqBody));
  return words.join(" ");
}

/** "s2" .. "s5" for the status colour classes; "" for 1xx and 6xx-9xx (normal text). */
export function statusClass(status) {
  const d = Math.floor(Number(status) / 100);
  return d >= 2 && d <= 5 ? "s" + d : "";
}

/** The first value of a header, its name matched without regard to case. */
export function headerValue(headers, name) {
  const want = name.toLowerCase();
  for (const [k, values] of Object.entries(headers ?? {})) {
    if (k.toLowerCase() === want) return values?.[0] ?? "";
  }
  return null;
}

/** [name, value] pairs, one per value, names in ascending order (values keep their order). */
export function headerRows(headers) {
  const names = Object.keys(headers ?? {}).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  const rows = [];
  for (const n of names) for (const v of headers[n] ?? []) rows.push([n, v]);
  return rows;
}

/**
 * The route type a content type makes, the rule the application's imports
 * and recording follow (store::routeTypeFor): "json" for application/json, text/json and any +json type, "xml"
 * for application/xml, text/xml and any +xml type, "text" for other text/
 * types, "" for the rest. Parameters and case do not count:
 *   "application/problem+json; charset=utf-8" -> "json"
 *   "application/x-ndjson" -> ""
 */
export function routeTypeFor(contentType) {
  const m = String(contentType ?? "").split(";")[0].trim().toLowerCase();
  if (m === "application/json" || m === "text/json" || m.endsWith("+json")) return "json";
  if (m === "application/xml" || m === "text/xml" || m.endsWith("+xml")) return "xml";
  if (m.startsWith("text/")) return "text";
  return "";
}

/**
 * A body as the detail pane shows it: base64 marked as binary, JSON
 * re-indented by two spaces (by its Content-Type or its first character),
 * anything else, including JSON that does not parse, unchanged.
 */
export function bodyDisplay(body, isBase64, headers) {
  if (!body) return "";
  if (isBase64) return "(binary, base64)\n" + body;
  const type = headerValue(headers, "content-type");
  if ((type !== null && routeTypeFor(type) === "json") || /^\s*[[{]/.test(body)) {
    try {
      return JSON.stringify(JSON.parse(body), null, 2);
    } catch {
      return body;
    }
  }
  return body;
}

/** "12.3ms" in the list, "12.34ms" in the detail pane. */
export function durationText(ms, digits) {
  return Number(ms ?? 0).toFixed(digits) + "ms";
}

/** The bytes of a logged body: base64 decoded, text as UTF-8. */
export function bodyBytes(body, isBase64) {
  if (!body) return new Uint8Array(0);
  if (!isBase64) return new TextEncoder().encode(body);
  const bin = atob(body);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const fatalUTF8 = new TextDecoder("utf-8", { fatal: true });

/** "40ms", "40.2ms", "1.5s", "1.23s": a part's time as the stream shows it. */
export function streamTime(ms) {
  const n = Number(ms ?? 0);
  return n >= 1000 ? Number((n / 1000).toFixed(2)) + "s" : Math.round(n * 10) / 10 + "ms";
}

/**
 * A streamed answer's parts as the detail pane lists them: its number, when
 * the script had it due (the delays added up, after the header), when it
 * went out (null: not sent), its size, and its text, cut from the logged
 * body (null when the log's cut left it out; "(binary, N bytes)" for bytes
 * that are not UTF-8). At most `limit` parts.
 */
export function streamParts(entry, limit = Infinity) {
  const st = entry?.stream;
  if (!st) return [];
  const bytes = bodyBytes(entry.respBody, entry.respBodyBase64);
  const rows = [];
  let due = 0;
  for (let i = 0; i < st.parts.length && rows.length < limit; i++) {
    const p = st.parts[i];
    due += p.delayMs;
    let text = null;
    if (p.offset + p.size <= bytes.length) {
      try {
        text = fatalUTF8.decode(bytes.subarray(p.offset, p.offset + p.size));
      } catch {
        text = `(binary, ${p.size} ${p.size === 1 ? "byte" : "bytes"})`;
      }
    }
    rows.push({ n: i + 1, dueMs: due, sentMs: p.sentMs ?? null, size: p.size, text });
  }
  return rows;
}

/**
 * The line over a stream's parts: how many, of which kind, how many went
 * out and how it ended (or that it goes on), and a fault that ends it:
 *   "3 events (SSE) · 2 of 3 sent · streaming…"
 *   "4 chunks · 4 of 4 sent · complete"
 *   "2 chunks · 0 of 2 sent · not sent: no connection · reset after 1"
 */
export function streamSummary(stream) {
  if (!stream) return "";
  const n = stream.parts.length;
  const kind = stream.sse ? (n === 1 ? "event" : "events") + " (SSE)" : n === 1 ? "chunk" : "chunks";
  let text = `${n} ${kind} · ${stream.sent} of ${n} sent · ${stream.end || "streaming…"}`;
  if (stream.fault) text += ` · ${stream.fault} after ${stream.faultAfter}`;
  return text;
}
