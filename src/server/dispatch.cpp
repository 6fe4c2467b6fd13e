// The route table and the dispatch of every request: choose the best route,
// check its authentication, answer (static text, script or an error answer)
// and record the exchange.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <random>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "common/text.h"
#include "server/listener.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The log lines of one run, within kMaxLogLines and kMaxLogBytes. The
// engine may call the hook from more than one thread, so they sit in a
// Guarded (SharedLines).
struct LogLines {
  std::vector<std::string> lines;
  size_t bytes = 0;   // text in `lines`, cut markers not counted
  bool full = false;  // a line was cut at the byte budget: later ones are dropped
};
using SharedLines = std::shared_ptr<Guarded<LogLines>>;

constexpr std::string_view kLogCutMarker = " [log line cut]";

// Keeps `line` whole while the budget lasts; the line that would pass it
// keeps what is left (never half a UTF-8 sequence) and the marker.
void addLine(LogLines& l, std::string_view line) {
  if (l.full || l.lines.size() >= kMaxLogLines) return;
  size_t left = kMaxLogBytes - l.bytes;
  if (line.size() <= left) {
    l.bytes += line.size();
    l.lines.emplace_back(line);
    return;
  }
  size_t n = left;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) --n;
  std::string cut;
  cut.reserve(n + kLogCutMarker.size());
  cut.append(line.substr(0, n)).append(kLogCutMarker);
  l.bytes += n;
  l.full = true;
  l.lines.push_back(std::move(cut));
}

// The Tavolin entries of a request's CDN-Loop (RFC 8586), which every
// ctx.fetch extends by one: how many, and the ms= of the last one (the
// time its run had left; 0 when absent or not a positive number).
struct Hops {
  int count = 0;
  int64_t lastMs = 0;
  bool ours = false;  // an entry carries this server's upstream mark: it passed the request through
};

// The next item of a list separated by `sep`, outside quoted strings;
// `rest` moves past it and its separator.
std::string_view nextItem(std::string_view& rest, char sep) {
  bool quoted = false;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      break;
    }
  }
  std::string_view item = rest.substr(0, std::min(i, rest.size()));
  rest.remove_prefix(std::min(i + 1, rest.size()));
  return item;
}

// "tavolin; ms=950, cdn.example, TAVOLIN; ms=\"400\"" -> {2, 400}.
Hops countHops(const std::vector<std::string>& values, std::string_view hopID) {
  Hops h;
  for (const std::string& value : values) {
    std::string_view entries = value;
    while (!entries.empty()) {
      std::string_view params = nextItem(entries, ',');
      if (asciiLower(trimSpace(nextItem(params, ';'))) != engine::kLoopID) continue;
      ++h.count;
      h.lastMs = 0;
      while (!params.empty()) {
        std::string_view param = nextItem(params, ';');
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = asciiLower(trimSpace(param.substr(0, eq)));
        std::string_view v = trimSpace(param.substr(eq + 1));
        if (name == kUpstreamHopParam) {
          h.ours = h.ours || v == hopID;
          continue;
        }
        if (name != "ms") continue;
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        int64_t ms = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
        h.lastMs = ec == std::errc() && end == v.data() + v.size() && ms > 0 ? ms : 0;
      }
    }
  }
  return h;
}

// What prepare() decided: either a ready answer, or a script to run.
struct Prepared {
  std::shared_ptr<Entry> e = std::make_shared<Entry>();  // filled in place, then recorded
  Clock::time_point start;
  std::shared_ptr<const engine::Request> req;  // kept for replay
  std::optional<engine::Response> answer;
  std::shared_ptr<const Table> table;  // keeps `route` alive
  const compiled* route = nullptr;     // the script route to run
  std::shared_ptr<const engine::Headers> answerHeaders;  // the headers of `answer`, when shared
  std::optional<LoggedBody> answerLogged;  // the log form of `answer`, when made already
  router::Params params;
  // The time the run that sent this request had left (its CDN-Loop entry);
  // zero: none.
  std::chrono::milliseconds hopLimit{0};
  // Set: nothing matched and the request goes to this upstream.
  std::shared_ptr<const UpstreamState> upstream;
  // `answer` is a static route's, with the route's delay.
  bool routeDelay = false;
};

