// Pass-through of requests that match no route to the upstream, on threads
// of their own, and the static routes that keep an exchange.

#include "server/upstream.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "router/router.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

using Clock = std::chrono::steady_clock;

// Headers of one connection, never passed on (RFC 9110 7.6.1), in either
// direction; with them, the ones a Connection header names. Host, length
// and CDN-Loop the pass-through sets itself; Expect was answered here.
bool hopByHop(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Connection", "Keep-Alive", "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length", "Expect", "Host"};
  if (asciiLower(name).starts_with("proxy-")) return true;
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view n) { return asciiEqualFold(n, name); });
}

// `headers` without the hop-by-hop ones and those its Connection names.
engine::Headers endToEnd(const engine::Headers& headers) {
  std::vector<std::string> named;
  if (auto c = headers.find("Connection"); c != headers.end()) {
    for (const std::string& value : c->second) {
      std::string_view rest = value;
      while (!rest.empty()) {
        size_t comma = rest.find(',');
        std::string_view token = trimSpace(rest.substr(0, comma));
        if (!token.empty()) named.push_back(CanonicalHeaderKey(token));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      }
    }
  }
  engine::Headers out;
  for (const auto& [name, values] : headers) {
    if (hopByHop(name) || std::find(named.begin(), named.end(), name) != named.end()) continue;
    out.emplace(name, values);
  }
  return out;
}

// A decoded path written back as a URL path: bytes outside RFC 3986's
// pchar set (and "/") percent-encoded. "/a b/ü" -> "/a%20b/%C3%BC".
std::string encodePath(std::string_view path) {
  static constexpr std::string_view kKept = "-._~!$&'()*+,;=:@/";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || kKept.find(ch) != std::string_view::npos) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// What a failed exchange tells the client and the log.
std::string failureText(const Error& err, std::chrono::milliseconds limit) {
  if (err.is(engine::kFetchRefused)) return "upstream refused the connection: " + err.message();
  if (err.is(engine::kFetchTimedOut))
    return "upstream timed out: no answer within " + engine::FormatDuration(limit) + ": " + err.message();
  if (err.is(engine::kFetchTLS)) return "upstream TLS failed: " + err.message();
  return "upstream failed: " + err.message();
}

std::string firstValue(const engine::Headers* headers, const std::string& name) {
  if (headers == nullptr) return "";
  auto it = headers->find(name);
  return it == headers->end() || it->second.empty() ? "" : it->second.front();
}

}  // namespace

Result<Upstream> ParseUpstream(std::string_view url) {
  std::string where = "upstream URL " + quote(url);
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return fail(where + ": want an http:// or https:// URL");
  boost::urls::url_view u = *parsed;
  std::string scheme = asciiLower(u.scheme());
  if (scheme != "http" && scheme != "https") return fail(where + ": want an http:// or https:// URL");
  if (!u.has_authority() || u.host().empty()) return fail(where + ": the URL needs a host");
  if (u.has_userinfo()) return fail(where + ": user info is not supported");
  if (u.has_query() || u.has_fragment()) return fail(where + ": the URL takes no query or fragment");
  if (u.has_port() && (u.port_number() == 0)) return fail(where + ": invalid port");
  Upstream up;
  up.authority = std::string(u.encoded_host_and_port());
  up.origin = scheme + "://" + up.authority;
  up.basePath = std::string(u.encoded_path());
  while (!up.basePath.empty() && up.basePath.back() == '/') up.basePath.pop_back();
  return up;
}

UpstreamPool::~UpstreamPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool UpstreamPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (queue_.size() >= kUpstreamQueue) return false;
  if (idle_ <= queue_.size() && threads_.size() < kUpstreamThreads) {
    try {
      threads_.emplace_back([this] { work(); });
      ++idle_;
    } catch (const std::system_error&) {
      // No new thread: the running ones take the job, or none is there.
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(job));
  cv_.notify_one();
  return true;
}

void UpstreamPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> job = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    job();
    lock.lock();
    ++idle_;
  }
}

engine::Response passThrough(const engine::HTTPClient& client, const Upstream& to, const engine::Request& req,
                             std::chrono::milliseconds limit, std::string_view hopID, std::string& error,
                             std::vector<std::string>& notes) {
  auto deadline = Clock::now() + limit;
  engine::FetchRequest out;
  out.Method = req.Method.empty() ? "GET" : req.Method;
  out.URL = to.origin + to.basePath + encodePath(req.Path.empty() ? "/" : req.Path);
  if (!req.RawQuery.empty()) out.URL += "?" + req.RawQuery;
  out.FollowRedirects = false;
  out.Decode = false;
  out.Headers = endToEnd(req.Headers);
  // The hop marker of ctx.fetch, with this server's id, so that a request
  // that comes back here unanswered is stopped at once.
  const std::string loop(engine::kLoopHeader);
  std::string marker;
  if (auto in = req.Headers.find(loop); in != req.Headers.end())
    for (const std::string& v : in->second)
      if (!trimSpace(v).empty()) marker.append(trimSpace(v)).append(", ");
  marker += std::string(engine::kLoopID) + "; ms=" + std::to_string(limit.count()) + "; " +
            std::string(kUpstreamHopParam) + "=" + std::string(hopID);
  out.Headers[loop] = {std::move(marker)};
  // Sent as received, an empty one too, except for a GET or HEAD without
  // one (libcurl would otherwise read a POST's body from standard input).
  if (!req.Body.empty() || (out.Method != "GET" && out.Method != "HEAD")) out.Body = req.Body;
  notes.push_back("passed through to " + out.URL);

  auto got = client.Do(out, deadline);
  if (!got) {
    error = failureText(got.error(), limit);
    return textResponse(502, "Tavolin: " + error + "\n");
  }
  if (got->Body.size() >= engine::kFetchBodyLimit) notes.push_back("answer body cut at 32 MiB");
  engine::Response resp;
  resp.Status = got->Status;
  resp.Headers = endToEnd(got->Headers);
  resp.Body = std::move(got->Body);
  return resp;
}

Result<store::Route> routeFromExchange(const Entry& e, const engine::Request& req, bool anyHost) {
  if (!e.Error.empty()) return fail("the exchange has no answer to keep: " + e.Error);
  if (e.Status < 200 || e.Status > 999) return fail("status " + std::to_string(e.Status) + " cannot be kept");
  if (e.RespBodyBase64) return fail("the answer's body is binary; a static route holds text");
  if (e.Truncated && e.RespBody.size() >= (1u << 20))
    return fail("the answer's body is longer than the log keeps (1 MiB)");
  std::string type = asciiLower(firstValue(e.RespHeaders.get(), "Content-Type"));
  std::string kind;
  if (type.find("json") != std::string::npos) {
    kind = "json";
  } else if (type.find("xml") != std::string::npos) {
    kind = "xml";
  } else if (type.starts_with("text/") || (type.empty() && e.RespBody.empty())) {
    kind = "text";
  } else {
    return fail("the answer's content type " + quote(type) + " is not JSON, XML or text");
  }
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
  return r;
}

Result<store::Route> Server::RouteFromLog(int64_t id) const {
  Logged found;
  {
    auto ls = impl_->logMu.lock();
    if (!ls->log.empty()) {
      int64_t first = ls->log.front().entry->ID;
      if (id >= first && id - first < static_cast<int64_t>(ls->log.size())) found = ls->log[size_t(id - first)];
    }
  }
  if (!found.entry) return fail("request is no longer in the log");
  return routeFromExchange(*found.entry, *found.req, found.entry->Source == "upstream");
}

}  // namespace tavolin::server
