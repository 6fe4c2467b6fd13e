#pragma once

// One HTTP/1.1 connection of a listener, over a plain socket or a TLS
// stream, and the state a listener's connections share. Private to the
// server module: listener.cpp accepts, sweeps and shuts down, faults.cpp
// performs the faults a script's answer asks for, streams.cpp sends a
// streamed answer part by part, header_writer.cpp writes an answer's head.

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "certs/certs.h"
#include "common/guarded.h"
#include "common/text.h"
#include "server/header_writer.h"
#include "server/listener.h"
#include "server/server.h"
#include "server/tls_stream.h"
#include "server/websocket.h"
#include "sockets/sockets.h"

namespace tavolin::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

inline constexpr auto kLingerTime = std::chrono::seconds(1);  // the sweep adds up to one more
inline constexpr size_t kLingerLimit = 32u << 20;  // what a refused client may still send
inline constexpr uint32_t kHeaderLimit = (1u << 20) + 4096;
inline constexpr uint64_t kBodyLimit = 16u << 20;  // 16 MiB; one byte more is refused
inline constexpr size_t kCopyBodyLimit = 16 << 10;  // answer bodies copied behind their header
// Buffers larger than this are not kept by a connection waiting for its
// next request.
inline constexpr size_t kIdleBufferLimit = 4 << 10;

/// The read limits (the header, and the body between reads), in steady
/// clock ticks: 30 s, or TAVOLIN_READ_TIMEOUT_MS (read once; tests shorten
/// the limits with it).
int64_t readTimeoutTicks();

inline int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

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

// A listener's acceptor and sweep and what its connections share; the
// Listener and every session keep it alive. The acceptor and the sweep run
// on the acceptor's strand; `sessions` as said there.
struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(IOPool& io, std::string s, Listener::Handler h, std::shared_ptr<certs::Authority> ca,
                std::unique_ptr<net::ssl::context> context, Listener::UpgradeHandler u)
      : pool(io), acceptor(net::make_strand(io.context())), sweeper(acceptor.get_executor()), scheme(std::move(s)),
        handler(std::move(h)), upgrade(std::move(u)), authority(std::move(ca)), tls(std::move(context)) {}

  IOPool& pool;
  tcp::acceptor acceptor;
  net::steady_timer sweeper;  // closes connections whose client is late
  std::string scheme;
  Listener::Handler handler;
  Listener::UpgradeHandler upgrade;  // may be empty: upgrades are ordinary requests then
  Listener::Republish republish;  // may be empty; set before the first accept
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

// A streamed answer being sent (streams.cpp): its parts, the entry and its
// record of the parts sent so far, and where the connection is in it.
struct StreamState {
  std::shared_ptr<const engine::Stream> stream;
  std::shared_ptr<const Entry> entry;  // as recorded; announced with `log`
  StreamLog log;                       // the entry's record, with the parts sent so far
  engine::Fault::Kind brk = engine::Fault::Kind::None;  // Reset or BadChunked after `end` parts
  size_t next = 0;  // the next part to send
  size_t end = 0;   // the parts to send: all, or those before the break
  bool chunked = true;  // HTTP/1.1; HTTP/1.0 gets the bytes unframed, then the end
  bool keep = false;    // keep-alive after the last chunk
  // When the header went out, the last part, and the last announcement.
  std::chrono::steady_clock::time_point header, last, announced;
};