// The header map of every plain text answer.
const std::shared_ptr<const engine::Headers>& textHeaders() {
  static const auto headers =
      std::make_shared<const engine::Headers>(engine::Headers{{"Content-Type", {"text/plain; charset=utf-8"}}});
  return headers;
}

void answerText(Prepared& p, int status, std::string text) {
  p.answer.emplace();
  p.answer->Status = status;
  p.answer->Body = std::move(text);
  p.answerHeaders = textHeaders();
}

// A status a static route can answer with: one the editor accepts, but no
// interim 1xx, which would leave the client waiting for the final answer.
bool finalStatus(const store::Route& route) {
  return store::ValidStatus(route) && store::StatusCode(route) >= 200;
}

// The most specific route whose method list names the request's method
// (not one for any method).
std::optional<router::Found<std::shared_ptr<const compiled>>> bestNamingMethod(const Table& table,
                                                                              const engine::Request& req) {
  router::RequestView view = router::RequestView::make(req.Host, req.Method, req.Path);
  int best = -1;
  const router::Entry<std::shared_ptr<const compiled>>* winner = nullptr;
  for (const auto& e : table.routes) {
    if (!e.pattern.methods) continue;
    if (int s = e.pattern.score(view); s > best) {
      best = s;
      winner = &e;
    }
  }
  if (winner == nullptr) return std::nullopt;
  return router::Found<std::shared_ptr<const compiled>>{winner, winner->pattern.params(view)};
}

Prepared prepare(const Server::Impl& impl, const std::shared_ptr<const Table>& table, engine::Request&& request,
                 std::string_view source) {
  Prepared p;
  p.start = Clock::now();
  Entry& e = *p.e;
  e.Time = nowMs();
  e.Source = std::string(source);
  e.Method = request.Method;
  e.Scheme = request.Scheme;
  e.Host = request.Host;
  e.RemoteAddr = request.RemoteAddr;
  e.URL = request.Path;
  if (!request.RawQuery.empty()) e.URL += "?" + request.RawQuery;

  request.Params.clear();
  auto found = router::Best(table->routes, request.Host, request.Method, request.Path);
  // With CORS answered here, a preflight is a route's only when the route
  // names OPTIONS: one for any method would answer it with its own body.
  const bool preflight = impl.cors.load(std::memory_order_relaxed) && isPreflight(request);
  if (preflight && found && !found->entry->pattern.methods) found = bestNamingMethod(*table, request);
  if (found) request.Params.insert(found->params.begin(), found->params.end());
  auto req = std::make_shared<const engine::Request>(std::move(request));
  p.req = req;
  LoggedBody body = bodyForLog(req->Body, req);
  e.ReqBody = std::move(body.text);
  e.ReqBodyBase64 = body.base64;
  e.Truncated = body.truncated;
  // The entry shares the request's header map.
  e.ReqHeaders = std::shared_ptr<const engine::Headers>(req, &req->Headers);

  // A chain of runs fetching through this server ends here, whatever the
  // route; requests without the field pay one lookup.
  if (auto loop = req->Headers.find(std::string(engine::kLoopHeader)); loop != req->Headers.end()) {
    Hops hops = countHops(loop->second, impl.hopID);
    if (hops.count >= kMaxHops) {
      if (found) {
        e.RouteID = found->entry->value->route.ID;
        e.RouteName = found->entry->value->route.Name;
      }
      e.Error = "request loop: " + std::to_string(hops.count) + " hops through Tavolin";
      answerText(p, 508, "Tavolin: " + e.Error + "\n");
      return p;
    }
    p.hopLimit = std::chrono::milliseconds(hops.lastMs);
    // Passed through by this server before and still unmatched: the
    // upstream is this server (or leads back to it), and would be again.
    if (hops.ours && !found && impl.upstream.load()) {
      e.Error = "request loop: " + std::to_string(hops.count) + " hops through Tavolin";
      answerText(p, 508, "Tavolin: " + e.Error + "\n");
      return p;
    }
  }

  if (preflight && !found) {
    e.Source = "cors";
    p.answer.emplace();
    p.answer->Status = 204;
    p.answer->Headers = preflightHeaders(*req);
    return p;
  }
  if (!found) {
    // With an upstream the request goes there (off this thread); the log
    // lines of why nothing matched are not made.
    if (auto up = impl.upstream.load()) {
      e.Source = "upstream";
      p.upstream = std::move(up);
      return p;
    }
    e.Error = "no route matches";
    e.Logs = whyNoMatch(*table, *req);
    answerText(p, 404, "Tavolin: no route matches " + req->Method + " " + router::StripPort(req->Host) + req->Path +
                           "\n");
    return p;
  }
  const compiled& c = *found->entry->value;
  e.RouteID = c.route.ID;
  e.RouteName = c.route.Name;
  if (auto refusal = checkAuth(req->Headers, c.route.auth)) {
    e.Error = std::move(refusal->log);
    p.answer = std::move(refusal->answer);
    return p;
  }
  if (store::IsStatic(c.route)) {
    if (!finalStatus(c.route)) {
      std::string n = std::to_string(c.route.Status);
      e.Error = "invalid status " + n;
      answerText(p, 500, "Tavolin: route has an invalid status: " + n + "\n");
    } else {
      p.answer = *c.answer;
      p.answerHeaders = c.answerHeaders;
      p.answerLogged = c.answerLogged;
      p.routeDelay = c.route.DelayMs > 0;
    }
    return p;
  }
  if (!c.script) {
    std::string text = c.err ? c.err->Error() : std::string("no script");
    e.Error = text;
    answerText(p, 500, "Tavolin: script does not compile: " + text + "\n");
    return p;
  }
  p.table = table;
  p.route = &c;
  return p;
}

