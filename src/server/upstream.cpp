// Pass-through of requests that match no route to the upstream, on threads
// of their own.

#include "server/upstream.h"

#include <arpa/inet.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <system_error>
#include <utility>

#include "common/text.h"
#include "server/hops.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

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

// 1 for a "." segment, 2 for "..", with their dots percent-encoded or
// not ("%2e%2E"); else 0.
int dots(std::string_view segment) {
  int n = 0;
  while (!segment.empty()) {
    if (segment[0] == '.') {
      segment.remove_prefix(1);
    } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' && (segment[2] | 0x20) == 'e') {
      segment.remove_prefix(3);
    } else {
      return 0;
    }
    if (++n > 2) return 0;
  }
  return n;
}

// An encoded path ("/a/./b/../c") without its "." and ".." segments
// ("/a/c", RFC 3986 5.2.4); nullopt when a ".." would climb above "/".
std::optional<std::string> withoutDots(std::string_view path) {
  if (path.find('.') == std::string_view::npos && path.find("%2") == std::string_view::npos) return std::string(path);
  std::vector<std::string_view> kept;
  bool changed = false;
  std::string_view rest = path.substr(1);  // after the leading "/"
  for (;;) {
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    int d = dots(segment);
    if (d == 2) {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    }
    if (d != 0) {
      changed = true;
      if (last) kept.emplace_back();  // "/a/.." -> "/": the last segment is empty
    } else {
      kept.push_back(segment);
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  if (!changed) return std::string(path);
  std::string out;
  for (std::string_view segment : kept) out.append("/").append(segment);
  return out.empty() ? std::string("/") : out;
}

// A received query as the URL carries it: as it came, but for the bytes
// that would end it ("#") or that no URL holds (controls, space, DEL).
std::string queryForURL(std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(query.size());
  for (char ch : query) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '#' || c <= 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// The URL `req` is sent to: the upstream's scheme and authority, its path,
// then the request's path (as received, in origin or absolute form) and
// query. Errors: a target that is not a path, a path that leaves the
// upstream's.
Result<std::string> upstreamURL(const Upstream& to, const engine::Request& req) {
  std::string_view path = req.RawPath.empty() ? std::string_view(req.Path) : std::string_view(req.RawPath);
  std::string encoded;
  if (path.empty()) {
    encoded = "/";  // an absolute-form target without a path
  } else if (path.front() != '/') {
    return fail("bad request: the request target " + quote(path) + " does not start with \"/\"");
  } else {
    encoded = req.RawPath.empty() ? encodePath(req.Path) : req.RawPath;
  }
  auto inside = withoutDots(encoded);
  if (!inside) {
    return fail("bad request: the path " + quote(path) + " leads out of the upstream's path " +
                quote(to.BasePath.empty() ? "/" : to.BasePath));
  }
  auto origin = boost::urls::parse_absolute_uri(to.Origin);
  if (!origin) return fail("upstream URL " + quote(to.Origin) + ": " + origin.error().message());
  boost::urls::url u(*origin);
  try {
    u.set_encoded_path(to.BasePath + *inside);
  } catch (const std::exception&) {
    // Thrown for a malformed escape, which the listener and the composer
    // have refused already.
    return fail("bad request: the path " + quote(path) + " has an invalid URL escape");
  }
  std::string url(u.buffer());
  if (!req.RawQuery.empty()) url.append("?").append(queryForURL(req.RawQuery));
  return url;
}

// The one length the upstream's Content-Length fields say ("" without
// any); an error when they say more than one (RFC 9112 6.3).
Result<std::string> contentLength(const engine::Headers& headers) {
  auto it = headers.find("Content-Length");
  if (it == headers.end()) return std::string();
  std::string one;
  std::string all;
  bool differ = false;
  for (const std::string& value : it->second) {
    std::string_view rest = value;
    while (true) {
      size_t comma = rest.find(',');
      std::string_view item = trimSpace(rest.substr(0, comma));
      if (!all.empty()) all += ", ";
      all += item;
      if (one.empty()) one = item;
      differ = differ || item != one;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (differ) return fail("upstream answer has Content-Length values that disagree: " + all);
  return one;
}

// What a failed exchange tells the client and the log.
std::string failureText(const Error& err, std::chrono::milliseconds limit) {
  if (err.is(engine::kFetchRefused)) return "upstream refused the connection: " + err.message();
  if (err.is(engine::kFetchTimedOut))
    return "upstream timed out: no answer within " + FormatDuration(limit) + ": " + err.message();
  if (err.is(engine::kFetchTLS)) return "upstream TLS failed: " + err.message();
  return "upstream failed: " + err.message();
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
  up.Authority = std::string(u.encoded_host_and_port());
  up.Origin = scheme + "://" + up.Authority;
  up.BasePath = std::string(u.encoded_path());
  while (!up.BasePath.empty() && up.BasePath.back() == '/') up.BasePath.pop_back();
  return up;
}

bool namesForbidden(const Upstream& to, const Forbidden& f) {
  auto parsed = boost::urls::parse_absolute_uri(to.Origin);
  if (!parsed) return false;
  boost::urls::url_view u = *parsed;
  unsigned short port = u.has_port() ? u.port_number() : asciiLower(u.scheme()) == "https" ? 443 : 80;
  if (port != f.port) return false;
  boost::asio::ip::address ip;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      ip = boost::asio::ip::address_v4(u.host_ipv4_address().to_bytes());
      break;
    case boost::urls::host_type::ipv6:
      ip = boost::asio::ip::address_v6(u.host_ipv6_address().to_bytes());
      break;
    case boost::urls::host_type::name: {
      std::string name = asciiLower(u.host());
      if (name.ends_with('.')) name.pop_back();
      if (name == "localhost" || name.ends_with(".localhost")) return f.ip.is_loopback();
      // The older numeric forms the resolver takes too: "127.1", "2130706433".
      in_addr v4{};
      if (inet_aton(name.c_str(), &v4) == 0) return false;
      ip = boost::asio::ip::address_v4(ntohl(v4.s_addr));
      break;
    }
    default:
      return false;
  }
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip == f.ip || ip.is_unspecified();
}

namespace {

// Whether a connection to `ip`:`port` lands on `f`.
bool reaches(std::string_view ipText, int port, const Forbidden& f) {
  if (port != f.port) return false;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(std::string(ipText), ec);
  if (ec) return false;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return ip == f.ip || ip.is_unspecified();
}

}  // namespace

UpstreamPool::~UpstreamPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  for (std::thread& t : threads_) t.join();
}

bool UpstreamPool::Submit(Clock::time_point deadline, Job job) {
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
  if (!timer_.joinable()) {
    try {
      timer_ = std::thread([this] { expire(); });
    } catch (const std::system_error&) {
      // No timer: a job late in the queue is told so when a thread takes it.
    }
  }
  queue_.push_back(Waiting{deadline, std::move(job)});
  cv_.notify_one();
  if (deadline < wake_) timerCv_.notify_one();
  return true;
}

void UpstreamPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    Waiting w = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    w.job(Clock::now() < w.deadline);
    w.job = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

void UpstreamPool::expire() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto now = Clock::now();
    auto late = std::stable_partition(queue_.begin(), queue_.end(), [&](const Waiting& w) { return w.deadline > now; });
    if (late != queue_.end()) {
      std::vector<Job> due;
      for (auto it = late; it != queue_.end(); ++it) due.push_back(std::move(it->job));
      queue_.erase(late, queue_.end());
      lock.unlock();
      for (Job& job : due) {
        job(false);
        job = nullptr;
      }
      lock.lock();
      continue;
    }
    wake_ = Clock::time_point::max();
    for (const Waiting& w : queue_) wake_ = std::min(wake_, w.deadline);
    if (wake_ == Clock::time_point::max()) {
      timerCv_.wait(lock);
    } else {
      timerCv_.wait_until(lock, wake_);
    }
  }
}

engine::Response queueTimeout(std::chrono::milliseconds limit, std::string& error) {
  error = "upstream timed out: no answer within " + FormatDuration(limit) + ": still waiting for one of the " +
          std::to_string(UpstreamPool::kUpstreamThreads) + " pass-through threads";
  return textResponse(502, "Tavolin: " + error + "\n");
}

engine::Response passThrough(const PassContext& cx, const Upstream& to, const engine::Request& req,
                             std::string& error, std::vector<std::string>& notes) {
  auto refuse = [&](int status, std::string why) {
    error = std::move(why);
    return textResponse(status, "Tavolin: " + error + "\n");
  };
  auto url = upstreamURL(to, req);
  if (!url) return refuse(400, url.error().message());
  engine::FetchRequest out;
  out.Method = req.Method.empty() ? "GET" : req.Method;
  out.URL = std::move(*url);
  out.FollowRedirects = false;
  out.Decode = false;
  out.Headers = endToEnd(req.Headers);
  // The hop marker of ctx.fetch, with this server's id, so that a request
  // that comes back here unanswered is stopped at once.
  out.Headers[std::string(engine::kLoopHeader)] = {upstreamLoopValue(req.Headers, cx.limit, cx.hopID)};
  // Sent as received, an empty one too, except for a GET or HEAD without
  // one (libcurl would otherwise read a POST's body from standard input).
  if (!req.Body.empty() || (out.Method != "GET" && out.Method != "HEAD")) out.Body = req.Body;
  // Whatever the URL names, the connection must not land on the forbidden
  // address (a name may resolve to it).
  std::string refusedPeer;
  if (cx.forbidden) {
    out.AllowPeer = [&refusedPeer, f = cx.forbidden](std::string_view ip, int port) {
      if (!reaches(ip, port, *f)) return true;
      refusedPeer = ip.find(':') == std::string_view::npos ? std::string(ip) : "[" + std::string(ip) + "]";
      refusedPeer += ":" + std::to_string(port);
      return false;
    };
  }
  notes.push_back("passed through to " + out.URL);

  auto got = cx.client.Do(out, cx.deadline);
  if (!got && !refusedPeer.empty()) return refuse(502, "upstream not used: " + refusedPeer + " is the page's bridge");
  if (!got) return refuse(502, failureText(got.error(), cx.limit));
  if (got->Cut) {
    return refuse(502, "upstream answer too large: its body passes " +
                           std::to_string(engine::kFetchBodyLimit >> 20) + " MiB");
  }
  if (got->Status < 200) {
    return refuse(502, "upstream answered " + std::to_string(got->Status) +
                           ": a switch of protocols is not passed through");
  }
  auto length = contentLength(got->Headers);
  if (!length) return refuse(502, length.error().message());
  engine::Response resp;
  resp.Status = got->Status;
  resp.Headers = endToEnd(got->Headers);
  // The listener writes the length of the body it sends; a HEAD answer has
  // none, and says the upstream's.
  if (out.Method == "HEAD" && !length->empty()) resp.Headers["Content-Length"] = {std::move(*length)};
  resp.Body = std::move(got->Body);
  return resp;
}

}  // namespace tavolin::server
