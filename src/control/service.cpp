// The control API's HTTP handlers: the reserved paths, the token, and each
// endpoint over the App, the store, the server and the journal.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <set>
#include <utility>

#include "app/checks.h"
#include "app/routes_file.h"
#include "common/json.h"
#include "common/text.h"
#include "control/control.h"

namespace tavolin::control {

namespace json = boost::json;
namespace net = boost::asio;

namespace {

using Reply = std::function<void(engine::Response&&)>;

// Builds the answers of all endpoints. The body is taken as finished JSON text and not checked.
// Callers with a literal write std::string("{}"), because a bare literal would fit both this
// overload and the one for a JSON value.
engine::Response answer(int status, std::string body) {
  engine::Response r;
  r.Status = status;
  r.Headers["Content-Type"] = {"application/json"};
  r.Headers["Cache-Control"] = {"no-store"};
  r.Body = std::move(body);
  return r;
}

engine::Response answer(int status, const json::value& v) { return answer(status, json::serialize(v)); }

// Writes "error" first and then moves the extra members in after it; extra is taken by value, so
// the move touches nothing of the caller's.
engine::Response error(int status, std::string_view message, json::object extra = {}) {
  json::object o;
  o["error"] = message;
  for (auto& kv : extra) o[kv.key()] = std::move(kv.value());
  return answer(status, o);
}

// An error of a step that failed for a reason of its own (the store, the
// route table): 500 with its text.
engine::Response failed(const Error& e) { return error(500, e.message()); }

// The request's header value by name, whatever its case; "" when absent.
std::string_view header(const engine::Request& req, std::string_view name) {
  for (const auto& [k, values] : req.Headers) {
    // A header that is present without values is passed over. The view returned points into the
    // request and must not outlive it.
    if (asciiEqualFold(k, name) && !values.empty()) return values.front();
  }
  return {};
}

// The path's segments below "/__tavolin", each percent-decoded, so that a
// state key may hold "/" as %2F. Empty segments (a doubled or trailing
// slash) are skipped.
std::vector<std::string> segments(const engine::Request& req) {
  std::string_view raw = req.RawPath.empty() ? std::string_view(req.Path) : std::string_view(req.RawPath);
  bool decoded = false;
  if (!raw.starts_with(server::kReservedPrefix)) {
    raw = req.Path;  // the prefix itself was escaped: split the decoded path
    decoded = true;
  }
  // The path must begin with the prefix by now, since remove_prefix does not check the length.
  // What is left starts with "/", which yields an empty first segment that the loop skips.
  raw.remove_prefix(server::kReservedPrefix.size());
  std::vector<std::string> out;
  while (!raw.empty()) {
    // Splitting comes before decoding: "/v1/state/shared/a%2Fb" gives v1, state, shared and "a/b".
    size_t slash = raw.find('/');
    std::string_view seg = raw.substr(0, slash);
    raw = slash == std::string_view::npos ? std::string_view() : raw.substr(slash + 1);
    if (seg.empty()) continue;
    if (decoded) {
      out.emplace_back(seg);
    } else {
      auto d = percentDecode(seg);
      // A segment with a bad escape is kept as it was sent instead of failing the request.
      out.push_back(d ? std::move(*d) : std::string(seg));
    }
  }
  return out;
}

// "7" -> 7; route ids are positive.
std::optional<int64_t> routeID(std::string_view text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end test refuses "7a", and a number too large for int64_t sets ec. An empty text is
  // refused by ec as well.
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::nullopt;
  return v;
}

// The body as one JSON value; the error names where the parser stopped.
Result<json::value> bodyJSON(const engine::Request& req) {
  if (trimSpace(req.Body).empty()) return fail("the body is empty: want JSON");
  // This check goes first because it gives a line and column for the error text. The parser below
  // is given the same limit.
  if (auto p = app::jsonProblem(req.Body, 1000)) {
    return fail("the body is not JSON: " + p->Message + " at line " + std::to_string(p->Line) + " column " +
                std::to_string(p->Column));
  }
  json::parse_options opts;
  opts.max_depth = 1000;
  json::error_code ec;
  json::value v = json::parse(req.Body, ec, {}, opts);
  if (ec) return fail("the body is not JSON: " + ec.message());
  return v;
}

// One route record of a body; `where` names it in a list ("routes[2]"),
// "" alone. A record without "enabled" is enabled: the API puts routes to
// be served.
Result<store::Route> routeFrom(const json::value& v, std::string_view where) {
  if (!v.is_object()) return fail((where.empty() ? std::string("route") : std::string(where)) + ": expected an object");
  auto read = store::RouteFromJSON(v);
  if (!read) return fail(where.empty() ? std::move(read).error() : std::move(read).error().wrap(where));
  store::Route r = std::move(*read);
  // Looked up in the body itself, because the record read from it does not show whether the member
  // was missing. An explicit null counts as missing.
  const json::value* enabled = findMember(v.as_object(), "enabled", KeyMatch::kFoldPreferExact);
  if (enabled == nullptr || enabled->is_null()) r.Enabled = true;
  return r;
}

// A route's problems as the editor finds them; the JSON of each and one
// line for the error text.
struct Problems {
  json::array list;
  std::string first;
};

void checkOne(store::Route& r, size_t index, bool many, Problems& out) {
  auto checked = app::checkRoute(r);
  std::optional<app::Problem> p;
  if (!checked) {
    p = app::Problem{checked.error().message(), 0, 0};
  } else {
    p = std::move(*checked);
  }
  if (!p) return;
  json::object o;
  if (many) o["index"] = index;
  o["name"] = r.Name;
  o["message"] = p->Message;
  o["line"] = p->Line;
  o["column"] = p->Column;
  out.list.push_back(std::move(o));
  if (!out.first.empty()) return;
  if (many) out.first = "routes[" + std::to_string(index) + "] " + quote(r.Name) + ": ";
  out.first += p->Message;
  if (p->Line > 0) out.first += " at line " + std::to_string(p->Line) + " column " + std::to_string(p->Column);
}

// 422 tells a readable route that fails its check apart from a body of the wrong shape, which gets
// 400.
engine::Response problemAnswer(const Problems& p) {
  json::object extra;
  extra["problems"] = p.list;
  return error(422, p.first, std::move(extra));
}

// PUT on the routes accepts this same shape, so an exported document can be sent back as it is.
json::object exportDoc(const std::vector<store::Route>& routes) {
  json::object o;
  o["tavolin"] = 1;
  json::array a;
  for (const auto& r : routes) a.push_back(store::ToJSON(r));
  o["routes"] = std::move(a);
  return o;
}

// A stored value as it goes out: its JSON text as it is, or, for a text
// that is not JSON (written around the scripts), a JSON string of it.
void appendValue(std::string& out, const std::string& text) {
  // A text that is JSON goes out unparsed, so its spelling and spacing stay as stored.
  if (!app::jsonProblem(text, 100000)) {
    out += text;
  } else {
    out += json::serialize(json::value(json::string(text)));
  }
}

std::string scopeJSON(const std::map<std::string, std::string>& kv) {
  std::string out = "{";
  for (const auto& [k, v] : kv) {
    // The text starts as "{", so a length above 1 means that a pair has been written and a comma
    // is due.
    if (out.size() > 1) out += ',';
    out += json::serialize(json::value(json::string(k)));
    out += ':';
    appendValue(out, v);
  }
  out += '}';
  return out;
}

std::string pairJSON(const std::string& key, const std::string& value) {
  std::string out = "{\"key\":" + json::serialize(json::value(json::string(key))) + ",\"value\":";
  appendValue(out, value);
  out += '}';
  return out;
}

// The Allow header, which HTTP wants on a 405, and the error text are made from the same list, so
// they cannot disagree.
engine::Response methodNotAllowed(std::string_view method, std::string_view allow) {
  engine::Response r =
      error(405, "method " + std::string(method) + " is not allowed here (want " + std::string(allow) + ")");
  r.Headers["Allow"] = {std::string(allow)};
  return r;
}

}  // namespace

// Posted work, timers and handlers keep this object alive through shared pointers, so it must be
// owned by a shared_ptr for shared_from_this to work. The app, store, server and journal are held
// by reference and must outlive the calls that use them.
struct Service::Impl : std::enable_shared_from_this<Service::Impl> {
  Impl(app::App& a, store::Store& s, server::Server& v, Journal& j, Options o)
      : app(a), st(s), srv(v), journal(j), opts(std::move(o)) {}

