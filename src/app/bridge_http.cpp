// One connection of the headless bridge: the checks every request passes
// first, the page's files, calls handed to the worker pool, and the events
// as Server-Sent Events.
//
// Every request must pass three checks before anything else happens:
//   Host    127.0.0.1:PORT, localhost:PORT or [::1]:PORT (DNS rebinding:
//           a foreign name that resolves to us still sends its own name)
//   Origin  absent, or http:// + one of those hosts (other sites' pages)
//   token   the first path segment, compared in constant time
//   CDN-Loop without a "tavolin" entry: a request Tavolin sent on (its
//           pass-through, a script's fetch) never reaches the bridge, even
//           with a Host that passes
// A failure gets 403 and nothing else.

#include "app/bridge_impl.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>

#include "app/page.h"
#include "common/text.h"
#include "engine/engine.h"
#include "sockets/sockets.h"

namespace tavolin::app::bridge {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeader = 16 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// Whether a CDN-Loop value ("a.example, tavolin; ms=950") holds Tavolin's
// own entry. A comma inside a quoted parameter may split it wrongly; that
// can only refuse more.
bool sentByTavolin(std::string_view value) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view entry = value.substr(0, comma);
    if (asciiEqualFold(trimSpace(entry.substr(0, entry.find(';'))), engine::kLoopID)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<Shared> sh) : stream_(std::move(socket)), sh_(std::move(sh)) {}

  ~Session() {
    if (sub_) sh_->hub.Unsubscribe(sub_);
  }

  void Start() { doRead(); }

