#pragma once

// The scripts Tavolin writes for the user: the default handler of a new
// route, and the "Hello" route seeded into a fresh database. Both begin with
// the same comment header, the user's reference for the script API; every
// character counts.

#include <string_view>

namespace tavolin::app {

#define TAVOLIN_SCRIPT_HEADER                                                         \
  "// Runs for every request that matches this route.\n"                              \
  "// Saving (Ctrl-S) makes the new version live immediately.\n"                      \
  "//\n"                                                                              \
  "// req:  method, host, hostname, path, url, params, query, queryAll,\n"            \
  "//       headers (lower-case names), header(name), body, text(), json(), form()\n" \
  "// ctx:  log(...), kv / shared (get, set, delete, all, keys),\n"                   \
  "//       fetch(url, {method, headers, body}), sleep(ms), route\n"                  \
  "// return: a string, or { status, headers, json | body | bodyBase64 }\n"           \
  "\n"

/// The script of a new route (552 bytes).
inline constexpr std::string_view kDefaultScript =
    TAVOLIN_SCRIPT_HEADER
    "export default (req, ctx) => {\n"
    "  return { status: 200, json: { ok: true, path: req.path } }\n"
    "}\n";

/// The handler of the seeded "Hello" route: a per-route visit counter
/// (702 bytes).
inline constexpr std::string_view kHelloScript =
    TAVOLIN_SCRIPT_HEADER
    "export default (req, ctx) => {\n"
    "  const visits = ctx.kv.set(\"visits\", ctx.kv.get(\"visits\", 0) + 1)\n"
    "  ctx.log(\"hello from\", req.hostname, \"visit\", visits)\n"
    "  return {\n"
    "    status: 200,\n"
    "    json: { hello: req.params.name ?? \"world\", visits },\n"
    "  }\n"
    "}\n";

#undef TAVOLIN_SCRIPT_HEADER

static_assert(kDefaultScript.size() == 552);
static_assert(kHelloScript.size() == 702);

}  // namespace tavolin::app
