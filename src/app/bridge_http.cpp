// The headless bridge: the page and the registry over loopback HTTP, the
// events as Server-Sent Events. One I/O thread runs the sockets; calls run
// on a worker pool because operations block (SQLite, script checks).
//
// Every request must pass three checks before anything else happens:
//   Host    127.0.0.1:PORT, localhost:PORT or [::1]:PORT (DNS rebinding:
//           a foreign name that resolves to us still sends its own name)
//   Origin  absent, or http:// + one of those hosts (other sites' pages)
//   token   the first path segment, compared in constant time
// A failure gets 403 and nothing else.

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "common/text.h"

namespace tavolin::app {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace json = boost::json;
using tcp = net::ip::tcp;

constexpr size_t kMaxHeader = 16 * 1024;
constexpr size_t kMaxDownload = 64 * 1024 * 1024;
constexpr auto kKeepAlive = std::chrono::seconds(15);
constexpr auto kIdleTimeout = std::chrono::seconds(120);

std::string hexToken() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // OpenSSL's generator failing is not expected; the kernel's is as good.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    urandom.read(reinterpret_cast<char*>(raw), sizeof raw);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}


// File dialogs of a browser: a save "dialog" hands out a path in a private
// temporary directory and the bridge sends what was written there to the
// browser as a download; an open "dialog" yields the file the page picked
// and uploaded with the call (none: cancelled).
class BrowserDialogs final : public Dialogs {
 public:
  std::optional<std::string> upload;
  std::string savedPath;
  std::string savedName;

  ~BrowserDialogs() override {
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }

  Result<std::string> SaveFile(const SaveDialog& d) override {
    TAVOLIN_ASSIGN_OR_RETURN(std::string dir, tempDir());
    savedName = d.ProposedName;
    savedPath = dir + "/" + d.ProposedName;
    return savedPath;
  }

  Result<std::string> OpenFile(const OpenDialog&) override {
    if (!upload) return std::string();
    TAVOLIN_ASSIGN_OR_RETURN(std::string dir, tempDir());
    std::string path = dir + "/upload";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail("upload: cannot write a temporary file");
    size_t done = 0;
    while (done < upload->size()) {
      ssize_t n = ::write(fd, upload->data() + done, upload->size() - done);
      if (n <= 0) {
        ::close(fd);
        return fail("upload: cannot write a temporary file");
      }
      done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
  }

 private:
  Result<std::string> tempDir() {
    if (!dir_.empty()) return dir_;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavolin-bridge-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a temporary directory");
    dir_ = pattern;
    return dir_;
  }

  std::string dir_;
};

Result<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("read " + path + ": " + ec.message());
  if (size > kMaxDownload) return fail("the file is too large to download");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

struct Shared {
  Shared(App& a, Registry& r, EventHub& h, net::thread_pool& w, std::string t)
      : app(a), reg(r), hub(h), workers(w), token(std::move(t)) {}
  App& app;
  Registry& reg;
  EventHub& hub;
  net::thread_pool& workers;
  std::string token;
  std::vector<std::string> hosts;  // allowed Host values, lower case
  std::atomic<bool> stopping{false};
};

std::string jsonError(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return json::serialize(o);
}

// The answer of one call, computed on a worker thread.
std::string runCall(Shared& sh, const std::string& body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return jsonError("bad call: " + ec.message());
  if (!v.is_object()) return jsonError("bad call: expected an object");
  const json::object& o = v.get_object();
  const json::value* op = o.if_contains("op");
  if (op == nullptr || !op->is_string()) return jsonError("bad call: \"op\" must be a string");
  json::array args;
  if (const json::value* a = o.if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return jsonError("bad call: \"args\" must be an array");
    args = a->get_array();
  }
  BrowserDialogs dialogs;
  if (const json::value* u = o.if_contains("upload"); u != nullptr && !u->is_null()) {
    const json::value* b64 = u->is_object() ? u->get_object().if_contains("base64") : nullptr;
    if (b64 == nullptr || !b64->is_string()) return jsonError("bad call: \"upload.base64\" must be a string");
    auto data = base64Decode(b64->get_string());
    if (!data) return jsonError("bad call: " + data.error().message());
    dialogs.upload = std::move(*data);
  }
  CallContext ctx{&dialogs};
  auto result = sh.reg.Call(op->get_string(), args, ctx);
  if (!result) return jsonError(result.error().message());
  json::object answer;
  answer["ok"] = true;
  if (!dialogs.savedPath.empty() && result->is_string() && result->get_string() == dialogs.savedPath) {
    auto data = readSmallFile(dialogs.savedPath);
    if (!data) return jsonError(data.error().message());
    json::object dl;
    dl["name"] = dialogs.savedName;
    dl["base64"] = base64Encode(*data);
    answer["result"] = dialogs.savedName;
    answer["download"] = std::move(dl);
  } else {
    answer["result"] = std::move(*result);
  }
  return json::serialize(answer);
}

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
    return true;
  }

