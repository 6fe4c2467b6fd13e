// Reading a pasted curl command line into the composer's fields. Pure text
// rules, no DOM, so node:test can import this file directly.
import { base64UTF8 } from "./requests_format.js";

/**
 * The words of a command line as a POSIX shell splits them: blanks separate
 * words; 'single quotes' keep everything; "double quotes" keep everything but
 * \ before $ ` " \ or a line feed; $'...' takes C escapes (\n, \t, \', \xHH,
 * \uHHHH, ...); a backslash outside quotes keeps the next character, and a
 * backslash before a line feed joins the lines.
 *   shellWords(`curl -H 'A: b' "x\\"y"`) -> { words: ["curl", "-H", "A: b", 'x"y'] }
 * An unterminated quote gives { error }.
 */
export function shellWords(text) {
  const words = [];
  let word = null; // null: between words
  let i = 0;
  const n = text.length;
  const add = (s) => {
    word = (word ?? "") + s;
  };
  while (i < n) {
    const c = text[i];
    if (c === " " || c === "\t" || c === "\n" || c === "\r") {
      if (word !== null) words.push(word);
      word = null;
      i++;
    } else if (c === "\\") {
      // A backslash before a line break (CRLF too) joins the lines.
      if (text[i + 1] === "\n") i += 2;
      else if (text[i + 1] === "\r" && text[i + 2] === "\n") i += 3;
      else if (i + 1 < n) {
        add(text[i + 1]);
        i += 2;
      } else {
        add("\\");
        i++;
      }
    } else if (c === "'") {
      const end = text.indexOf("'", i + 1);
      if (end < 0) return { error: "unterminated single quote" };
      add(text.slice(i + 1, end));
      i = end + 1;
    } else if (c === '"') {
      let s = "";
      i++;
      for (;;) {
        if (i >= n) return { error: "unterminated double quote" };
        const d = text[i];
        if (d === '"') break;
        if (d === "\\" && i + 1 < n && '$`"\\\n'.includes(text[i + 1])) {
          if (text[i + 1] !== "\n") s += text[i + 1];
          i += 2;
        } else if (d === "\\" && text[i + 1] === "\r" && text[i + 2] === "\n") {
          i += 3;
        } else {
          s += d;
          i++;
        }
      }
      add(s);
      i++;
    } else if (c === "$" && text[i + 1] === "'") {
      const r = ansiC(text, i + 2);
      if (r.error) return r;
      add(r.text);
      i = r.next;
    } else if (c === "#" && word === null) {
      // A comment runs to the end of the line.
      const end = text.indexOf("\n", i);
      i = end < 0 ? n : end;
    } else {
      add(c);
      i++;
    }
  }
  if (word !== null) words.push(word);
  return { words };
}

const cEscapes = { n: "\n", t: "\t", r: "\r", a: "\x07", b: "\b", e: "\x1b", E: "\x1b", f: "\f", v: "\v" };

// The body of a $'...' word from `i` (after the opening quote) to its close.
function ansiC(text, i) {
  let s = "";
  const n = text.length;
  const hex = (from, max) => {
    let j = from;
    while (j < n && j - from < max && /[0-9a-fA-F]/.test(text[j])) j++;
    return j;
  };
  while (i < n) {
    const c = text[i];
    if (c === "'") return { text: s, next: i + 1 };
    if (c !== "\\" || i + 1 >= n) {
      s += c;
      i++;
      continue;
    }
    const e = text[i + 1];
    if (e in cEscapes) {
      s += cEscapes[e];
      i += 2;
    } else if (e === "x" || e === "u" || e === "U") {
      const end = hex(i + 2, e === "x" ? 2 : e === "u" ? 4 : 8);
      if (end === i + 2) {
        s += "\\" + e;
      } else {
        const cp = parseInt(text.slice(i + 2, end), 16);
        s += e === "x" ? String.fromCharCode(cp) : String.fromCodePoint(Math.min(cp, 0x10ffff));
      }
      i = Math.max(end, i + 2);
    } else if (e >= "0" && e <= "7") {
      let j = i + 1;
      while (j < n && j - (i + 1) < 3 && text[j] >= "0" && text[j] <= "7") j++;
      s += String.fromCharCode(parseInt(text.slice(i + 1, j), 8) & 0xff);
      i = j;
    } else {
      // \\ \' \" \? give the character; any other escape stays as written.
      s += "\\'\"?".includes(e) ? e : "\\" + e;
      i += 2;
    }
  }
  return { error: "unterminated $' quote" };
}