// The run's environment. Its limit is the configured one, or less: the
// time left to the run whose fetch sent the request, so that a chain of
// fetches never outlives the run that started it.
engine::Env envFor(const Prepared& p, const Server::Impl& impl, const SharedLines& lines) {
  const compiled& c = *p.route;
  engine::Env env;
  env.RouteID = c.route.ID;
  env.RouteName = c.route.Name;
  env.KV = c.kv;
  env.Shared = impl.shared;
  env.Client = impl.client;
  env.Timeout = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(impl.timeoutNs.load(std::memory_order_relaxed)));
  if (p.hopLimit.count() > 0 && (env.Timeout.count() <= 0 || p.hopLimit < env.Timeout)) env.Timeout = p.hopLimit;
  env.Log = [lines](std::string_view line) { addLine(*lines->lock(), line); };
  return env;
}

// The lines a run logged move into its entry.
void takeLines(Guarded<LogLines>& lines, Entry& e) {
  auto l = lines.lock();
  e.Logs = std::move(l->lines);
  l->lines.clear();
}

// A script's outcome as the answer and the entry's error.
engine::Response scriptAnswer(Result<engine::Response> r, Entry& e) {
  if (r) return std::move(*r);
  e.Error = r.error().message();
  return textResponse(500, "Tavolin: script error: " + e.Error + "\n");
}

// The log line that notes a fault the answer asked for, or a static
// route's delay (`routeDelay`); the listener performs it, the composer and
// replay cannot.
std::string faultNote(const engine::Fault& f, std::string_view source, bool routeDelay) {
  using Kind = engine::Fault::Kind;
  std::string note = routeDelay ? "the route's " : "fault: ";
  switch (f.Break) {
    case Kind::Reset: note += "reset, the connection is reset without an answer"; break;
    case Kind::Empty: note += "empty, the connection is closed without an answer"; break;
    case Kind::BadChunked: note += "bad-chunked, a malformed chunk size line ends the body and the connection"; break;
    case Kind::None:
      if (f.Delay.count() > 0) note += "delay " + FormatDuration(f.Delay) + " before the answer";
      if (f.Delay.count() > 0 && f.BytesPerSecond > 0) note += ", then ";
      if (f.BytesPerSecond > 0) note += "the body at " + std::to_string(f.BytesPerSecond) + " bytes per second";
      break;
  }
  if (source != "http" && source != "https") note += " (not performed: no connection)";
  return note;
}

struct Finished {
  std::shared_ptr<const Entry> entry;
  engine::Response response;
};

