#include "server/listener.h"

#include "server/tls_stream.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <array>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "certs/certs.h"
#include "common/guarded.h"
#include "server/server.h"

namespace tavolin::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

constexpr int64_t kReadTimeoutMs = 30000;  // the header, and the body between reads
constexpr auto kLingerTime = std::chrono::seconds(1);  // the sweep adds up to one more
constexpr size_t kLingerLimit = 32u << 20;  // what a refused client may still send
constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
constexpr uint64_t kBodyLimit = 16u << 20;  // 16 MiB; one byte more is refused
constexpr size_t kCopyBodyLimit = 16 << 10;  // answer bodies copied behind their header
// Buffers larger than this are not kept by a connection waiting for its
// next request.
constexpr size_t kIdleBufferLimit = 4 << 10;
// Memory goes back to the system once at least this many connections have
// ended since the peak and at most half the peak is left (a burst is over).
constexpr size_t kTrimAfter = 64;

// TAVOLIN_READ_TIMEOUT_MS, read once: tests shorten the read limits with it.
int64_t readTimeoutTicks() {
  static const int64_t ticks = [] {
    int64_t ms = kReadTimeoutMs;
    if (const char* v = std::getenv("TAVOLIN_READ_TIMEOUT_MS")) {
      std::string_view text(v);
      int64_t parsed = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
      if (ec == std::errc() && end == text.data() + text.size() && parsed > 0) ms = parsed;
    }
    return std::chrono::nanoseconds(std::chrono::milliseconds(ms)).count();
  }();
  return ticks;
}

// What the sweep and Shutdown ask of a connection, whatever its stream.
// Called from other threads than the connection's, a few times a second,
// never per byte.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Waiting for a request's header (or the TLS handshake), refused and
  // lingering, or closing: closed at once.
  virtual void closeIfIdle() = 0;
  // Closes what the client is late for (see Session::closeIfLate).
  virtual void closeIfLate(int64_t now) = 0;
  virtual void closeNow() = 0;
};

}  // namespace

struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(IOPool& io, std::string s, Listener::Handler h, std::shared_ptr<certs::Authority> ca,
                std::unique_ptr<net::ssl::context> context)
      : pool(io), acceptor(net::make_strand(io.context())), sweeper(acceptor.get_executor()), scheme(std::move(s)),
        handler(std::move(h)), authority(std::move(ca)), tls(std::move(context)) {}

  IOPool& pool;
  tcp::acceptor acceptor;
  net::steady_timer sweeper;  // closes connections whose client is late
  std::string scheme;
  Listener::Handler handler;
  // HTTPS only: the TLS settings every connection's SSL is made from. Its
  // client hello callback points at `authority`, declared first so that it
  // outlives the context.
  std::shared_ptr<certs::Authority> authority;
  std::unique_ptr<net::ssl::context> tls;
  std::atomic<bool> draining{false};
  const int64_t readTimeout = readTimeoutTicks();  // steady clock ticks

  // The live sessions, and the most there were since memory was last
  // given back: locked by a Session's start and destructor, by live() (the
  // sweep, Shutdown), by the sweep's trim and by Shutdown's wait, never
  // while a Session's mu_ is wanted. `emptied` is notified under that lock
  // when the map runs empty.
  struct Sessions {
    std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> map;
    size_t peak = 0;
  };
  Guarded<Sessions> sessions;
  std::condition_variable emptied;

  void accept();
  void sweep();
  void trimAfterBurst();
  std::vector<std::shared_ptr<SessionBase>> live();
};