// Options that change nothing the composer sends (output, progress, TLS
// checks, redirects, compression, protocol versions): dropped without a note.
const quietFlags = new Set([
  "-s", "--silent", "-S", "--show-error", "-L", "--location", "-k", "--insecure", "-i", "--include",
  "-v", "--verbose", "--basic", "-#", "--progress-bar", "--compressed", "-f", "--fail", "--fail-with-body", "-N",
  "--no-buffer", "-0", "--http1.0", "--http1.1", "--http2", "--http2-prior-knowledge", "--http3", "-g",
  "--globoff", "-n", "--netrc", "--path-as-is", "--location-trusted", "-O", "--remote-name", "-J",
  "--remote-header-name", "-q", "--disable", "--raw", "--tr-encoding", "-4", "--ipv4", "-6", "--ipv6",
]);
const quietWithValue = new Set([
  "-o", "--output", "-m", "--max-time", "--connect-timeout", "-w", "--write-out", "--retry", "--max-redirs",
  "-D", "--dump-header", "--cacert", "--capath", "-E", "--cert", "--key", "--cert-type", "--key-type",
  "--resolve", "--connect-to", "--limit-rate", "-Y", "--speed-limit", "-y", "--speed-time", "--retry-delay",
  "--retry-max-time", "--trace", "--trace-ascii", "--stderr", "--output-dir", "--interface", "--dns-servers",
  "--unix-socket", "--abstract-unix-socket",
]);
// Other options that take a value, so that the value is not read as the URL.
const otherWithValue = new Set([
  "-c", "--cookie-jar", "-F", "--form", "--form-string", "-x", "--proxy", "-U", "--proxy-user", "-T",
  "--upload-file", "-r", "--range", "-z", "--time-cond", "-C", "--continue-at", "-K", "--config", "-P",
  "--ftp-port", "-Q", "--quote", "-t", "--telnet-option", "--oauth2-bearer", "--aws-sigv4", "--variable",
  "--expand-url", "--url-query", "--request-target", "--proxy-header", "--data-urlencode",
]);
const shortWithValue = new Set("XHduAebcoFmwxUTrzCKPQtDEYy".split(""));

const fileNote = (opt, name) =>
  `${opt} @${name}: the page cannot read local files; paste the content of ${name} into the body instead`;

/**
 * The composer's fields for a curl command line:
 *   parseCurl("curl -u ana:pw -d 'a=1' localhost:8787/x") ->
 *     { method: "POST", url: "localhost:8787/x",
 *       headers: ["Authorization: Basic YW5hOnB3", "Content-Type: application/x-www-form-urlencoded"],
 *       body: "a=1", notes: [] }
 * `method` is what curl would send (GET, or POST with a body, unless -X,
 * -G or -I say otherwise); `notes` say what was left out and why (a file the
 * page cannot read, an option it ignores). A line that is not a curl command
 * or has no URL gives { error }.
 */