  app::App& app;
  store::Store& st;
  server::Server& srv;
  Journal& journal;
  const Options opts;
  std::vector<store::Route> initial;  // what reset restores without a routes file
  // Endpoints run on these four threads, so a slow store call does not hold up the thread that
  // delivered the request. The long polls' strands run on them too, but a waiting poll occupies no
  // thread.
  net::thread_pool pool{4};
  std::atomic<bool> stopping{false};
  // Route changes of this API one at a time, so that a check and the write
  // after it see the same routes.
  std::mutex routesMu;

  // A waiting long poll: its timer and its answer, on a strand.
  struct Poll {
    // The timer is built on the strand, so its handler runs there as well, and `done` needs no
    // lock. The strand is declared before the timer because members are initialised in that order.
    explicit Poll(net::any_io_executor ex) : strand(net::make_strand(ex)), timer(strand) {}
    net::strand<net::any_io_executor> strand;
    net::steady_timer timer;
    Query query;
    Reply reply;
    std::shared_ptr<Journal::Waiter> waiter;
    bool done = false;  // on the strand
  };
  // Lets Stop find the polls that still wait; finishPoll takes a poll out again.
  Guarded<std::set<std::shared_ptr<Poll>>> polls;

  void handle(engine::Request&& req, Where where, Reply&& reply);
  engine::Response run(const engine::Request& req, const std::vector<std::string>& segs, Reply& reply, bool& later);