namespace {

int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The connection being processed on this thread: a reply given while the
// handler is still running is written at once, without a hop through the
// io_context.
thread_local const void* tlsCurrent = nullptr;

// The written header lines of maps that answer many requests (a static
// route's, the text answers'), by the map's address, a few per thread. A
// slot holds its map, so the address is not reused while it is cached.
struct HeaderLines {
  std::shared_ptr<const engine::Headers> map;
  std::string lines;
};
thread_local std::array<HeaderLines, 4> tlsLines;
thread_local unsigned tlsNextSlot = 0;

// Appends "Name: value\r\n" for each header the server does not set
// itself. Names that cannot be written are left out; control characters
// other than tab inside a value (CR and LF among them, NUL, DEL) become
// spaces, so a value never starts a header of its own nor holds a byte
// that clients read differently.
void appendHeaderLines(std::string& h, const engine::Headers& headers) {
  for (const auto& [name, values] : headers) {
    if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
        beast::iequals(name, "Connection")) {
      continue;
    }
    for (const auto& v : values) {
      if (!appendHeaderName(h, name)) break;
      h += ": ";
      size_t at = h.size();
      h += v;
      for (size_t i = at; i < h.size(); ++i) {
        auto c = static_cast<unsigned char>(h[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f) h[i] = ' ';
      }
      h += "\r\n";
    }
  }
}

// The length a bodyless HEAD answer says its GET would have (a
// passed-through upstream's): its one Content-Length when that is a
// number, else "".
std::string_view headLength(const engine::Headers* headers) {
  if (headers == nullptr) return {};
  auto it = headers->find("Content-Length");
  if (it == headers->end() || it->second.size() != 1) return {};
  std::string_view v = it->second.front();
  if (v.empty() || v.size() > 19 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return {};
  return v;
}

void appendHeaders(std::string& h, const std::shared_ptr<const engine::Headers>& headers) {
  if (!headers) return;
  // A map only this answer's entry holds is not worth a slot.
  if (headers.use_count() == 1) return appendHeaderLines(h, *headers);
  for (const HeaderLines& slot : tlsLines) {
    if (slot.map == headers) {
      h += slot.lines;
      return;
    }
  }
  size_t at = h.size();
  appendHeaderLines(h, *headers);
  HeaderLines& slot = tlsLines[tlsNextSlot++ % tlsLines.size()];
  slot.map = headers;
  slot.lines.assign(h, at);
}

// One connection over a plain socket or a TLS stream (Stream is
// tcp::socket or TLSStream; the choice is made once per
// listener, so the plain path pays nothing for TLS). Its operations form one
// chain (TLS handshake, read header, read body, answer, write, read the next
// header), so at most one of its handlers runs at a time.
//
// Locking. `mu_` (a plain mutex) guards every member below it and every use
// of the stream (a TLSStream's own steps, between the calls made here, take
// its lock instead, which is taken under `mu_` and never the other way
// round). It is taken once at each entry from outside the chain: the
// completion of a read or a write (on the connection's I/O thread), the
// write a script's answer posts there, the sweep's closeIfLate and
// Shutdown's closeIfIdle / closeNow (other threads). Nothing under it takes
// it again: no stream runs a completion inside the call that starts the
// operation, and a reply given while process() still runs the handler on
// this thread (tlsCurrent) writes without locking, since process() holds
// it. The sweep and Shutdown collect the sessions under the lock of
// ListenerState::sessions and release it before they take a session's
// `mu_`; the destructor takes that lock alone, as the last reference goes,
// when no `mu_` is held.
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTLS = !std::is_same_v<Stream, tcp::socket>;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;
  using std::enable_shared_from_this<Session<Stream>>::weak_from_this;

 public:
  template <class... Layer>
  Session(tcp::socket socket, std::shared_ptr<ListenerState> ls, Layer&... layer)
      : socket_(std::move(socket), layer...), ls_(std::move(ls)) {
    error_code ec;
    auto ep = tcpSocket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }

  ~Session() {
    auto sessions = ls_->sessions.lock();
    sessions->map.erase(this);
    if (sessions->map.empty()) ls_->emptied.notify_all();
  }

  void start() {
    {
      auto sessions = ls_->sessions.lock();
      sessions->map.emplace(this, weak_from_this());
      sessions->peak = std::max(sessions->peak, sessions->map.size());
    }
    std::lock_guard lock(mu_);
    if (ls_->draining) return close();
    if constexpr (kTLS) {
      // The handshake counts as reading the header: the header's limit
      // covers a client that never finishes it.
      reading_ = true;
      deadline_ = steadyNow() + ls_->readTimeout;
      socket_.async_handshake([self = shared_from_this()](error_code ec) {
        std::lock_guard inner(self->mu_);
        if (self->closed_) return;
        if (ec && self->socket_.plaintext()) {
          return self->refuse(400, "Tavolin: client sent an HTTP request to an HTTPS server\n");
        }
        if (ec) return self->close();  // no certificate, an old protocol, a client gone
        self->readHeader();
      });
    } else {
      error_code ec;
      socket_.non_blocking(true, ec);  // answers are first sent without waiting (write)
      readHeader();
    }
  }

  // Waiting for a header, refused and lingering, or ending its TLS session.
  void closeIfIdle() override {
    std::lock_guard lock(mu_);
    if (reading_ || lingering_ || closing_) close();
  }
  // From the sweep: a header not whole in time (a TLS handshake included),
  // a lingering refusal and a TLS close the client does not answer end
  // here; a body that stopped coming is answered 408 on the connection's
  // own thread, as the read waiting for it completes there.
  void closeIfLate(int64_t now) override {
    std::lock_guard lock(mu_);
    if (closed_ || deadline_ == 0 || deadline_ >= now) return;
    if (reading_ || lingering_ || closing_) return close();
    net::post(socket_.get_executor(), [self = shared_from_this()] {
      std::lock_guard inner(self->mu_);
      if (self->closed_ || self->reading_ || self->lingering_ || self->deadline_ == 0 ||
          self->deadline_ >= steadyNow()) {
        return;
      }
      self->refuse(408, "Tavolin: request body timed out\n");
    });
  }
  void closeNow() override {
    std::lock_guard lock(mu_);
    close();
  }

 private:
  // The TCP socket, for the constructor (later uses go through the
  // stream, see closeSocket).
  tcp::socket& tcpSocket() {
    if constexpr (kTLS) return socket_.next_layer();
    else return socket_;
  }

  // Closes the socket; with `reset`, SO_LINGER 0 first, so that the kernel
  // sends RST instead of FIN (a shutdown first would send the FIN). The
  // TLS stream does it under its own lock, as its steps use the socket
  // outside mu_.
  void closeSocket(bool reset) {
    if constexpr (kTLS) {
      socket_.close(reset);
    } else {
      error_code ec;
      if (reset) socket_.set_option(net::socket_base::linger(true, 0), ec);
      else socket_.shutdown(tcp::socket::shutdown_both, ec);
      socket_.close(ec);
    }
  }

  // Ends the connection at once.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    closeSocket(false);
  }