  // The path after "/TOKEN", or nullopt when the token is missing or wrong.
  std::optional<std::string_view> underToken(std::string_view path) const {
    const std::string& token = sh_->token;
    if (path.size() < 1 + token.size() || path[0] != '/') return std::nullopt;
    std::string_view got = path.substr(1, token.size());
    if (CRYPTO_memcmp(got.data(), token.data(), token.size()) != 0) return std::nullopt;
    std::string_view rest = path.substr(1 + token.size());
    if (!rest.empty() && rest[0] != '/') return std::nullopt;
    return rest;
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
    auto rest = underToken(path);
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
      auto self = shared_from_this();
      net::post(sh_->workers, [self, body = std::move(req.body())]() mutable {
        std::string answer = runCall(*self->sh_, body);
        net::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
          self->reply(http::status::ok, "application/json", std::move(answer), false);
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
  net::steady_timer timer_{stream_.get_executor()};
  std::chrono::steady_clock::time_point lastSent_ = std::chrono::steady_clock::now();
};

class Bridge final : public HeadlessBridge {
 public:
  Bridge(App& app, Registry& reg, EventHub& hub) : sh_(std::make_shared<Shared>(app, reg, hub, workers_, hexToken())) {}

  ~Bridge() override {
    sh_->stopping = true;
    if (io_.joinable()) {
      std::promise<void> closed;
      net::post(ioc_, [this, &closed] {
        beast::error_code ec;
        acceptor_.close(ec);
        for (auto& w : *sessions_.lock()) {
          if (auto s = w.lock()) s->Close();
        }
        closed.set_value();
      });
      closed.get_future().wait();
    }
    // Running calls end first; their answers go nowhere.
    workers_.join();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Result<void> Listen(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail("bridge address " + quote(address) + " has no port");
    std::string host = address.substr(0, colon);
    std::string portText = address.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (asciiLower(host) == "localhost") host = "127.0.0.1";
    beast::error_code ec;
    auto ip = net::ip::make_address(host, ec);
    if (ec || !ip.is_loopback()) return fail("bridge address " + quote(address) + " is not a loopback address");
    char* end = nullptr;
    long port = std::strtol(portText.c_str(), &end, 10);
    if (portText.empty() || *end != '\0' || port < 0 || port > 65535) {
      return fail("bridge address " + quote(address) + " has a bad port");
    }
    tcp::endpoint ep(ip, static_cast<unsigned short>(port));
    acceptor_.open(ep.protocol(), ec);
    if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return fail("listen on " + address + ": " + ec.message());
    unsigned short bound = acceptor_.local_endpoint().port();
    std::string p = std::to_string(bound);
    std::string ipText = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    sh_->hosts = {"127.0.0.1:" + p, "localhost:" + p, "[::1]:" + p};
    if (ipText != "127.0.0.1" && ipText != "[::1]") sh_->hosts.push_back(asciiLower(ipText) + ":" + p);
    addr_ = ipText + ":" + p;
    url_ = "http://" + addr_ + "/" + sh_->token + "/";
    accept();
    io_ = std::thread([this] { ioc_.run(); });
    return {};
  }

  const std::string& URL() const override { return url_; }
  const std::string& Address() const override { return addr_; }

 private:
  void accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) {
        if (!acceptor_.is_open() || sh_->stopping) return;
        accept();
        return;
      }
      auto s = std::make_shared<Session>(std::move(socket), sh_);
      {
        auto list = sessions_.lock();
        std::erase_if(*list, [](const std::weak_ptr<Session>& w) { return w.expired(); });
        list->push_back(s);
      }
      s->Start();
      accept();
    });
  }

  // Declared first, destroyed last: pending handlers (and the sessions they
  // hold) go with it, after everything they might reach.
  net::io_context ioc_{1};
  net::thread_pool workers_{8};
  std::shared_ptr<Shared> sh_;
  tcp::acceptor acceptor_{ioc_};
  Guarded<std::vector<std::weak_ptr<Session>>> sessions_;
  std::thread io_;
  std::string addr_;
  std::string url_;
};

}  // namespace

std::string BridgeAddressFromEnv() {
  const char* env = std::getenv("TAVOLIN_BRIDGE_ADDR");
  if (env != nullptr && *env != '\0') return env;
  return "127.0.0.1:0";
}

Result<std::unique_ptr<HeadlessBridge>> StartHeadlessBridge(App& app, Registry& reg, EventHub& hub,
                                                            const std::string& address) {
  auto b = std::make_unique<Bridge>(app, reg, hub);
  TAVOLIN_TRY(b->Listen(address));
  return std::unique_ptr<HeadlessBridge>(std::move(b));
}

}  // namespace tavolin::app
