// The dispatch of every request: choose the best route of the current
// table, check its authentication, answer (static text, script,
// pass-through or an error answer) and record the exchange; the script
// log's budget.

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/text.h"
#include "server/hops.h"
#include "server/listener.h"
#include "server/server_impl.h"
#include "server/websocket.h"

namespace tavolin::server {

namespace {

using Clock = std::chrono::steady_clock;

// The engine may call a run's log hook from more than one thread, so its
// lines sit in a Guarded.
using SharedLines = std::shared_ptr<Guarded<LogLines>>;

constexpr std::string_view kLogCutMarker = " [log line cut]";

}  // namespace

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

namespace {

// What prepare() decided: either a ready answer, or a script to run.
struct Prepared {
  std::shared_ptr<Entry> e = std::make_shared<Entry>();  // filled in place, then recorded
  Clock::time_point start;
  std::shared_ptr<const engine::Request> req;  // kept for replay
  std::optional<engine::Response> answer;
  std::shared_ptr<const Table> table;  // keeps `route` alive
  const CompiledRoute* route = nullptr;     // the script route to run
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

// The answer of a route that takes only WebSocket connections, or none,
// to a request that asks otherwise. Plain text, with `extra` headers.
void answerRefusal(Prepared& p, int status, std::string text, engine::Headers extra = {}) {
  p.answer.emplace();
  p.answer->Status = status;
  p.answer->Body = std::move(text);
  extra["Content-Type"] = {"text/plain; charset=utf-8"};
  p.answerHeaders = std::make_shared<const engine::Headers>(std::move(extra));
}

// With `upgrade`, the request asks for a WebSocket (isWebSocketUpgrade): a
// route that takes none refuses it, a script route with callbacks is left
// to the handshake (dispatchUpgrade). Without, a route with callbacks
// only answers 426.

// The most specific route whose method list names the request's method
// (not one for any method).
std::optional<router::Found<std::shared_ptr<const CompiledRoute>>> bestNamingMethod(const Table& table,
                                                                              const engine::Request& req) {
  router::RequestView view = router::RequestView::make(req.Host, req.Method, req.Path);
  int best = -1;
  const router::Entry<std::shared_ptr<const CompiledRoute>>* winner = nullptr;
  for (const auto& e : table.routes) {
    if (!e.pattern.methods) continue;
    if (int s = e.pattern.score(view); s > best) {
      best = s;
      winner = &e;
    }
  }
  if (winner == nullptr) return std::nullopt;
  return router::Found<std::shared_ptr<const CompiledRoute>>{winner, winner->pattern.params(view)};
}

Prepared prepare(const Server::Impl& impl, const std::shared_ptr<const Table>& table, engine::Request&& request,
                 std::string_view source, bool upgrade = false) {
  Prepared p;
  p.start = Clock::now();
  Entry& e = *p.e;
  e.Time = unixMillis();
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
  const CompiledRoute& c = *found->entry->value;
  e.RouteID = c.route.ID;
  e.RouteName = c.route.Name;
  if (auto refusal = checkAuth(req->Headers, c.route.auth)) {
    e.Error = std::move(refusal->log);
    p.answer = std::move(refusal->answer);
    return p;
  }
  if (store::IsStatic(c.route)) {
    if (upgrade) {
      e.Error = "websocket: the route is static";
      answerRefusal(p, 400, "Tavolin: route " + quote(c.route.Name) +
                                " takes no WebSocket connections (it is a static route)\n");
      return p;
    }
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
  if (upgrade && !c.script->HasWebSocket()) {
    e.Error = "websocket: the route's script has no websocket callbacks";
    answerRefusal(p, 400, "Tavolin: route " + quote(c.route.Name) +
                              " takes no WebSocket connections (its script exports no websocket callbacks)\n");
    return p;
  }
  if (!upgrade && !c.script->HasHandler()) {
    e.Error = "websocket only: the route's script has no request handler";
    answerRefusal(p, 426,
                  "Tavolin: route " + quote(c.route.Name) +
                      " takes WebSocket connections only (it has no request handler)\n",
                  engine::Headers{{"Upgrade", {"websocket"}}});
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
  const CompiledRoute& c = *p.route;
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

bool fromListener(std::string_view source) { return source == "http" || source == "https"; }

// The same for a stream: its break comes after a number of its parts.
std::string streamFaultNote(const engine::Fault& f, const engine::Stream& st, std::string_view source) {
  using Kind = engine::Fault::Kind;
  std::string note = "fault: ";
  if (f.Delay.count() > 0) note += "delay " + FormatDuration(f.Delay) + " before the answer";
  if (f.Delay.count() > 0 && f.Break != Kind::None) note += ", then ";
  std::string after = " after " + std::to_string(st.BreakAfter) + " of " + std::to_string(st.Parts.size()) + " parts";
  if (f.Break == Kind::Reset) note += "reset" + after + ", the connection is reset";
  if (f.Break == Kind::BadChunked) note += "bad-chunked" + after + ", a malformed chunk size line ends the body and the connection";
  if (!fromListener(source)) note += " (not performed: no connection)";
  return note;
}

// 1xx, 204 and 304 answers carry no body, nor does any answer to HEAD.
bool bodyless(const Entry& e) {
  return e.Method == "HEAD" || e.Status < 200 || e.Status == 204 || e.Status == 304;
}

// A stream's record in its entry, and its parts one after the other as the
// entry's body (the log keeps the first kMaxLoggedBody bytes).
void logStream(Entry& e, const engine::Stream& st, const engine::Fault& f) {
  auto log = std::make_shared<StreamLog>();
  log->SSE = st.SSE;
  log->Parts.reserve(st.Parts.size());
  std::string body;
  size_t offset = 0;
  for (const auto& p : st.Parts) {
    log->Parts.push_back(StreamLog::Part{p.Delay.count(), offset, p.Bytes.size(), -1});
    offset += p.Bytes.size();
    // One byte past the log's cut, so that bodyForLog sees the body was longer.
    if (body.size() <= kMaxLoggedBody) body.append(p.Bytes, 0, kMaxLoggedBody + 1 - body.size());
  }
  using Kind = engine::Fault::Kind;
  if (f.Break == Kind::Reset || f.Break == Kind::BadChunked) {
    log->Fault = f.Break == Kind::Reset ? "reset" : "bad-chunked";
    log->FaultAfter = st.BreakAfter;
  }
  if (!fromListener(e.Source)) log->End = "not sent: no connection";
  else if (bodyless(e)) log->End = "not sent: no body";
  LoggedBody logged = bodyForLog(body);
  e.RespBody = std::move(logged.text);
  e.RespBodyBase64 = logged.base64;
  e.Truncated = e.Truncated || logged.truncated;
  e.Stream = std::move(log);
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
  if (resp.Stream) {
    if (resp.Fault.Delay.count() > 0 || resp.Fault.Break != engine::Fault::Kind::None) {
      e.Logs.push_back(streamFaultNote(resp.Fault, *resp.Stream, e.Source));
    }
  } else if (resp.Fault.Any()) {
    e.Logs.push_back(faultNote(resp.Fault, e.Source, p.routeDelay));
  }
  if (p.answerHeaders) {
    e.RespHeaders = std::move(p.answerHeaders);
    if (keepHeaders) resp.Headers = *e.RespHeaders;
  } else if (keepHeaders) {
    e.RespHeaders = std::make_shared<const engine::Headers>(resp.Headers);
  } else {
    e.RespHeaders = std::make_shared<const engine::Headers>(std::move(resp.Headers));
    resp.Headers.clear();
  }
  if (resp.Stream) {
    logStream(e, *resp.Stream, resp.Fault);
  } else {
    LoggedBody body = p.answerLogged ? std::move(*p.answerLogged) : bodyForLog(resp.Body);
    e.RespBody = std::move(body.text);
    e.RespBodyBase64 = body.base64;
    e.Truncated = e.Truncated || body.truncated;
  }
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

namespace {

std::atomic<uint64_t> nextServerID{1};

}  // namespace

Server::Impl::Impl(store::Store& s)
    : st(s),
      table(std::make_shared<const Table>()),
      serverID(nextServerID.fetch_add(1)),
      timeoutNs(std::chrono::nanoseconds(engine::kDefaultTimeout).count()),
      client(engine::HTTPClient::Make(std::chrono::seconds(60))),
      shared(std::make_shared<store::ScopedKV>(&s, std::string(store::kSharedScope))),
      hopID(randomHopID()) {}

Server::Impl::~Impl() {
  // WebSocket connections start no callback from here on.
  inflight.stop();
  stopLocked(*listeners.lock());
  {
    // Script completions post their writes to the I/O threads, so the pool
    // ends only after the last of them.
    inflight.waitNone();
  }
  composer.reset();
  listeners.lock()->io.reset();
}

namespace {

// The script of a prepared dispatch, on the engine's pool; `done` gets the
// recorded entry and the answer there.
template <class F>
void runScript(Server::Impl& impl, Prepared&& p, bool keepHeaders, F done) {
  auto lines = std::make_shared<Guarded<LogLines>>();
  engine::Env env = envFor(p, impl, lines);
  impl.inflight.begin();
  const CompiledRoute* route = p.route;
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
  if (limit.count() <= 0) limit = engine::kDefaultTimeout;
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

namespace {

// Answers a prepared dispatch: at once, through the pass-through's pool or
// the script's run.
void answerPrepared(Server::Impl& impl, Prepared&& p, bool keepHeaders, Server::Impl::Done&& done) {
  if (p.answer) {
    Finished f = finish(impl, p, std::move(*p.answer), keepHeaders);
    done(std::move(f.entry), std::move(f.response));
    return;
  }
  if (p.upstream) {
    impl.inflight.begin();
    auto state = std::make_shared<Prepared>(std::move(p));
    auto limit = upstreamLimit(impl, *state);
    auto job = [&impl, state, limit, keepHeaders, done](bool inTime) mutable {
      Finished f = finish(impl, *state, passUpstream(impl, *state, limit, inTime), keepHeaders);
      done(std::move(f.entry), std::move(f.response));
      impl.inflight.end();
    };
    if (!impl.upstreamPool->Submit(state->start + limit, std::move(job))) {
      state->e->Error = "upstream busy: " + std::to_string(UpstreamPool::kUpstreamQueue) + " requests waiting";
      Finished f = finish(impl, *state, textResponse(503, "Tavolin: " + state->e->Error + "\n"), keepHeaders);
      done(std::move(f.entry), std::move(f.response));
      impl.inflight.end();
    }
    return;
  }
  runScript(impl, std::move(p), keepHeaders, std::move(done));
}

}  // namespace

void Server::Impl::dispatchAsync(engine::Request&& req, std::string_view source, bool keepHeaders, Done&& done) {
  answerPrepared(*this, prepare(*this, currentTable(), std::move(req), source), keepHeaders, std::move(done));
}

void Server::Impl::dispatchUpgrade(engine::Request&& req, std::string_view source, UpgradeDone&& done) {
  Prepared p = prepare(*this, currentTable(), std::move(req), source, true);
  if (!p.route) {
    return answerPrepared(*this, std::move(p), false,
                          [done = std::move(done)](std::shared_ptr<const Entry> e, engine::Response&& r) {
                            done(std::move(e), std::move(r), nullptr);
                          });
  }
  engine::Headers headers;
  std::string protocol;
  if (auto refusal = checkHandshake(*p.req, headers, protocol)) {
    p.e->Error = std::move(refusal->error);
    answerRefusal(p, refusal->status, std::move(refusal->text), std::move(refusal->headers));
    Finished f = finish(*this, p, std::move(*p.answer), false);
    return done(std::move(f.entry), std::move(f.response), nullptr);
  }
  auto accept = std::make_unique<WSAccept>();
  accept->impl = this;
  accept->table = p.table;
  accept->route = p.route;
  accept->handshake = p.req;
  accept->timeout = envFor(p, *this, std::make_shared<Guarded<LogLines>>()).Timeout;
  accept->protocol = std::move(protocol);
  p.e->WebSocket = std::make_shared<const WSLog>();
  engine::Response resp;
  resp.Status = 101;
  resp.Headers = std::move(headers);
  Finished f = finish(*this, p, std::move(resp), false);
  accept->entry = f.entry;
  done(std::move(f.entry), std::move(f.response), std::move(accept));
}

std::unique_ptr<Server> Server::New(store::Store& st) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(st)));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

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