  engine::Response health(const engine::Request& req);
  std::optional<engine::Response> refuseToken(const engine::Request& req) const;

  engine::Response routes(const engine::Request& req);
  engine::Response route(const engine::Request& req, std::string_view idText);
  /// Checks, stores and serves one route (the caller holds routesMu):
  /// `status` with the stored route, or 422 with its problems.
  engine::Response saveOne(store::Route r, int status);
  engine::Response state(const engine::Request& req, const std::vector<std::string>& segs);
  engine::Response reset();
  engine::Response requests(const engine::Request& req, Reply& reply, bool& later);

  /// The journal's answer to `q`; `waited`: a long poll that ends, 408
  /// when too few matched.
  engine::Response queryAnswer(const Query& q, bool waited);
  void startPoll(Query q, Reply reply);
  void finishPoll(const std::shared_ptr<Poll>& p);
};

// Returns nothing when the token is right and the finished 401 when it is not. handle turns
// requests away before this call if no token is configured, so opts.token is not empty here.
std::optional<engine::Response> Service::Impl::refuseToken(const engine::Request& req) const {
  auto refuse = [](std::string_view why) {
    engine::Response r = error(401, why);
    r.Headers["WWW-Authenticate"] = {"Bearer realm=\"tavolin-control\""};
    return r;
  };
  std::string_view auth = trimSpace(header(req, "Authorization"));
  if (auth.empty()) return refuse("missing token: send the header Authorization: Bearer TOKEN");
  size_t space = auth.find(' ');
  // The scheme name matches in any case, so "bearer" works too; the token after it must match
  // exactly once outer spaces are trimmed.
  if (space == std::string_view::npos || !asciiEqualFold(auth.substr(0, space), "Bearer")) {
    return refuse("the Authorization header must read Bearer TOKEN");
  }
  // The text sent is never repeated, in an answer or anywhere else.
  if (!constantTimeEqual(trimSpace(auth.substr(space + 1)), opts.token)) return refuse("wrong token");
  return std::nullopt;
}

// Answers without a token and on both kinds of listener, because handle lets this path past those
// checks.
engine::Response Service::Impl::health(const engine::Request& req) {
  if (req.Method != "GET" && req.Method != "HEAD") return methodNotAllowed(req.Method, "GET");
  json::object o;
  o["status"] = "ok";
  o["version"] = opts.version;
  o["listeners"] = server::ToJSON(srv.Status());
  return answer(200, o);
}

// Refusals are answered at once on the caller's thread; anything else goes to the pool and is
// answered from there. So `reply` must be fit to be called from another thread, and also before
// handle returns. The listener test precedes the token test, so a closed listener answers 404
// whatever token was sent.
void Service::Impl::handle(engine::Request&& req, Where where, Reply&& reply) {
  if (stopping) return reply(error(503, "tavolin is stopping"));
  std::vector<std::string> segs = segments(req);
  bool isHealth = segs.size() == 1 && segs[0] == "health";
  if (!isHealth) {
    if (where == Where::kListener && !opts.onListener) {
      return reply(error(404, "the control API is not served on this listener (start Tavolin with "
                              "--control-on-listener); GET /__tavolin/health is"));
    }
    if (opts.token.empty()) {
      return reply(error(404, "the control API is off: give Tavolin a token with --control-token-file FILE or "
                              "TAVOLIN_CONTROL_TOKEN"));
    }
    if (auto refused = refuseToken(req)) return reply(std::move(*refused));
  }
  // The request, segments and reply are moved into the task, since the caller's own may be gone
  // when it runs. It is mutable so that a long poll can move the reply onward.
  net::post(pool, [self = shared_from_this(), req = std::move(req), segs = std::move(segs),
                   reply = std::move(reply)]() mutable {
    bool later = false;
    engine::Response r = self->run(req, segs, reply, later);
    // With `later` set, the reply has been moved into a Poll and finishPoll calls it; it must not
    // be called here as well.
    if (!later) reply(std::move(r));
  });
}

// Chooses the endpoint by the decoded segments and their number: v1, routes, 7 goes to route with
// "7". Methods are checked further down, so an unknown path gives 404 whatever the method. Only
// requests may take `reply` and set `later`.
engine::Response Service::Impl::run(const engine::Request& req, const std::vector<std::string>& segs, Reply& reply,
                                    bool& later) {
  const std::string& m = req.Method;
  auto notFound = [&] { return error(404, "no such endpoint: " + m + " " + quote(req.Path)); };
  if (segs.size() == 1 && segs[0] == "health") return health(req);
  if (segs.size() < 2 || segs[0] != "v1") return notFound();
  const std::string& what = segs[1];
  if (what == "routes") {
    if (segs.size() == 2) return routes(req);
    if (segs.size() == 3) return route(req, segs[2]);
    return notFound();
  }
  if (what == "state") return state(req, segs);
  if (what == "reset" && segs.size() == 2) {
    if (m != "POST") return methodNotAllowed(m, "POST");
    return reset();
  }
  if (what == "requests" && segs.size() == 2) return requests(req, reply, later);
  return notFound();
}

// A body that cannot be read as routes gives 400, a route that fails its check 422, and a failing
// store or server 500. The body is parsed before routesMu is taken, so a long one does not hold up
// other changes.
engine::Response Service::Impl::routes(const engine::Request& req) {
  const std::string& m = req.Method;
  if (m == "GET") {
    auto list = st.ListRoutes();
    if (!list) return failed(list.error());
    return answer(200, exportDoc(*list));
  }
  if (m != "POST" && m != "PUT") return methodNotAllowed(m, "GET, POST, PUT");
  auto body = bodyJSON(req);
  if (!body) return error(400, body.error().message());
  std::lock_guard lock(routesMu);
  if (m == "POST") {
    auto r = routeFrom(*body, "");
    if (!r) return error(400, r.error().message());
    // An id in the body is dropped, so that a POST does not address an existing route.
    r->ID = 0;
    return saveOne(std::move(*r), 201);
  }
  // PUT: the whole set, as an array or an export document.
  const json::array* items = nullptr;
  const json::value* member =
      body->is_object() ? findMember(body->as_object(), "routes", KeyMatch::kFoldPreferExact) : nullptr;
  // A bare array and an object with a "routes" member are both taken; other members of the object
  // are not looked at.
  if (body->is_array()) {
    items = &body->as_array();
  } else if (member != nullptr && member->is_array()) {
    items = &member->as_array();
  } else {
    return error(400, "want an array of routes or an export document {\"routes\": [...]}");
  }
  std::vector<store::Route> next;
  Problems p;
  for (size_t i = 0; i < items->size(); ++i) {
    auto r = routeFrom((*items)[i], "routes[" + std::to_string(i) + "]");
    // A malformed record ends the request at once, while a failed check is only collected, so the
    // client learns of the problems of all routes in one answer. Nothing is replaced until the
    // whole list has passed.
    if (!r) return error(400, r.error().message());
    checkOne(*r, i, true, p);
    next.push_back(std::move(*r));
  }
  if (!p.list.empty()) return problemAnswer(p);
  if (auto replaced = app::ReplaceRoutes(st, srv, std::move(next)); !replaced) return failed(replaced.error());
  // Read back from the store, so that the answer shows the routes as they are now stored and not
  // as they were sent.
  auto list = st.ListRoutes();
  if (!list) return failed(list.error());
  return answer(200, exportDoc(*list));
}

// GET, PUT and DELETE of one route. The lock is held from the lookup to the change, so no other
// route change made through this API can come between them; the body is parsed before that,
// outside the lock.
engine::Response Service::Impl::route(const engine::Request& req, std::string_view idText) {
  const std::string& m = req.Method;
  if (m != "GET" && m != "PUT" && m != "DELETE") return methodNotAllowed(m, "GET, PUT, DELETE");
  auto id = routeID(idText);
  if (!id) return error(400, "route id " + quote(idText) + " is not a positive integer");
  std::optional<json::value> body;
  if (m == "PUT") {
    auto b = bodyJSON(req);
    if (!b) return error(400, b.error().message());
    body = std::move(*b);
  }
  std::lock_guard lock(routesMu);
  auto old = st.GetRoute(*id);
  if (!old) {
    // Only a missing row is a 404. Any other error of the store is a 500, so a failing store is
    // not mistaken for a missing route.
    if (old.error().is(store::kNoRows)) return error(404, "route " + std::to_string(*id) + " not found");
    return failed(old.error());
  }
  if (m == "GET") return answer(200, store::ToJSON(*old));
  if (m == "DELETE") {
    if (auto deleted = app.DeleteRoute(*id); !deleted) return failed(deleted.error());
    json::object o;
    o["deleted"] = *id;
    return answer(200, o);
  }
  auto r = routeFrom(*body, "");
  if (!r) return error(400, r.error().message());
  // Id 0 stands for none given. For path id 7 a body with 0 or 7 passes, and one with 9 gets 400.
  if (r->ID != 0 && r->ID != *id) {
    return error(400, "the body's id " + std::to_string(r->ID) + " is not the path's " + std::to_string(*id));
  }
  r->ID = *id;
  // Position is the one field carried over from the old route when the body leaves it out; the
  // rest comes from the body alone. as_object cannot throw here, as routeFrom has refused anything
  // but an object.
  if (findMember(body->as_object(), "position", KeyMatch::kFoldPreferExact) == nullptr) r->Position = old->Position;
  return saveOne(std::move(*r), 200);
}

engine::Response Service::Impl::saveOne(store::Route r, int status) {
  Problems p;
  checkOne(r, 0, false, p);
  if (!p.list.empty()) return problemAnswer(p);
  // Reached only when the check found no problem. The route is stored before the server reloads,
  // and the answer is built from what the store returned.
  auto stored = st.SaveRoute(std::move(r));
  if (!stored) return failed(stored.error());
  if (auto rebuilt = srv.Reload(); !rebuilt) return failed(rebuilt.error());
  return answer(status, store::ToJSON(*stored));
}

// Serves the whole state, one scope or one key, depending on the number of segments. Stored values
// are JSON text and are joined into the answer as text, not parsed into values.
engine::Response Service::Impl::state(const engine::Request& req, const std::vector<std::string>& segs) {
  const std::string& m = req.Method;
  // segs: v1 state [shared [key] | routes ID [key]]
  if (segs.size() == 2) {
    if (m != "GET" && m != "DELETE") return methodNotAllowed(m, "GET, DELETE");
    auto list = st.ListRoutes();
    if (!list) return failed(list.error());
    if (m == "DELETE") {
      // Shared values go first, then those of each listed route. The first failure ends the
      // request, and what was cleared before it stays cleared.
      if (auto c = app.ClearSharedKV(); !c) return failed(c.error());
      for (const auto& r : *list) {
        if (auto c = app.ClearKV(r.ID); !c) return failed(c.error());
      }
      return answer(200, std::string("{}"));
    }
    auto shared = app.GetSharedKV();
    if (!shared) return failed(shared.error());
    // Put together by hand because the values are already JSON text. The form is
    // {"shared":{...},"routes":{"7":{...}}}, with route ids as member names.
    std::string out = "{\"shared\":" + scopeJSON(*shared) + ",\"routes\":{";
    bool first = true;
    for (const auto& r : *list) {
      auto kv = app.GetKV(r.ID);
      if (!kv) return failed(kv.error());
      if (!first) out += ',';
      first = false;
      out += "\"" + std::to_string(r.ID) + "\":" + scopeJSON(*kv);
    }
    out += "}}";
    return answer(200, std::move(out));
  }
  // The scope: shared, or a route's (which must exist).
  std::optional<int64_t> id;
  // The index at which a key would stand: 3 after "shared", 4 after "routes" and an id. For v1,
  // state, routes, 7, cart there are five segments and the key is segs[4]; without cart the size
  // equals keyAt and the whole scope is meant.
  size_t keyAt = 0;
  if (segs[2] == "shared") {
    keyAt = 3;
  } else if (segs[2] == "routes" && segs.size() >= 4) {
    id = routeID(segs[3]);
    if (!id) return error(400, "route id " + quote(segs[3]) + " is not a positive integer");
    keyAt = 4;
  } else {
    return error(404, "no such endpoint: " + m + " " + quote(req.Path));
  }
  // At most one segment may follow the scope. A key with a plain "/" falls apart into several and
  // ends here, so clients must send it as %2F.
  if (segs.size() > keyAt + 1) return error(404, "no such endpoint: " + m + " " + quote(req.Path));
  std::string scopeName = id ? "route " + std::to_string(*id) : std::string("shared");
  if (id) {
    // Looked up first, so that an unknown route is a 404 for all methods below and does not depend
    // on what the state calls return for it.
    auto r = st.GetRoute(*id);
    if (!r && r.error().is(store::kNoRows)) return error(404, "route " + std::to_string(*id) + " not found");
    if (!r) return failed(r.error());
  }
  auto all = [&] { return id ? app.GetKV(*id) : app.GetSharedKV(); };
  if (segs.size() == keyAt) {
    if (m != "GET" && m != "DELETE") return methodNotAllowed(m, "GET, DELETE");
    if (m == "DELETE") {
      auto c = id ? app.ClearKV(*id) : app.ClearSharedKV();
      if (!c) return failed(c.error());
      return answer(200, std::string("{}"));
    }
    auto kv = all();
    if (!kv) return failed(kv.error());
    return answer(200, scopeJSON(*kv));
  }
  const std::string& key = segs[keyAt];
  if (m == "GET") {
    auto kv = all();
    if (!kv) return failed(kv.error());
    auto it = kv->find(key);
    if (it == kv->end()) return error(404, "key " + quote(key) + " not found in " + scopeName);
    return answer(200, pairJSON(key, it->second));
  }
  if (m == "PUT") {
    // What the client got wrong is told apart from the store's failures
    // before the write (SetKV checks the same again).
    if (trimSpace(req.Body).empty()) return error(400, "value is not JSON: the body is empty");
    if (auto p = app::jsonProblem(req.Body, 100000)) {
      return error(400, "value is not JSON: " + p->Message + " at line " + std::to_string(p->Line) + " column " +
                            std::to_string(p->Column));
    }
    auto set = id ? app.SetKV(*id, key, req.Body) : app.SetSharedKV(key, req.Body);
    if (!set) {
      // Possible in spite of the lookup above: this handler does not hold routesMu, so the route
      // may be deleted in between.
      if (set.error().is(store::kRouteNotFound)) return error(404, set.error().message());
      return failed(set.error());
    }
    std::string_view value = trimSpace(req.Body);
    // The body has passed the same check that appendValue makes, so the value goes back as the
    // JSON that was sent, without its outer spaces, and not wrapped in a string.
    return answer(200, pairJSON(key, std::string(value)));
  }
  if (m == "DELETE") {
    auto d = id ? app.DeleteKV(*id, key) : app.DeleteSharedKV(key);
    if (!d) return failed(d.error());
    json::object o;
    o["deleted"] = key;
    return answer(200, o);
  }
  return methodNotAllowed(m, "GET, PUT, DELETE");
}

// Restores the routes, clears the shared values, then empties the log and the journal, and answers
// with the routes now stored. It holds routesMu throughout, so no other route change made through
// this API falls into the middle.
engine::Response Service::Impl::reset() {
  std::lock_guard lock(routesMu);
  // Everything that can fail to read is read first: a reset that cannot
  // restore the routes changes nothing.
  std::vector<store::Route> routes = initial;
  // The file is read anew at each reset, so an edit to it takes effect at the next one. Without a
  // file the copy of `initial` is used, which leaves the original for later resets.
  if (!opts.routesFile.empty()) {
    auto read = app::ReadRoutesFile(opts.routesFile);
    if (!read) return error(500, read.error().wrap("read routes").message());
    routes = std::move(read->Routes);
  }
  if (auto replaced = app::ReplaceRoutes(st, srv, std::move(routes)); !replaced) {
    return failed(replaced.error().wrap("replace routes"));
  }
  if (auto c = app.ClearSharedKV(); !c) return failed(c.error());
  // The log and the journal are emptied after the steps above, so a reset that fails in one of
  // them keeps the recorded exchanges. Long polls go on waiting: Journal::Reset sets their counts
  // back to zero.
  app.ClearLog();
  journal.Reset();
  auto list = st.ListRoutes();
  if (!list) return failed(list.error());
  return answer(200, exportDoc(*list));
}

// Works from a single snapshot, so the count, the list and the number dropped belong together. A
// finished long poll is counted afresh here too; the waiter's own count only decides when to wake.
engine::Response Service::Impl::queryAnswer(const Query& q, bool waited) {
  Journal::Snapshot snap = journal.Take();
  std::vector<std::shared_ptr<const server::Entry>> matched;
  for (auto& e : snap.entries) {
    // The move takes the pointer out of this call's snapshot; the journal keeps its own.
    if (q.Matches(*e)) matched.push_back(std::move(e));
  }
  // Recorded from several threads, entries may arrive slightly out of order.
  std::sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) { return a->ID < b->ID; });
  // Counted before the limit applies: with ten matches and limit=3 the count is 10 and the list
  // holds the three lowest ids.
  size_t count = matched.size();
  auto list = [&] {
    json::array a;
    size_t n = q.limit ? std::min(*q.limit, count) : count;
    for (size_t i = 0; i < n; ++i) a.push_back(server::ToJSON(*matched[i]));
    return a;
  };
  // Tested before the number wanted, because a dropped exchange might have matched and the count
  // can no longer be relied on. So the answer is 507 even when enough matches are left.
  if (snap.dropped > 0) {
    json::object extra;
    extra["count"] = count;
    extra["dropped"] = snap.dropped;
    if (!q.countOnly) extra["requests"] = list();
    return error(507,
                 "the journal overflowed: " + std::to_string(snap.dropped) + " exchanges since the last reset were " +
                     "dropped (it keeps " + std::to_string(journal.Capacity()) +
                     "; start Tavolin with a larger --journal, or reset more often)",
                 std::move(extra));
  }
  // Reaching atLeast exactly is enough. A query that did not wait never gets a 408.
  if (waited && q.atLeast && count < *q.atLeast) {
    json::object extra;
    extra["count"] = count;
    return error(408,
                 "timed out after " + std::to_string(q.timeout.count()) + " ms: " + std::to_string(count) + " of " +
                     std::to_string(*q.atLeast) + " requests matched",
                 std::move(extra));
  }
  json::object o;
  o["count"] = count;
  if (!q.countOnly) o["requests"] = list();
  return answer(200, o);
}

