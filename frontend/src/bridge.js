// The page's side of the bridge to the application: one `call` for every
// operation, `on` for the events "request" and "upnp", and the clipboard.
// It picks the transport once:
//   window  - inside Tavolin's own window (WebKitGTK): calls go through the
//             script message handler "tavolin"; answers and event batches
//             come back through window.__tavolinBridge.
//   browser - the headless bridge over HTTP: calls are POSTs to api/call
//             under the page's own (token-carrying) path, events arrive as
//             Server-Sent Events from api/events; file dialogs become a file
//             picker and downloads. When the application stops answering,
//             the page hears of it (onConnection), and the bridge asks
//             again until it answers, then opens a new event stream.

const handler = globalThis.webkit?.messageHandlers?.tavolin;

/** "window" or "browser". */
export const mode = handler ? "window" : "browser";

// Operations that read a file the user picks: in a browser the picker opens
// before the call, and the chosen file travels with it.
const openFileOps = {
  ImportRoutes: ".json,application/json,.yaml,.yml,.har",
};

const listeners = new Map(); // event name -> Set of functions

/** Calls fn(arg) for every event `name`; returns a function that stops it. */
export function on(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  startEvents();
  return () => listeners.get(name)?.delete(fn);
}

function deliver(batch) {
  for (const { event, data } of batch) {
    for (const fn of listeners.get(event) ?? []) {
      try {
        fn(data);
      } catch (err) {
        console.error(`listener of ${event}:`, err);
      }
    }
  }
}

// ---- window transport

let nextId = 1;
const pending = new Map(); // id -> {resolve, reject}

if (handler) {
  globalThis.__tavolinBridge = {
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value);
      else p.reject(new Error(value));
    },
    events(batch) {
      deliver(batch);
    },
  };
}

function post(message) {
  handler.postMessage(JSON.stringify(message));
}

function callWindow(op, args) {
  return new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    post({ kind: "call", id, op, args });
  });
}

// ---- browser transport

// The page lives at /TOKEN/ (or /TOKEN/index.html); every request stays
// under that path so that it carries the token.
const base = location.pathname.replace(/[^/]*$/, "");

function pickFile(accept) {
  return new Promise((resolve) => {
    const input = document.createElement("input");
    input.type = "file";
    input.accept = accept;
    input.style.display = "none";
    const done = (file) => {
      input.remove();
      resolve(file);
    };
    input.addEventListener("change", () => done(input.files?.[0] ?? null), { once: true });
    input.addEventListener("cancel", () => done(null), { once: true });
    document.body.append(input);
    input.click();
  });
}

function toBase64(buffer) {
  const bytes = new Uint8Array(buffer);
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(s);
}

function download(name, base64) {
  const bin = atob(base64);
  const bytes = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  const url = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.style.display = "none";
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

async function callBrowser(op, args) {
  const body = { op, args };
  if (op in openFileOps) {
    // The picker must open within the user's gesture, so before any await.
    const file = await pickFile(openFileOps[op]);
    if (file) body.upload = { name: file.name, base64: toBase64(await file.arrayBuffer()) };
  }
  let res;
  try {
    res = await fetch(base + "api/call", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
  } catch (err) {
    throw unreachable(`Tavolin is not reachable: ${err.message}`);
  }
  let answer;
  try {
    answer = await res.json();
  } catch {
    // Not the bridge answering (another program on the port, or a
    // restarted Tavolin with a new token): as good as gone for this page.
    throw unreachable(`bad answer from Tavolin (HTTP ${res.status})`);
  }
  setReachable(true);
  if (!answer.ok) throw new Error(answer.error ?? `HTTP ${res.status}`);
  if (answer.download) download(answer.download.name, answer.download.base64);
  return answer.result;
}

// ---- reachability (browser transport)

let reachable = true;
const connectionListeners = new Set();
const kUnreachable = Symbol("unreachable");

function unreachable(message) {
  const err = new Error(message);
  err[kUnreachable] = true;
  setReachable(false);
  return err;
}

/** Whether a failed call failed because the application did not answer. */
export function isUnreachable(err) {
  return !!err?.[kUnreachable];
}

/** Calls fn(connected) when the application stops answering and when it answers again. */
export function onConnection(fn) {
  connectionListeners.add(fn);
}

function setReachable(up) {
  if (up === reachable) return;
  reachable = up;
  if (up) {
    clearTimeout(probeTimer);
    probeTimer = 0;
    probeDelay = kProbeFirstMs;
    openEventSource();
  } else {
    scheduleProbe();
  }
  for (const fn of connectionListeners) fn(up);
}

// While the application is away, one call every second or so (up to 5 s
// apart) asks whether it is back.
const kProbeFirstMs = 1000;
const kProbeMaxMs = 5000;
let probeTimer = 0;
let probeDelay = kProbeFirstMs;

function scheduleProbe() {
  if (probeTimer) return;
  probeTimer = setTimeout(async () => {
    probeTimer = 0;
    try {
      await callBrowser("GetInfo", []);
    } catch {
      if (reachable) return;
      probeDelay = Math.min(probeDelay * 2, kProbeMaxMs);
      scheduleProbe();
    }
  }, probeDelay);
}

// ---- events

let eventsStarted = false;
let source = null;
let lastCheck = 0;

function startEvents() {
  if (eventsStarted) return;
  eventsStarted = true;
  if (handler) {
    post({ kind: "subscribe" });
    return;
  }
  openEventSource();
}

function openEventSource() {
  if (!eventsStarted || handler) return;
  source?.close();
  source = new EventSource(base + "api/events");
  source.onmessage = (e) => {
    try {
      deliver(JSON.parse(e.data));
    } catch (err) {
      console.error("bad event batch:", err);
    }
  };
  // A stream that breaks may be a restart of the stream or the application
  // gone; one call tells them apart (at most one a second). EventSource
  // retries by itself while it can; one that gave up is opened again once
  // the application answers.
  source.onerror = () => {
    const now = Date.now();
    if (!reachable || now - lastCheck < 1000) return;
    lastCheck = now;
    callBrowser("GetInfo", []).then(
      () => {
        if (source?.readyState === EventSource.CLOSED) openEventSource();
      },
      () => {},
    );
  };
}

// ---- the API

/**
 * Calls the operation `op` with its arguments; resolves with its result,
 * rejects with an Error whose message is the operation's error text.
 */
export function call(op, ...args) {
  return handler ? callWindow(op, args) : callBrowser(op, args);
}

/** Writes `text` to the clipboard (GTK's in the window, else the browser's). */
export async function copyText(text) {
  if (handler) {
    post({ kind: "clipboard", text });
    return;
  }
  if (navigator.clipboard?.writeText) {
    await navigator.clipboard.writeText(text);
    return;
  }
  const area = document.createElement("textarea");
  area.value = text;
  document.body.append(area);
  area.select();
  document.execCommand("copy");
  area.remove();
}

/** Shows the About dialog in the window; nothing in a browser. */
export function about() {
  if (handler) post({ kind: "about" });
}