export function parseCurl(text) {
  const split = shellWords(String(text));
  if (split.error) return { error: "cannot read the curl command: " + split.error };
  const words = split.words;
  if (!words.length || !/(^|\/)curl(\.exe)?$/.test(words[0])) {
    return { error: "not a curl command line (it must start with curl)" };
  }

  let method = "";
  let url = "";
  const urls = [];
  const headers = [];
  const data = []; // -d and friends, joined with & as curl does
  let json = null;
  let get = false;
  let head = false;
  let user = null;
  let fileData = false; // data from a file the page cannot read: curl would still POST
  const notes = [];
  const noted = new Set();
  const note = (text) => {
    if (!noted.has(text)) notes.push(text);
    noted.add(text);
  };

  // Reads the option at words[i] (its value attached or in the next word);
  // returns the index after it.
  const take = (name, value) => {
    switch (name) {
      case "-X":
      case "--request":
        method = value.toUpperCase();
        break;
      case "-H":
      case "--header":
        if (value.startsWith("@")) {
          note(`${name} @${value.slice(1)}: the page cannot read local files; its headers are left out`);
        } else if (/^[^:]*;\s*$/.test(value)) {
          headers.push(value.replace(/;\s*$/, ":")); // "Name;" sends the header empty
        } else if (value.trim() !== "") {
          headers.push(value);
        }
        break;
      case "-d":
      case "--data":
      case "--data-ascii":
      case "--data-binary":
        if (value.startsWith("@")) {
          note(fileNote(name, value.slice(1)));
          fileData = true;
        } else {
          data.push(value);
        }
        break;
      case "--data-raw":
        data.push(value);
        break;
      case "--data-urlencode": {
        const eq = value.indexOf("=");
        const at = value.indexOf("@");
        if (at >= 0 && (eq < 0 || at < eq)) {
          note(fileNote(name, value.slice(at + 1)));
          fileData = true;
        } else if (eq < 0) data.push(encodeURIComponent(value));
        else data.push((eq > 0 ? value.slice(0, eq) + "=" : "") + encodeURIComponent(value.slice(eq + 1)));
        break;
      }
      case "--json":
        if (value.startsWith("@")) {
          note(fileNote(name, value.slice(1)));
          fileData = true;
        } else {
          json = (json ?? "") + value;
        }
        break;
      case "-u":
      case "--user":
        user = value;
        break;
      case "-A":
      case "--user-agent":
        headers.push("User-Agent: " + value);
        break;
      case "-e":
      case "--referer":
        headers.push("Referer: " + value.replace(/;auto$/, ""));
        break;
      case "-b":
      case "--cookie":
        if (value.includes("=")) headers.push("Cookie: " + value);
        else note(`${name} ${value}: cookies from a file are left out`);
        break;
      case "--url":
        urls.push(value);
        break;
      case "-F":
      case "--form":
      case "--form-string":
        note(`${name}: multipart form fields are not filled in`);
        break;
      default:
        if (!quietWithValue.has(name)) note(`${name} is ignored`);
    }
  };

  const flag = (name) => {
    switch (name) {
      case "-G":
      case "--get":
        get = true;
        break;
      case "-I":
      case "--head":
        head = true;
        break;
      default:
        if (!quietFlags.has(name)) note(`${name} is ignored`);
    }
  };

  const takesValue = (name) =>
    name.length === 2
      ? shortWithValue.has(name[1])
      : ["--request", "--header", "--data", "--data-ascii", "--data-binary", "--data-raw", "--json", "--user",
        "--user-agent", "--referer", "--cookie", "--url"].includes(name) ||
        quietWithValue.has(name) || otherWithValue.has(name);

  let missing = null;
  let i = 1;
  for (; i < words.length; i++) {
    const w = words[i];
    if (w === "--") {
      urls.push(...words.slice(i + 1));
      break;
    }
    if (w.startsWith("--")) {
      const eq = w.indexOf("=");
      const name = eq > 0 ? w.slice(0, eq) : w;
      if (!takesValue(name)) {
        flag(name);
      } else if (eq > 0) {
        take(name, w.slice(eq + 1));
      } else if (i + 1 < words.length) {
        take(name, words[++i]);
      } else {
        missing = name;
      }
    } else if (w.startsWith("-") && w.length > 1) {
      // A cluster of short options: -sSL, -XPOST, -siX POST.
      for (let j = 1; j < w.length; j++) {
        const name = "-" + w[j];
        if (!shortWithValue.has(w[j])) {
          flag(name);
        } else if (j + 1 < w.length) {
          take(name, w.slice(j + 1));
          break;
        } else if (i + 1 < words.length) {
          take(name, words[++i]);
        } else {
          missing = name;
        }
      }
    } else {
      urls.push(w);
    }
  }
  if (missing) note(`${missing} has no value and is ignored`);

  url = urls[0] ?? "";
  if (url === "") return { error: "no URL in the curl command line" };
  if (urls.length > 1) note(`only the first URL is used; ${urls.slice(1).join(", ")} left out`);

  const hasHeader = (name) => headers.some((h) => h.split(":")[0].trim().toLowerCase() === name);
  if (user !== null) {
    if (!user.includes(":")) note(`-u ${user}: no password given (curl would ask for it); sent without one`);
    if (!hasHeader("authorization")) {
      headers.push("Authorization: Basic " + base64UTF8(user.includes(":") ? user : user + ":"));
    }
  }

  let body = data.join("&");
  if (json !== null) {
    body = data.length ? body + "&" + json : json;
    if (!hasHeader("content-type")) headers.push("Content-Type: application/json");
    if (!hasHeader("accept")) headers.push("Accept: application/json");
  }
  const sendsData = data.length > 0 || json !== null || fileData;
  if (get) {
    // -G: the data goes into the query and nothing is sent as the body.
    if (body !== "") {
      const hash = url.indexOf("#");
      const base = hash >= 0 ? url.slice(0, hash) : url;
      url = base + (base.includes("?") ? "&" : "?") + body;
    }
    body = "";
  } else if (data.length > 0 && json === null && !hasHeader("content-type")) {
    headers.push("Content-Type: application/x-www-form-urlencoded");
  }
  if (!method) method = head ? "HEAD" : get ? "GET" : sendsData ? "POST" : "GET";
  return { method, url, headers, body, notes };
}