// Records the exchange. The answer's headers move into the entry (or the
// entry shares them, when they are shared already); with `keepHeaders` the
// answer keeps a copy.
Finished finish(Server::Impl& impl, Prepared& p, engine::Response resp, bool keepHeaders) {
  Entry& e = *p.e;
  // Request header names are canonical (the listener's, the composer's).
  if (impl.cors.load(std::memory_order_relaxed) && e.Source != "cors" && p.req->Headers.contains("Origin")) {
    // The shared header map of a static or text answer stays as it is: this
    // answer gets a copy of its own.
    engine::Headers own = p.answerHeaders ? *p.answerHeaders : engine::Headers();
    if (addCorsHeaders(p.answerHeaders ? own : resp.Headers, *p.req) && p.answerHeaders) {
      resp.Headers = std::move(own);
      p.answerHeaders.reset();
    }
  }
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - p.start).count();
  e.DurationMs = static_cast<double>(us) / 1000.0;
  e.Status = resp.Status;
  if (resp.Fault.Any()) e.Logs.push_back(faultNote(resp.Fault, e.Source, p.routeDelay));
  if (p.answerHeaders) {
    e.RespHeaders = std::move(p.answerHeaders);
    if (keepHeaders) resp.Headers = *e.RespHeaders;
  } else if (keepHeaders) {
    e.RespHeaders = std::make_shared<const engine::Headers>(resp.Headers);
  } else {
    e.RespHeaders = std::make_shared<const engine::Headers>(std::move(resp.Headers));
    resp.Headers.clear();
  }
  LoggedBody body = p.answerLogged ? std::move(*p.answerLogged) : bodyForLog(resp.Body);
  e.RespBody = std::move(body.text);
  e.RespBodyBase64 = body.base64;
  e.Truncated = e.Truncated || body.truncated;
  auto recorded = impl.record(std::move(p.req), std::move(p.e));
  return Finished{std::move(recorded), std::move(resp)};
}

}  // namespace

engine::Response textResponse(int status, std::string text) {
  engine::Response r;
  r.Status = status;
  r.Headers["Content-Type"].push_back("text/plain; charset=utf-8");
  r.Body = std::move(text);
  return r;
}

engine::Response staticResponse(const store::Route& route) {
  engine::Response r;
  r.Status = static_cast<int>(store::StatusCode(route));
  // The route's own Content-Type replaces the type's; a header that cannot
  // be sent (the editor refuses those) is left out.
  bool ownType = false;
  for (const store::Header& h : route.Headers) {
    if (store::HeaderProblem(h)) continue;
    std::string name = CanonicalHeaderKey(h.Name);
    ownType = ownType || name == "Content-Type";
    r.Headers[name].push_back(h.Value);
  }
  if (!ownType) r.Headers["Content-Type"].push_back(store::ContentType(route));
  r.Body = route.Script;
  if (route.DelayMs > 0) r.Fault.Delay = std::chrono::milliseconds(std::min(route.DelayMs, store::kMaxDelayMs));
  return r;
}

std::string scriptName(int64_t routeID) { return "route-" + std::to_string(routeID) + ".js"; }

compiled compileRoute(const store::Route& route, const store::Store& st, const CompileOutcome* script) {
  compiled c;
  c.route = route;
  if (store::IsStatic(route)) {
    if (store::ValidStatus(route)) {
      c.answer = staticResponse(route);
      c.answerHeaders = std::make_shared<const engine::Headers>(std::move(c.answer->Headers));
      c.answer->Headers.clear();
      c.answerLogged = bodyForLog(c.answer->Body);
    }
    return c;
  }
  c.kv = std::make_shared<store::ScopedKV>(&st, store::RouteScope(route.ID));
  std::optional<CompileOutcome> own;
  if (!script) {
    own.emplace(engine::Compile(scriptName(route.ID), route.Script));
    script = &*own;
  }
  if (*script) {
    c.script = **script;
  } else {
    c.err = script->error();
  }
  return c;
}

namespace {

std::atomic<uint64_t> nextServerID{1};

// 16 hex digits from the system's random source.
std::string randomHopID() {
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) ^ rd();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// The table this thread last read, and which server and version it is of.
struct TableCache {
  uint64_t serverID = 0;
  uint64_t version = 0;
  std::shared_ptr<const Table> table;
};
thread_local TableCache tlsTable;

}  // namespace