// DELETE empties the journal alone and leaves routes, state and log as they are. A GET is answered
// at once unless it has atLeast, which turns it into a long poll.
engine::Response Service::Impl::requests(const engine::Request& req, Reply& reply, bool& later) {
  const std::string& m = req.Method;
  if (m == "DELETE") {
    journal.Reset();
    return answer(200, std::string("{}"));
  }
  if (m != "GET") return methodNotAllowed(m, "GET, DELETE");
  auto q = Query::Parse(req.RawQuery);
  if (!q) return error(400, q.error().message());
  if (!q->atLeast) return queryAnswer(*q, false);
  // From here the reply belongs to the poll. `later` tells handle to drop the empty response
  // returned below.
  later = true;
  startPoll(std::move(*q), std::move(reply));
  return {};
}

void Service::Impl::startPoll(Query q, Reply reply) {
  auto p = std::make_shared<Poll>(pool.get_executor());
  p->query = std::move(q);
  p->reply = std::move(reply);
  // Inserted before `stopping` is read, while Stop sets the flag before it copies the set. In
  // whatever order the two run, at least one of them sees the other and finishes the poll; if both
  // do, `done` ends the second call.
  polls.lock()->insert(p);
  if (stopping) {
    net::post(p->strand, [self = shared_from_this(), p] { self->finishPoll(p); });
    return;
  }
  // The timer is set on the strand before the waiter may fire, so that
  // finishPoll always finds it armed.
  net::post(p->strand, [self = shared_from_this(), p] {
    if (p->done) return;  // Stop answered it first
    p->timer.expires_after(p->query.timeout);
    // A cancelled wait comes back with an error and is ignored. A timer that had already run out
    // when it was cancelled still comes back without one, and `done` catches that.
    p->timer.async_wait([self, p](boost::system::error_code ec) {
      if (!ec) self->finishPoll(p);
    });
    // The poll holds the waiter and the waiter holds this callback, so a strong pointer here would
    // close a circle that keeps all of them alive.
    std::weak_ptr<Poll> weak = p;
    // Watch can fire before it returns, when the journal already holds enough matches. Posting to
    // the strand makes finishPoll run after this handler, when p->waiter is set and can be
    // unwatched. It also takes the work off the thread that recorded the exchange.
    p->waiter = self->journal.Watch(p->query, *p->query.atLeast, [self, weak] {
      if (auto poll = weak.lock()) net::post(poll->strand, [self, poll] { self->finishPoll(poll); });
    });
  });
}