// The connection being processed on this thread: a reply given while the
// handler is still running is written at once, without a hop through the
// io_context.
inline thread_local const void* tlsCurrent = nullptr;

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
    if (!ec) remote_ = sockets::endpointText(ep);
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
  // A WebSocket closes with 1001.
  void closeIfIdle() override {
    if (auto ws = webSocket()) return ws->shutdown();
    std::lock_guard lock(mu_);
    if (reading_ || lingering_ || closing_) close();
  }
  // From the sweep: a header not whole in time (a TLS handshake included),
  // a lingering refusal and a TLS close the client does not answer end
  // here; a body that stopped coming is answered 408 on the connection's
  // own thread, as the read waiting for it completes there.
  void closeIfLate(int64_t now) override {
    if (auto ws = webSocket()) {
      return ws->sweep(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(now)));
    }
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
    if (auto ws = webSocket()) return ws->closeNow();
    std::lock_guard lock(mu_);
    if (stream_) stopStream("closed by the server");
    close();
  }

 private:
  // The WebSocket this connection was handed over to; null before (and
  // after it ended).
  std::shared_ptr<WSControl> webSocket() {
    std::lock_guard lock(mu_);
    return ws_.lock();
  }

  // The outcome of an upgrade request: an answer as any other, or the
  // hand-over to the WebSocket, which owns the stream from here on (this
  // session only keeps it alive, and forwards the sweep's and Shutdown's
  // calls).
  void upgraded(const std::shared_ptr<const Entry>& e, engine::Response&& resp, std::unique_ptr<WSAccept> accept) {
    if (!accept) return answer(e, std::move(resp));
    if (closed_) return;
    reading_ = false;
    deadline_ = 0;
    // Clients wait for the 101 before they send; what came with the
    // handshake has no place to go.
    buffer_ = beast::flat_buffer();
    head_buf_ = std::string();
    ws_ = startWebSocket(socket_, this->shared_from_this(), std::move(*accept),
                         std::chrono::nanoseconds(ls_->readTimeout));
  }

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

  // Ends the connection at once. A stream under way ends with it: the
  // client went away (its end of stream, or a write that failed).
  void close() {
    if (closed_) return;
    if (stream_) [[unlikely]] stopStream("client gone");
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
    if (ls_->upgrade && version_ >= 11 && isWebSocketUpgrade(req)) {
      ls_->upgrade(std::move(req), [self = shared_from_this()](std::shared_ptr<const Entry> e, engine::Response&& resp,
                                                               std::unique_ptr<WSAccept> accept) {
        if (tlsCurrent == self.get()) return self->upgraded(e, std::move(resp), std::move(accept));
        net::post(self->socket_.get_executor(),
                  [self, e = std::move(e), resp = std::move(resp), accept = std::move(accept)]() mutable {
                    std::lock_guard lock(self->mu_);
                    self->upgraded(e, std::move(resp), std::move(accept));
                  });
      });
      tlsCurrent = outer;
      return;
    }
    ls_->handler(std::move(req), [self = shared_from_this()](std::shared_ptr<const Entry> e, engine::Response&& resp) {
      if (tlsCurrent == self.get()) return self->answer(std::move(e), std::move(resp));  // mu_ is held by process()
      net::post(self->socket_.get_executor(), [self, e = std::move(e), resp = std::move(resp)]() mutable {
        std::lock_guard lock(self->mu_);
        self->answer(std::move(e), std::move(resp));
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

  // The reply: a stream, or any other answer.
  void answer(std::shared_ptr<const Entry> e, engine::Response&& r) {
    if (r.Stream) [[unlikely]] return writeStream(std::move(e), std::move(r));
    write(e->RespHeaders, std::move(r));
  }

  void write(const std::shared_ptr<const engine::Headers>& headers, engine::Response&& r) {
    if (closed_) return;
    const engine::Fault& fault = r.Fault;
    if (fault.Delay.count() > 0 || fault.Break != engine::Fault::Kind::None) [[unlikely]] {
      return writeFaulty(headers, std::move(r));
    }
    unsigned status = writeHead(head_buf_, version_, r.Status, headers);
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

  // Runs `then` on this connection's thread at `at`, under mu_, unless the
  // connection closed before. The faults' delays and a stream's parts wait
  // here.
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

  // A reset without an answer (or in the middle of one).
  void reset() {
    if (closed_) return;
    closed_ = true;
    if (timer_) timer_->cancel();
    closeSocket(true);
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

  // Faults (faults.cpp): what a script's answer asks for besides its
  // content (engine::Fault), performed on this connection's own timer.
  void writeFaulty(const std::shared_ptr<const engine::Headers>& headers, engine::Response&& r);
  void writeBadChunked(const std::shared_ptr<const engine::Headers>& headers, const engine::Response& r);
  void writeSlowly(std::string body, int64_t rate, bool keep);
  void nextPiece();

  // Streams (streams.cpp): a streamed answer's parts, each when it is due,
  // on the same timer; stopStream records how it ended and announces it.
  void writeStream(std::shared_ptr<const Entry> entry, engine::Response&& r);
  auto afterPart();
  void nextPart();
  void sendParts();
  void endStream();
  void stopStream(std::string_view how);
  void announce(const StreamState& st);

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
  // A fault's delay, a slow body's pace and a stream's parts; made by the
  // first of them.
  std::optional<net::steady_timer> timer_;
  // A stream being sent; null otherwise.
  std::unique_ptr<StreamState> stream_;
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
  std::weak_ptr<WSControl> ws_;  // set once the connection is a WebSocket's
};

}  // namespace tavolin::server