const std::shared_ptr<const Table>& Server::Impl::currentTable() {
  uint64_t v = tableVersion.load(std::memory_order_acquire);
  TableCache& c = tlsTable;
  if (c.serverID != serverID || c.version != v || !c.table) {
    // Loaded after the version: at least as new as `v`.
    c.table = table.load();
    c.serverID = serverID;
    c.version = v;
  }
  return c.table;
}

void Server::Impl::publish(std::shared_ptr<const Table> t) {
  table.store(std::move(t));
  tableVersion.fetch_add(1, std::memory_order_release);
}

Server::Impl::Impl(store::Store& s)
    : st(s),
      table(std::make_shared<const Table>()),
      serverID(nextServerID.fetch_add(1)),
      timeoutNs(std::chrono::nanoseconds(std::chrono::seconds(10)).count()),
      client(engine::HTTPClient::Make(std::chrono::seconds(60))),
      shared(std::make_shared<store::ScopedKV>(&s, std::string(store::kSharedScope))),
      hopID(randomHopID()) {}

Server::Impl::~Impl() {
  stopLocked(*lsMu.lock());
  {
    // Script completions post their writes to the I/O threads, so the pool
    // ends only after the last of them.
    inflight.waitNone();
  }
  lsMu.lock()->io.reset();
}

namespace {

// The script of a prepared dispatch, on the engine's pool; `done` gets the
// recorded entry and the answer there.
template <class F>
void runScript(Server::Impl& impl, Prepared&& p, bool keepHeaders, F done) {
  auto lines = std::make_shared<Guarded<LogLines>>();
  engine::Env env = envFor(p, impl, lines);
  impl.inflight.begin();
  const compiled* route = p.route;
  std::shared_ptr<const engine::Request> req = p.req;
  auto state = std::make_shared<Prepared>(std::move(p));
  route->script->RunAsync(std::move(req), std::move(env),
                          [&impl, state, lines, keepHeaders, done = std::move(done)](Result<engine::Response> r) mutable {
                            engine::Response resp = scriptAnswer(std::move(r), *state->e);
                            takeLines(*lines, *state->e);
                            Finished f = finish(impl, *state, std::move(resp), keepHeaders);
                            done(std::move(f.entry), std::move(f.response));
                            impl.inflight.end();
                          });
}

// The time limit of a prepared pass-through: the script time limit, or
// less when the request came from a run with less time left. It counts
// from the request's arrival (Prepared::start).
std::chrono::milliseconds upstreamLimit(const Server::Impl& impl, const Prepared& p) {
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::nanoseconds(impl.timeoutNs.load(std::memory_order_relaxed)));
  if (limit.count() <= 0) limit = std::chrono::seconds(10);
  if (p.hopLimit.count() > 0 && p.hopLimit < limit) limit = p.hopLimit;
  return limit;
}

// The pass-through of a prepared dispatch, on this thread: the answer, and
// the entry's error and log lines. `inTime` false: the limit was spent
// waiting for a pass-through thread.
engine::Response passUpstream(Server::Impl& impl, Prepared& p, std::chrono::milliseconds limit, bool inTime) {
  Entry& e = *p.e;
  if (!inTime) return queueTimeout(limit, e.Error);
  auto forbidden = impl.forbidden.load();
  PassContext cx{*impl.client, limit, p.start + limit, impl.hopID, forbidden.get()};
  engine::Response resp = passThrough(cx, p.upstream->target, *p.req, e.Error, e.Logs);
  if (p.upstream->record && e.Error.empty()) {
    std::string line = impl.recordUpstream(e, *p.req, resp);
    if (!line.empty()) e.Logs.push_back(std::move(line));
  }
  return resp;
}

}  // namespace