  // Ends the connection after a whole answer: over TLS the close_notify
  // goes out first, and the client's is awaited for a second or two (the
  // sweep closes it after kLingerTime), so that the client can tell the
  // end from a cut.
  void finish() {
    if constexpr (kTLS) {
      if (closed_ || closing_) return;
      closing_ = true;
      deadline_ = steadyNow() + std::chrono::nanoseconds(kLingerTime).count();
      socket_.async_shutdown([self = shared_from_this()](error_code) {
        std::lock_guard lock(self->mu_);
        self->close();
      });
    } else {
      close();
    }
  }

  // Starts the next request: what is buffered already is parsed first.
  void readHeader() {
    if (closed_) return;
    watching_ = false;
    // A large upload's read buffer or a large answer's copy is not kept
    // for a connection that may idle for long.
    if (!readPending_ && buffer_.size() == 0 && buffer_.capacity() > kIdleBufferLimit) buffer_.shrink_to_fit();
    if (head_buf_.capacity() > kIdleBufferLimit) head_buf_ = std::string();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    headerSeen_ = false;
    reading_ = true;
    deadline_ = steadyNow() + ls_->readTimeout;
    parse();
  }

  static bool isParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
  }

  // Pipelined requests are answered in this loop, not by recursion: an
  // answer written at once starts the next request from inside process(),
  // which only marks it for the loop.
  void parse() {
    if (parsing_) {
      again_ = true;
      return;
    }
    parsing_ = true;
    do {
      again_ = false;
      step();
    } while (again_ && !closed_);
    parsing_ = false;
  }

  // Feeds the buffer to the parser until the request is whole, the buffer
  // runs dry (then reads) or something is wrong.
  void step() {
    for (;;) {
      error_code ec = http::error::need_more;
      size_t used = 0;
      if (buffer_.size() > 0) {
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          // Beast keeps a field's name and value lengths in 16 bits and
          // throws for a longer one (a name of 65,534 bytes, a value of
          // 65,534); such a field is a header too large like any other.
          ec = http::error::header_limit;
        }
        buffer_.consume(used);
      }
      if (ec == http::error::need_more || (!ec && used == 0 && !parser_->is_done())) return readSome();
      if (ec) return failed(ec);
      if (!headerSeen_ && parser_->is_header_done()) {
        headerSeen_ = true;
        reading_ = false;
        // The body, if any, is timed between reads (onRead re-arms this).
        deadline_ = parser_->is_done() ? 0 : steadyNow() + ls_->readTimeout;
        if (!parser_->is_done() && !continueIfAsked()) return;
        parser_->eager(true);
      }
      if (parser_->is_done()) return process();
    }
  }

  void readSome() {
    if (readPending_) return;  // a watching read is under way; its bytes are parsed as they come
    size_t room = std::clamp<size_t>(buffer_.capacity() - buffer_.size(), 512, 65536);
    readPending_ = true;
    socket_.async_read_some(buffer_.prepare(room), [self = shared_from_this()](error_code ec, size_t n) {
      std::lock_guard lock(self->mu_);
      self->onRead(ec, n);
    });
  }

  void onRead(error_code ec, size_t n) {
    readPending_ = false;
    if (closed_) return;
    buffer_.commit(n);
    if (lingering_) return discard(ec);
    if (ec) return close();  // the client went away, mid-request, between requests or while answered
    if (watching_) return;  // a request sent ahead: kept for after the answer
    if (headerSeen_ && n > 0) deadline_ = steadyNow() + ls_->readTimeout;  // the body moves
    parse();
  }

  void failed(error_code ec) {
    if (ec == http::error::body_limit) return refuse(413, "Tavolin: request body too large\n");
    if (ec == http::error::header_limit) return refuse(431, "Tavolin: request header too large\n");
    if (!isParseError(ec)) return close();
    refuse(400, std::string(headerSeen_ ? "Tavolin: reading body: " : "Tavolin: bad request: ") + ec.message() + "\n");
  }

  // "Expect: 100-continue": the interim answer goes out before the body is
  // read. False while it is being sent; the parse goes on after it.
  bool continueIfAsked() {
    auto& msg = parser_->get();
    if (msg.version() < 11 || !beast::iequals(msg[http::field::expect], "100-continue")) return true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    deadline_ = 0;  // no 408 may overlap this write; the body is timed from its end
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](error_code ec, size_t) {
                       std::lock_guard lock(self->mu_);
                       if (ec) return self->close();
                       if (self->closed_ || self->lingering_) return;
                       self->deadline_ = steadyNow() + self->ls_->readTimeout;
                       self->parser_->eager(true);
                       self->parse();
                     });
    return false;
  }

  void process() {
    deadline_ = 0;  // the client owes nothing until the answer is out
    auto& msg = parser_->get();
    engine::Request req;
    req.Method = std::string(msg.method_string());
    req.Scheme = ls_->scheme;
    unsigned hosts = 0;
    bool coded = false;
    for (const auto& f : msg) {
      if (f.name() == http::field::host) {  // carried by Host
        if (hosts++ == 0) req.Host = std::string(f.value());
        continue;
      }
      if (f.name() == http::field::transfer_encoding) coded = true;
      req.Headers[CanonicalHeaderKey(f.name_string())].emplace_back(f.value());
    }
    // Without chunked last, the body's end is unknown: what follows must
    // not be taken for a request (RFC 9112 6.3).
    if (coded && !parser_->chunked()) {
      return refuse(400, "Tavolin: bad request: Transfer-Encoding does not end in chunked\n");
    }
    if (hosts > 1) return refuse(400, "Tavolin: bad request: more than one Host header\n");
    if (hosts == 0 && msg.version() >= 11) return refuse(400, "Tavolin: bad request: missing Host header\n");
    std::string_view target = msg.target();
    if (!target.empty() && target.front() == '/') {
      // Origin form, the usual case: path and query split by hand.
      size_t q = target.find('?');
      std::string_view path = target.substr(0, q);
      if (path.find('%') == std::string_view::npos) {
        req.Path = std::string(path);
      } else {
        auto decoded = percentDecode(path);
        if (!decoded) return refuse(400, "Tavolin: bad request: invalid URL escape\n");
        req.Path = std::move(*decoded);
        req.RawPath = std::string(path);
      }
      if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    } else {
      auto url = boost::urls::parse_uri_reference(target);
      if (!url) return refuse(400, "Tavolin: bad request: invalid request target\n");
      req.Path = url->path();
      if (url->encoded_path() != req.Path) req.RawPath = std::string(url->encoded_path());
      if (url->has_query()) req.RawQuery = std::string(url->encoded_query());
      // An absolute-form target names the host, whatever Host says (RFC 9112 3.2.2).
      if (url->has_authority()) req.Host = std::string(url->encoded_host_and_port());
    }
    req.Body = std::move(msg.body());
    req.RemoteAddr = remote_;
    keepAlive_ = parser_->keep_alive();
    head_ = msg.method_string() == "HEAD";
    version_ = msg.version();
    parser_.reset();

    const void* outer = tlsCurrent;
    tlsCurrent = this;
    ls_->handler(std::move(req), [self = shared_from_this()](std::shared_ptr<const Entry> e, engine::Response&& resp) {
      if (tlsCurrent == self.get()) return self->write(e->RespHeaders, std::move(resp));  // mu_ is held by process()
      net::post(self->socket_.get_executor(), [self, e = std::move(e), resp = std::move(resp)]() mutable {
        std::lock_guard lock(self->mu_);
        self->write(e->RespHeaders, std::move(resp));
      });
    });
    tlsCurrent = outer;
  }

  // What follows a write that had to wait: the next request, or the end.
  auto afterWrite(bool keep) {
    return [self = shared_from_this(), keep](error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      self->body_buf_ = std::string();  // an idle connection holds no body
      if (ec) return self->close();
      if (!keep) return self->finish();
      self->readHeader();
    };
  }

  // 1xx, 204 and 304 answers end with their header (RFC 9110 6.4.1).
  static bool bodylessStatus(unsigned status) { return status < 200 || status == 204 || status == 304; }

  // The status line and the header lines of an answer into head_buf_;
  // the caller adds the framing and the blank line. Returns the status
  // written.
  unsigned startHead(const std::shared_ptr<const engine::Headers>& headers, int code) {
    unsigned status = code >= 100 && code <= 999 ? unsigned(code) : 500u;
    std::string& h = head_buf_;
    h.clear();
    h += version_ == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    h += std::to_string(status);
    h += ' ';
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
    h += reason == "<unknown-status>" ? std::string_view("status code ") : reason;
    if (reason == "<unknown-status>") h += std::to_string(status);
    h += "\r\n";
    appendHeaders(h, headers);
    return status;
  }

  void write(const std::shared_ptr<const engine::Headers>& headers, engine::Response&& r) {
    if (closed_) return;
    const engine::Fault& fault = r.Fault;
    if (fault.Delay.count() > 0 || fault.Break != engine::Fault::Kind::None) [[unlikely]] {
      return writeFaulty(headers, std::move(r));
    }
    unsigned status = startHead(headers, r.Status);
    bool bodyless = bodylessStatus(status);
    std::string& h = head_buf_;
    if (!bodyless) {
      h += "Content-Length: ";
      std::string_view said = head_ && r.Body.empty() ? headLength(headers.get()) : std::string_view();
      if (said.empty()) h += std::to_string(r.Body.size());
      else h += said;
      h += "\r\n";
    }
    bool keep = keepAlive_ && !ls_->draining;
    if (!keep) h += "Connection: close\r\n";
    else if (version_ == 10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    if (fault.BytesPerSecond > 0 && !head_ && !bodyless && !r.Body.empty()) [[unlikely]] {
      return writeSlowly(std::move(r.Body), fault.BytesPerSecond, keep);
    }
    if (head_ || bodyless || r.Body.size() <= kCopyBodyLimit) {
      // One buffer: a plain send, cheaper than a gathering one. It mostly
      // fits the socket's buffer at once, and then the next request is read
      // without a trip through the io_context. A TLS stream cannot try a
      // send and take back what did not fit: it always writes through Asio.
      if (!head_ && !bodyless) h += r.Body;
      size_t sent = 0;
      if constexpr (!kTLS) {
        error_code ec;
        sent = socket_.write_some(net::buffer(head_buf_), ec);
        if (!ec && sent == head_buf_.size()) return keep ? readHeader() : close();
        if (ec == net::error::would_block || ec == net::error::try_again) sent = 0;
        else if (ec) return close();
      }
      net::async_write(socket_, net::buffer(head_buf_) + sent, afterWrite(keep));
      return;
    }
    body_buf_ = std::move(r.Body);
    std::array<net::const_buffer, 2> bufs{net::buffer(head_buf_), net::buffer(body_buf_)};
    net::async_write(socket_, bufs, afterWrite(keep));
  }

  // The faults a script can ask for (engine::Fault), on this connection's
  // own timer: no thread waits, other connections go on, and a close
  // (Shutdown's included, or the client's, which the watching read sees)
  // cancels what is pending and frees the answer. The client owes nothing
  // meanwhile (deadline_ stays 0), as while any answer is made.
  void writeFaulty(const std::shared_ptr<const engine::Headers>& headers, engine::Response&& r) {
    using Kind = engine::Fault::Kind;
    if (r.Fault.Delay.count() > 0) {
      auto delay = std::exchange(r.Fault.Delay, {});
      watch();
      return after(std::chrono::steady_clock::now() + delay,
                   [this, headers, r = std::move(r)]() mutable { write(headers, std::move(r)); });
    }
    switch (r.Fault.Break) {
      case Kind::Reset: return reset();
      case Kind::Empty: return finish();
      case Kind::BadChunked: return writeBadChunked(headers, r);
      case Kind::None: return write(headers, std::move(r));
    }
  }

  // Runs `then` on this connection's thread at `at`, under mu_, unless the
  // connection closed before.
  template <class F>
  void after(std::chrono::steady_clock::time_point at, F then) {
    if (!timer_) timer_.emplace(socket_.get_executor());
    timer_->expires_at(at);
    timer_->async_wait([self = shared_from_this(), then = std::move(then)](error_code ec) mutable {
      std::lock_guard lock(self->mu_);
      if (ec || self->closed_) return;
      then();
    });
  }

  // A reset without an answer.
  void reset() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    closeSocket(true);
  }

  // A chunked answer broken after its first chunk (the whole body): the
  // next chunk size line is not hexadecimal. Then the connection ends. An
  // answer that carries no body (to HEAD; 1xx, 204, 304) is its header
  // alone, framed as the others of its kind.
  void writeBadChunked(const std::shared_ptr<const engine::Headers>& headers, const engine::Response& r) {
    unsigned status = startHead(headers, r.Status);
    bool bodyless = bodylessStatus(status);
    std::string& h = head_buf_;
    if (!bodyless) h += "Transfer-Encoding: chunked\r\n";
    h += "Connection: close\r\n\r\n";
    if (bodyless || head_) return net::async_write(socket_, net::buffer(head_buf_), afterWrite(false));
    if (!r.Body.empty()) {
      char size[20];
      auto [end, ec] = std::to_chars(size, size + sizeof size, r.Body.size(), 16);
      h.append(size, end);
      h += "\r\n";
      h += r.Body;
      h += "\r\n";
    }
    h += "not-a-chunk-size\r\n";
    net::async_write(socket_, net::buffer(head_buf_), afterWrite(false));
  }

  // Reads while an answer waits or is paced, so that a client that closes
  // ends the connection then, not when the answer is due: its end of
  // stream (or a reset) closes. The read goes only into an empty buffer,
  // and bytes that come end the watch, kept unparsed for after the answer
  // (readHeader): a read under way must find the buffer as it left it, and
  // once the answer is out, parsing the next request consumes from it. A
  // client that sent a request ahead is seen gone at the answer's writes.
  void watch() {
    watching_ = true;
    if (buffer_.size() == 0) readSome();
  }

  // A body at `rate` bytes per second, after its header (in head_buf_):
  // pieces of a tenth of a second's worth, each sent when the time for its
  // last byte has come, so the client has at most rate * elapsed bytes.
  void writeSlowly(std::string body, int64_t rate, bool keep) {
    watch();
    body_buf_ = std::move(body);
    slowAt_ = 0;
    slowRate_ = rate;
    slowKeep_ = keep;
    slowStart_ = std::chrono::steady_clock::now();
    net::async_write(socket_, net::buffer(head_buf_), [self = shared_from_this()](error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (ec) return self->close();
      self->nextPiece();
    });
  }

  void nextPiece() {
    if (closed_) return;
    size_t piece = std::min<size_t>(std::clamp<int64_t>(slowRate_ / 10, 1, 16 << 10), body_buf_.size() - slowAt_);
    auto due = slowStart_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(double(slowAt_ + piece) / double(slowRate_)));
    after(due, [this, piece] {
      auto buf = net::buffer(body_buf_.data() + slowAt_, piece);
      slowAt_ += piece;
      if (slowAt_ == body_buf_.size()) return net::async_write(socket_, buf, afterWrite(slowKeep_));
      net::async_write(socket_, buf, [self = shared_from_this()](error_code ec, size_t) {
        std::lock_guard lock(self->mu_);
        if (ec) return self->close();
        self->nextPiece();
      });
    });
  }

  // Answers that end the connection: 400, 408, 413, 431. The client may be
  // sending still (a body it sends before reading): after the answer the
  // sending side is shut and what comes in is read and dropped, for a short
  // while and up to a bound, so that the client reads the answer instead of
  // a reset that would discard it.
  void refuse(unsigned status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(parser_ && parser_->is_header_done() ? parser_->get().version() : 11);
    res->result(status);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::move(text);
    res->prepare_payload();
    parser_.reset();
    reading_ = false;
    lingering_ = true;
    deadline_ = steadyNow() + std::chrono::nanoseconds(kLingerTime).count();
    discarded_ = buffer_.size();
    buffer_.consume(buffer_.size());
    http::async_write(socket_, *res, [self = shared_from_this(), res](error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (ec || self->closed_) return self->close();
      // Over TLS too the TCP side is shut: a close_notify would have the
      // client answer with its own, which the dropping reads do not await.
      if constexpr (kTLS) {
        self->socket_.shutdownSend();
      } else {
        error_code ignored;
        self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
      }
      if (!self->readPending_) self->readSome();
    });
  }

  // A lingering read: the bytes are dropped; the end of the stream, an
  // error or too much ends the connection (the sweep ends it in time).
  void discard(error_code ec) {
    discarded_ += buffer_.size();
    buffer_.consume(buffer_.size());
    if (ec || discarded_ > kLingerLimit) return close();
    readSome();
  }

  std::mutex mu_;
  Stream socket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<ListenerState> ls_;
  std::string remote_;
  std::string head_buf_;
  std::string body_buf_;
  // A fault's delay and a slow body's pace; made by the first fault.
  std::optional<net::steady_timer> timer_;
  // A slow body (writeSlowly): the bytes of body_buf_ sent, the pace, when
  // its first byte was due, and what follows it.
  size_t slowAt_ = 0;
  int64_t slowRate_ = 0;
  std::chrono::steady_clock::time_point slowStart_;
  bool slowKeep_ = false;
  // When the client is late, in steady clock ticks: the header's limit from
  // the request's start, the body's from its last read, a refusal's end of
  // lingering; 0 while the client owes nothing (an answer being made or sent).
  int64_t deadline_ = 0;
  size_t discarded_ = 0;     // bytes dropped while lingering
  bool reading_ = false;     // waiting for a request's header
  bool headerSeen_ = false;  // this request's header is parsed
  bool parsing_ = false;     // inside parse()
  bool again_ = false;       // parse() is to run once more
  bool readPending_ = false;  // a read is under way
  bool watching_ = false;    // an answer waits or is paced: reads only look for the client's close
  bool lingering_ = false;   // refused: the answer goes out, input is dropped
  bool closing_ = false;     // TLS: the close_notify exchange is under way
  bool closed_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

