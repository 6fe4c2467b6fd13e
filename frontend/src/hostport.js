// Addresses of the form host:port, read one way for the whole page.

/**
 * Splits "host:port"; null when the text is not of that form.
 *   "127.0.0.1:8787" -> { host: "127.0.0.1", port: 8787 }
 *   "[::1]:80"       -> { host: "[::1]", port: 80 }   (brackets kept)
 *   ":8787"          -> { host: "", port: 8787 }
 *   ":::8787"        -> { host: "::", port: 8787 } only with bareIPv6
 *   "h:0"            -> null unless portZero
 * The port is 1 to 5 decimal digits up to 65535.
 */
export function splitHostPort(text, { bareIPv6 = false, portZero = true } = {}) {
  const s = String(text ?? "");
  const colon = s.lastIndexOf(":");
  if (colon < 0) return null;
  const host = s.slice(0, colon);
  const digits = s.slice(colon + 1);
  if (!/^\d{1,5}$/.test(digits)) return null;
  const port = Number(digits);
  if (port > 65535 || (port === 0 && !portZero)) return null;
  if (host.startsWith("[")) {
    if (!/^\[[0-9A-Fa-f:.]*:[0-9A-Fa-f:.]*\]$/.test(host)) return null;
  } else if (host.includes(":")) {
    if (!bareIPv6 || !/^[0-9A-Fa-f:.]+$/.test(host)) return null;
  } else if (/[\s/\[\]]/.test(host)) {
    return null;
  }
  return { host, port };
}

/** A port from 20000 to 60999 inclusive, for a router port nobody chose. */
export function randomPort() {
  return 20000 + Math.floor(Math.random() * 41000);
}