std::string Server::Impl::recordUpstream(const Entry& e, const engine::Request& req,
                                         const engine::Response& resp) {
  // What the entry will hold, for the route to be made from.
  Entry probe;
  probe.Method = e.Method;
  probe.Host = e.Host;
  probe.Status = resp.Status;
  probe.RespHeaders = std::make_shared<const engine::Headers>(resp.Headers);
  LoggedBody body = bodyForLog(resp.Body);
  probe.RespBody = std::move(body.text);
  probe.RespBodyBase64 = body.base64;
  probe.Truncated = body.truncated;
  auto route = routeFromExchange(probe, req, true);
  if (!route) return "not recorded: " + route.error().message();
  std::list<router::Pattern>::iterator mine;
  {
    auto storing = recordMu.lock();
    // An alike request passed through meanwhile made its route already, or
    // is making it.
    if (router::Best(currentTable()->routes, req.Host, req.Method, req.Path)) return "";
    for (const router::Pattern& p : *storing) {
      if (p.Match(req.Host, req.Method, req.Path).ok) return "";
    }
    mine = storing->insert(storing->end(), router::Parse(route->Host, route->Method, route->Path));
  }
  // Out of the list only once the table answers alike requests (or the
  // route was not stored at all).
  auto saved = st.SaveRoute(*route);
  Result<void> added = saved ? addRecorded(saved->ID) : Result<void>{};
  recordMu.lock()->erase(mine);
  if (!saved) return "not recorded: " + saved.error().message();
  if (!added) return "recorded, but the route table was not rebuilt: " + added.error().message();
  return "recorded as route " + std::to_string(saved->ID) + " \"" + saved->Name + "\"";
}

Result<void> Server::Impl::addRecorded(int64_t id) {
  auto state = reloadMu.lock();
  std::shared_ptr<const Table> now = table.load();
  for (const auto& entry : now->routes) {
    if (entry.value->route.ID == id) return {};
  }
  // Read under reloadMu: a change after this read rebuilds after this
  // publication, so the table never keeps a route the store dropped.
  auto stored = st.GetRoute(id);
  if (!stored) {
    if (stored.error().is(store::kNoRows)) return {};
    return std::unexpected(std::move(stored).error());
  }
  const store::Route& r = *stored;
  if (!r.Enabled || !store::IsStatic(r)) return {};
  auto next = std::make_shared<Table>();
  next->routes.reserve(now->routes.size() + 1);
  // Store order is by position, then id.
  auto at = std::upper_bound(now->routes.begin(), now->routes.end(), r, [](const store::Route& a, const auto& b) {
    const store::Route& o = b.value->route;
    return a.Position < o.Position || (a.Position == o.Position && a.ID < o.ID);
  });
  next->routes.insert(next->routes.end(), now->routes.begin(), at);
  next->routes.push_back(router::Entry<std::shared_ptr<const compiled>>{
      router::Parse(r.Host, r.Method, r.Path), std::make_shared<const compiled>(compileRoute(r, st))});
  next->routes.insert(next->routes.end(), at, now->routes.end());
  next->disabled = now->disabled;
  publish(std::shared_ptr<const Table>(std::move(next)));
  return {};
}

Server::Answer Server::Impl::dispatch(engine::Request&& req, std::string_view source) {
  Prepared p = prepare(*this, currentTable(), std::move(req), source);
  if (p.answer) {
    Finished f = finish(*this, p, std::move(*p.answer), true);
    return Answer{*f.entry, std::move(f.response)};
  }
  if (p.upstream) {
    Finished f = finish(*this, p, passUpstream(*this, p, upstreamLimit(*this, p), true), true);
    return Answer{*f.entry, std::move(f.response)};
  }
  auto lines = std::make_shared<Guarded<LogLines>>();
  engine::Env env = envFor(p, *this, lines);
  Result<engine::Response> r = p.route->script->Run(*p.req, env);
  engine::Response resp = scriptAnswer(std::move(r), *p.e);
  takeLines(*lines, *p.e);
  Finished f = finish(*this, p, std::move(resp), true);
  return Answer{*f.entry, std::move(f.response)};
}

