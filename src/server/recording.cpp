// Recording: an exchange made a static route, for the pass-through's
// recording and for RecordEntry (RouteFromLog).

#include <list>
#include <string>

#include "common/text.h"
#include "router/router.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

// The static route of one exchange, from the entry and its request.
// `anyHost`: the host pattern stays empty. Only answers that stand alone
// are kept: no 1xx, no 304 (it answers a conditional request), no 3xx
// without a Location, no HEAD answer (its length is that of a body it does
// not carry). The answer's headers are kept (store::KeptHeaders).
Result<store::Route> routeFromExchange(const Entry& e, const engine::Request& req, bool anyHost) {
  if (!e.Error.empty()) return fail("the exchange has no answer to keep: " + e.Error);
  if (e.Status < 200 || e.Status > 999) return fail("status " + std::to_string(e.Status) + " cannot be kept");
  if (e.Status == 304) return fail("status 304 answers a conditional request and cannot be kept");
  if (e.Status >= 300 && e.Status < 400 && (!e.RespHeaders || firstValue(*e.RespHeaders, "Location").empty()))
    return fail("status " + std::to_string(e.Status) + " is a redirect without a Location");
  if (asciiEqualFold(e.Method, "HEAD")) return fail("a HEAD answer has no body to keep");
  if (e.Stream) return fail("the answer is streamed in parts; a static route answers all at once");
  if (e.RespBodyBase64) return fail("the answer's body is binary; a static route holds text");
  if (e.Truncated && e.RespBody.size() >= (1u << 20))
    return fail("the answer's body is longer than the log keeps (1 MiB)");
  std::string type = e.RespHeaders ? asciiLower(firstValue(*e.RespHeaders, "Content-Type")) : std::string();
  std::string kind = store::routeTypeFor(type);
  if (kind.empty() && type.empty() && e.RespBody.empty()) kind = "text";
  if (kind.empty()) return fail("the answer's content type " + quote(type) + " is not JSON, XML or text");
  std::string path = req.Path.empty() ? "/" : req.Path;
  // A segment the router would read as a parameter cannot be a literal.
  for (size_t at = 0; (at = path.find('/', at)) != std::string::npos; ++at) {
    char next = at + 1 < path.size() ? path[at + 1] : '\0';
    if (next == ':' || next == '*') return fail("path " + quote(path) + " has a segment that reads as a parameter");
  }
  store::Route r;
  r.Method = e.Method.empty() ? "GET" : asciiUpper(e.Method);
  r.Name = r.Method + " " + path;
  r.Host = anyHost ? "" : router::StripPort(e.Host);
  r.Path = std::move(path);
  r.Type = std::move(kind);
  r.Status = e.Status;
  r.Script = std::string(e.RespBody.view());
  r.Enabled = true;
  if (e.RespHeaders) {
    std::vector<store::Header> answer;
    for (const auto& [name, values] : *e.RespHeaders)
      for (const std::string& v : values) answer.push_back({name, v});
    r.Headers = store::KeptHeaders(answer, store::ContentType(r));
  }
  return r;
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
    auto storing = recordingPatterns.lock();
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
  recordingPatterns.lock()->erase(mine);
  if (!saved) return "not recorded: " + saved.error().message();
  if (!added) return "recorded, but the route table was not rebuilt: " + added.error().message();
  return "recorded as route " + std::to_string(saved->ID) + " \"" + saved->Name + "\"";
}

Result<store::Route> Server::RouteFromLog(int64_t id) const {
  Logged found;
  {
    auto ls = impl_->requestLog.lock();
    if (!ls->log.empty()) {
      int64_t first = ls->log.front().entry->ID;
      if (id >= first && id - first < static_cast<int64_t>(ls->log.size())) found = ls->log[size_t(id - first)];
    }
  }
  if (!found.entry) return fail("request is no longer in the log");
  return routeFromExchange(*found.entry, *found.req, found.entry->Source == "upstream");
}

}  // namespace tavolin::server