  void Close() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
    timer_.cancel();
    callHold_.reset();  // a call's answer, when it comes, finds no session
  }

 private:
  void doRead() {
    parser_.emplace();
    parser_->body_limit(kMaxCallBody);
    parser_->header_limit(kMaxHeader);
    stream_.expires_after(kIdleTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      reply(http::status::payload_too_large, "application/json",
            jsonError("request body too large (limit " + std::to_string(kMaxCallBody / (1024 * 1024)) + " MiB)"),
            true);
      return;
    }
    if (ec == http::error::header_limit) {
      reply(http::status::request_header_fields_too_large, "text/plain; charset=utf-8", "headers too large\n", true);
      return;
    }
    if (ec) {
      Close();
      return;
    }
    handle(parser_->release());
  }

  bool allowed(const http::request<http::string_body>& req) const {
    auto host = req.find(http::field::host);
    if (host == req.end()) return false;
    std::string h = asciiLower(host->value());
    bool hostOK = false;
    for (const auto& a : sh_->hosts) hostOK = hostOK || h == a;
    if (!hostOK) return false;
    auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
      std::string o = asciiLower(origin->value());
      bool originOK = false;
      for (const auto& a : sh_->hosts) originOK = originOK || o == "http://" + a;
      if (!originOK) return false;
    }
    // Exactly one Host, and no second Origin that could say otherwise.
    if (req.count(http::field::host) != 1 || req.count(http::field::origin) > 1) return false;
    for (const auto& f : req) {
      if (beast::iequals(f.name_string(), engine::kLoopHeader) && sentByTavolin(f.value())) return false;
    }
    return true;
  }

  void handle(http::request<http::string_body> req) {
    keepAlive_ = req.keep_alive();
    version_ = req.version();
    if (!allowed(req)) {
      reply(http::status::forbidden, "text/plain; charset=utf-8", "forbidden\n", true);
      return;
    }
    std::string_view target = req.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (sh_->control) {
      if (auto decoded = percentDecode(path); decoded && server::IsReserved(*decoded)) {
        return control(std::move(req), std::move(*decoded));
      }
    }
    auto rest = underToken(path, sh_->token);
    if (!rest) {
      reply(http::status::forbidden, "text/plain; charset=utf-8", "forbidden\n", true);
      return;
    }
    if (rest->empty()) {
      // "/TOKEN" -> "/TOKEN/", so that the page's relative paths keep the token.
      auto res = std::make_shared<http::response<http::string_body>>(http::status::permanent_redirect, version_);
      res->set(http::field::location, "/" + sh_->token + "/");
      res->prepare_payload();
      write(std::move(res), false);
      return;
    }
    if (*rest == "/api/call") {
      if (req.method() != http::verb::post) {
        reply(http::status::method_not_allowed, "application/json", jsonError("use POST"), false);
        return;
      }
      // The answer may come from another thread, long after (the composer
      // waiting on the network): the session keeps itself until it writes
      // the answer or closes, and the answer reaches it through a weak
      // reference, posted to its I/O thread.
      callHold_ = shared_from_this();
      std::weak_ptr<Session> weak = callHold_;
      auto exec = stream_.get_executor();
      std::shared_ptr<Shared> sh = sh_;
      sh->callStarted();
      net::post(sh->workers, [sh, weak, exec, body = std::move(req.body())]() {
        startCall(*sh, body, [sh, weak, exec](std::string answer) {
          net::post(exec, [weak, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) self->answerCall(std::move(answer));
          });
          sh->callEnded();
        });
      });
      return;
    }
    if (*rest == "/api/events") {
      if (req.method() != http::verb::get) {
        reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "use GET\n", false);
        return;
      }
      startEvents();
      return;
    }
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      reply(http::status::method_not_allowed, "text/plain; charset=utf-8", "method not allowed\n", false);
      return;
    }
    const PageFile* f = FindPageFile(rest->substr(1));
    if (f == nullptr) {
      reply(http::status::not_found, "text/plain; charset=utf-8", "not found\n", false);
      return;
    }
    bool head = req.method() == http::verb::head;
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version_);
    res->set(http::field::content_type, f->ContentType);
    res->body() = head ? std::string() : std::string(f->Data);
    res->prepare_payload();
    if (head) res->content_length(f->Data.size());
    write(std::move(res), false);
  }

  void answerCall(std::string answer) {
    auto self = std::move(callHold_);
    reply(http::status::ok, "application/json", std::move(answer), false);
  }

  // A request under the reserved prefix, as the server's listeners hand it
  // on: to the control API, whose answer comes back on this connection.
  void control(http::request<http::string_body> req, std::string path) {
    engine::Request r;
    r.Method = std::string(req.method_string());
    r.Scheme = "http";
    r.Host = std::string(req[http::field::host]);
    std::string_view target = req.target();
    size_t q = target.find('?');
    std::string_view raw = target.substr(0, q);
    if (raw != path) r.RawPath = std::string(raw);
    r.Path = std::move(path);
    if (q != std::string_view::npos) r.RawQuery = std::string(target.substr(q + 1));
    for (const auto& f : req) r.Headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
    r.Body = std::move(req.body());
    beast::error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) r.RemoteAddr = sockets::endpointText(peer);
    bool head = req.method() == http::verb::head;
    sh_->control(std::move(r), [self = shared_from_this(), head](engine::Response&& resp) {
      net::post(self->stream_.get_executor(), [self, head, resp = std::move(resp)]() mutable {
        auto res = std::make_shared<http::response<http::string_body>>(
            static_cast<http::status>(resp.Status), self->version_);
        for (const auto& [name, values] : resp.Headers) {
          for (const auto& v : values) res->insert(name, v);
        }
        size_t length = resp.Body.size();
        if (!head) res->body() = std::move(resp.Body);
        res->prepare_payload();
        if (head) res->content_length(length);
        self->write(std::move(res), false);
      });
    });
  }

  void reply(http::status status, std::string_view type, std::string body, bool close) {
    auto res = std::make_shared<http::response<http::string_body>>(status, version_);
    res->set(http::field::content_type, type);
    res->body() = std::move(body);
    res->prepare_payload();
    write(std::move(res), close);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res, bool close) {
    res->set(http::field::cache_control, "no-store");
    res->set("X-Content-Type-Options", "nosniff");
    res->set("X-Frame-Options", "DENY");
    // Keeps the token out of Referer headers to other sites, while the
    // page's own POSTs still carry their real Origin ("no-referrer" would
    // make it "null").
    res->set("Referrer-Policy", "same-origin");
    res->keep_alive(keepAlive_ && !close && !sh_->stopping);
    stream_.expires_after(kIdleTimeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      if (!res->keep_alive()) {
        self->linger();
        return;
      }
      self->doRead();
    });
  }

  // Ends the connection after an answer that closes it: stop sending, then
  // read away what the client still sends (for a while), so that the
  // kernel does not reset the connection and lose the answer (a refused
  // oversized body is still on its way).
  void linger() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    stream_.async_read_some(net::buffer(*scratch), [self = shared_from_this(), scratch](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > 2 * kMaxCallBody || self->sh_->stopping) {
        self->Close();
        return;
      }
      self->drain();
    });
  }

  // Server-Sent Events: one message per batch, taken every 50 ms; a comment
  // line every 15 s while idle, which also finds pages that went away.
  void startEvents() {
    sub_ = sh_->hub.Subscribe();
    stream_.expires_never();
    std::string head =
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "\r\n"
        "retry: 1000\n\n";
    sendRaw(std::move(head));
  }

  void sendRaw(std::string data) {
    auto buf = std::make_shared<std::string>(std::move(data));
    net::async_write(stream_.socket(), net::buffer(*buf), [self = shared_from_this(), buf](beast::error_code ec, size_t) {
      if (ec) {
        self->Close();
        return;
      }
      self->waitEvents();
    });
  }

  void waitEvents() {
    timer_.expires_after(EventHub::kBatchInterval);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->sh_->stopping) {
        self->Close();
        return;
      }
      std::vector<Event> batch = self->sub_->Take();
      auto now = std::chrono::steady_clock::now();
      if (!batch.empty()) {
        self->lastSent_ = now;
        self->sendRaw("data: " + EncodeBatch(batch) + "\n\n");
      } else if (now - self->lastSent_ >= kKeepAlive) {
        self->lastSent_ = now;
        self->sendRaw(": keep-alive\n\n");
      } else {
        self->waitEvents();
      }
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<Shared> sh_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
  size_t drained_ = 0;
  unsigned version_ = 11;
  std::shared_ptr<Subscription> sub_;
  std::shared_ptr<Session> callHold_;  // set while a call's answer is awaited
  net::steady_timer timer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
};

std::shared_ptr<Session> startSession(tcp::socket socket, std::shared_ptr<Shared> sh) {
  auto s = std::make_shared<Session>(std::move(socket), std::move(sh));
  s->Start();
  return s;
}

void closeSession(Session& s) { s.Close(); }

}  // namespace tavolin::app::bridge