void Server::Impl::dispatchAsync(engine::Request&& req, std::string_view source, bool keepHeaders, Done&& done) {
  Prepared p = prepare(*this, currentTable(), std::move(req), source);
  if (p.answer) {
    Finished f = finish(*this, p, std::move(*p.answer), keepHeaders);
    done(std::move(f.entry), std::move(f.response));
    return;
  }
  if (p.upstream) {
    inflight.begin();
    auto state = std::make_shared<Prepared>(std::move(p));
    auto limit = upstreamLimit(*this, *state);
    auto job = [this, state, limit, keepHeaders, done](bool inTime) mutable {
      Finished f = finish(*this, *state, passUpstream(*this, *state, limit, inTime), keepHeaders);
      done(std::move(f.entry), std::move(f.response));
      inflight.end();
    };
    if (!upstreamPool->Submit(state->start + limit, std::move(job))) {
      state->e->Error = "upstream busy: " + std::to_string(UpstreamPool::kUpstreamQueue) + " requests waiting";
      Finished f = finish(*this, *state, textResponse(503, "Tavolin: " + state->e->Error + "\n"), keepHeaders);
      done(std::move(f.entry), std::move(f.response));
      inflight.end();
    }
    return;
  }
  runScript(*this, std::move(p), keepHeaders, std::move(done));
}

std::unique_ptr<Server> Server::New(store::Store& st) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(st)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

namespace {

using ScriptKey = std::pair<std::string, std::string>;  // name, text

// At most this many scripts compile at once. Each compile spends most of
// its time in its trial run on the pool (up to 2 s for a top level that
// does not end), so the threads mostly wait.
constexpr size_t kCompileThreads = 16;

// Compiles every key, on this thread and up to kCompileThreads - 1 more.
std::vector<std::optional<CompileOutcome>> compileAll(std::span<const ScriptKey> keys) {
  std::vector<std::optional<CompileOutcome>> out(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < keys.size();) out[i] = engine::Compile(keys[i].first, keys[i].second);
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(keys.size(), kCompileThreads); ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads running take the rest
      }
    }
    work();
  }
  return out;
}

}  // namespace

Result<void> Server::Reload() { return impl_->reload(); }

Result<void> Server::Impl::reload() {
  auto state = reloadMu.lock();
  auto routes = st.ListRoutes();
  if (!routes) return std::unexpected(std::move(routes).error());

  // The scripts of this listing: those of the last rebuild whose name and
  // text did not change are taken from the cache, the others are compiled
  // together.
  std::map<ScriptKey, CompileOutcome> scripts;
  std::vector<ScriptKey> changed;
  for (const store::Route& r : *routes) {
    if (!r.Enabled || store::IsStatic(r)) continue;
    ScriptKey key{scriptName(r.ID), r.Script};
    if (auto old = state->scripts.find(key); old != state->scripts.end()) {
      scripts.emplace(std::move(key), std::move(old->second));
      state->scripts.erase(old);
    } else {
      changed.push_back(std::move(key));
    }
  }
  auto outcomes = compileAll(changed);
  for (size_t i = 0; i < changed.size(); ++i) scripts.emplace(std::move(changed[i]), std::move(*outcomes[i]));

  auto next = std::make_shared<Table>();
  next->routes.reserve(routes->size());
  for (const store::Route& r : *routes) {
    if (!r.Enabled) {
      next->disabled.push_back(router::Entry<std::string>{router::Parse(r.Host, r.Method, r.Path), routeLabel(r)});
      continue;
    }
    const CompileOutcome* script = nullptr;
    if (!store::IsStatic(r)) {
      auto found = scripts.find(ScriptKey{scriptName(r.ID), r.Script});
      assert(found != scripts.end());  // every enabled script route got one above
      script = &found->second;
    }
    next->routes.push_back(router::Entry<std::shared_ptr<const compiled>>{
        router::Parse(r.Host, r.Method, r.Path), std::make_shared<const compiled>(compileRoute(r, st, script))});
  }
  state->scripts = std::move(scripts);
  publish(std::shared_ptr<const Table>(std::move(next)));
  return {};
}

Server::Answer Server::Dispatch(engine::Request req, std::string_view source) {
  return impl_->dispatch(std::move(req), source);
}

void Server::DispatchAsync(engine::Request req, std::string source, std::function<void(Answer)> done) {
  impl_->dispatchAsync(std::move(req), source, true,
                       [done = std::move(done)](std::shared_ptr<const Entry> e, engine::Response&& r) {
                         done(Answer{*e, std::move(r)});
                       });
}

void Server::SetTimeout(std::chrono::milliseconds limit) {
  impl_->timeoutNs.store(std::chrono::nanoseconds(limit).count());
}

std::chrono::milliseconds Server::Timeout() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(impl_->timeoutNs.load()));
}

}  // namespace tavolin::server