std::vector<std::shared_ptr<SessionBase>> ListenerState::live() {
  std::vector<std::shared_ptr<SessionBase>> out;
  auto all = sessions.lock();
  out.reserve(all->map.size());
  for (auto& [_, w] : all->map) {
    if (auto s = w.lock()) out.push_back(std::move(s));
  }
  return out;
}

void ListenerState::sweep() {
  sweeper.expires_after(std::chrono::seconds(1));
  sweeper.async_wait([self = shared_from_this()](error_code ec) {
    if (ec || !self->acceptor.is_open()) return;
    int64_t now = steadyNow();
    for (auto& s : self->live()) s->closeIfLate(now);
    self->trimAfterBurst();
    self->sweep();
  });
}

// glibc keeps what connections free for later (the heap's top seldom
// empties, and freed large blocks raise its mmap threshold), so after a
// burst of connections their buffers and answers would stay resident; a
// trim gives the free pages back. Once per burst, not per connection: it
// walks every arena.
void ListenerState::trimAfterBurst() {
  {
    auto all = sessions.lock();
    size_t left = all->map.size();
    if (all->peak < left + kTrimAfter || left > all->peak / 2) return;
    all->peak = left;
  }
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

void ListenerState::accept() {
  acceptor.async_accept(pool.next(), [self = shared_from_this()](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of
      // spinning.
      auto timer = std::make_shared<net::steady_timer>(self->acceptor.get_executor(), std::chrono::milliseconds(50));
      timer->async_wait([self, timer](error_code) {
        if (self->acceptor.is_open()) self->accept();
      });
      return;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (self->tls) {
      std::make_shared<Session<TLSStream>>(std::move(socket), self, *self->tls)->start();
    } else {
      std::make_shared<Session<tcp::socket>>(std::move(socket), self)->start();
    }
    self->accept();
  });
}

Result<std::unique_ptr<Listener>> Listener::Listen(IOPool& io, std::string_view addr, std::string scheme,
                                                   Handler handler, std::shared_ptr<certs::Authority> tls) {
  std::string prefix = "listen tcp " + std::string(addr);
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(tcp::endpoint ep, resolveListen(addr), prefix);
  std::unique_ptr<net::ssl::context> ctx;
  if (tls) {
    TAVOLIN_ASSIGN_OR_RETURN(ctx, tlsContext(*tls));
  }
  auto state =
      std::make_shared<ListenerState>(io, std::move(scheme), std::move(handler), std::move(tls), std::move(ctx));
  auto& a = state->acceptor;
  TAVOLIN_TRY_WRAP(openAcceptor(a, ep), prefix);
  error_code ec;
  std::string bound = endpointText(a.local_endpoint(ec));
  net::post(a.get_executor(), [state] {
    state->accept();
    state->sweep();
  });
  return std::unique_ptr<Listener>(new Listener(std::move(state), std::move(bound)));
}

Listener::Listener(std::shared_ptr<ListenerState> state, std::string addr)
    : state_(std::move(state)), addr_(std::move(addr)) {}

Listener::~Listener() {
  if (!stopped_) Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
}

bool Listener::Shutdown(std::chrono::steady_clock::time_point deadline) {
  stopped_ = true;
  auto st = state_;
  st->draining = true;
  closeAcceptorAndWait(st->acceptor, [&st] { st->sweeper.cancel(); });

  for (auto& s : st->live()) s->closeIfIdle();
  {
    auto sessions = st->sessions.lock();
    if (st->emptied.wait_until(sessions.unique(), deadline, [&] { return sessions->map.empty(); })) return true;
  }
  for (auto& s : st->live()) s->closeNow();
  return false;
}

}  // namespace tavolin::server