// The timer, the waiter and Stop all end a poll here. It must run on the poll's strand: there the
// first caller sets `done` and answers, and the others return.
void Service::Impl::finishPoll(const std::shared_ptr<Poll>& p) {
  if (p->done) return;
  p->done = true;
  p->timer.cancel();
  // There is no waiter yet when the service stops before Watch was called.
  if (p->waiter) journal.Unwatch(p->waiter);
  polls.lock()->erase(p);
  if (stopping) return p->reply(error(503, "tavolin is stopping"));
  p->reply(queryAnswer(p->query, true));
}

// The routes to go back to are read here, so the store must hold its starting routes before the
// service is built.
Service::Service(app::App& app, store::Store& st, server::Server& srv, Journal& journal, Options options)
    : impl_(std::make_shared<Impl>(app, st, srv, journal, std::move(options))) {
  if (auto list = st.ListRoutes()) impl_->initial = std::move(*list);
}

Service::~Service() { Stop(); }

void Service::Handle(engine::Request&& req, Where where, std::function<void(engine::Response&&)> reply) {
  impl_->handle(std::move(req), where, std::move(reply));
}

// The handler shares the implementation, so it may outlive the Service; a call after Stop is
// answered with 503 before anything else is touched.
server::ReservedHandler Service::Handler(Where where) {
  return [impl = impl_, where](engine::Request&& req, std::function<void(engine::Response&&)> reply) {
    impl->handle(std::move(req), where, std::move(reply));
  };
}

// Sets the flag first, so that new requests are refused, then ends the waiting polls and waits for
// the pool. A second call returns at once, perhaps while the first still waits. It must not be
// called from a pool thread, such as from within a reply, since that thread would wait for itself.
void Service::Stop() {
  if (impl_->stopping.exchange(true)) return;
  std::vector<std::shared_ptr<Impl::Poll>> waiting;
  {
    auto polls = impl_->polls.lock();
    // Copied so that the lock is free again when the polls finish, since finishPoll takes it to
    // remove each one.
    waiting.assign(polls->begin(), polls->end());
  }
  for (const auto& p : waiting) {
    net::post(p->strand, [impl = impl_, p] { impl->finishPoll(p); });
  }
  // join waits for outstanding work, and a pending timer counts as such. Without the finishing
  // above, it could last until the longest timeout ran out.
  impl_->pool.join();
}

}  // namespace tavolin::control
