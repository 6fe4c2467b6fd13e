// A listener's connection carrying a WebSocket: Beast's websocket stream
// over the connection's own stream (a plain socket or a TLSStream), which
// the HTTP session keeps alive and hands over once the handshake is
// accepted. The stream reads the client's frames (answering pings itself),
// writes what the conversation (WSCore) sends, and reports how it ended.

#include "server/websocket.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "server/tls_stream.h"

namespace tavolin::server {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using boost::system::error_code;

// The end of a WebSocket over TLS: close_notify (the client's is awaited;
// the sweep bounds the wait), then the socket is closed.
struct TLSTeardown {
  TLSStream& s;
  bool started = false;
  template <class Self>
  void operator()(Self& self, error_code = {}) {
    if (!started) {
      started = true;
      return s.async_shutdown(std::move(self));
    }
    s.close();
    self.complete(error_code{});
  }
};

// Found by Beast through argument-dependent lookup.
template <class Handler>
void async_teardown(beast::role_type, TLSStream& stream, Handler&& handler) {
  net::async_compose<Handler, void(error_code)>(TLSTeardown{stream}, handler, stream);
}

namespace {

// How long a close handshake (and the TLS close after it) may take before
// the connection is closed without it.
constexpr auto kCloseLimit = std::chrono::seconds(2);

void hardClose(tcp::socket& s) {
  error_code ec;
  s.shutdown(tcp::socket::shutdown_both, ec);
  s.close(ec);
}
void hardClose(TLSStream& s) { s.close(); }

// The handshake as Beast's accept reads it, from the request dispatch saw.
http::request<http::empty_body> beastRequest(const engine::Request& r) {
  http::request<http::empty_body> req;
  req.method(http::verb::get);
  std::string target = r.RawPath.empty() ? r.Path : r.RawPath;
  if (!r.RawQuery.empty()) target += "?" + r.RawQuery;
  req.target(target);
  req.version(11);
  req.set(http::field::host, r.Host);
  for (const auto& [name, values] : r.Headers)
    for (const auto& v : values) req.insert(name, v);
  return req;
}

template <class Stream>
class NetSocket final : public WSCore, public WSControl {
 public:
  NetSocket(Stream& stream, std::shared_ptr<void> owner, WSAccept accept, std::chrono::nanoseconds idle)
      : WSCore(std::move(accept), stream.get_executor()), owner_(std::move(owner)), ws_(stream), stream_(stream),
        idle_(idle) {}

  void begin() {
    std::string protocol = accept().protocol;
    ws_.set_option(websocket::stream_base::decorator([protocol](websocket::response_type& res) {
      // Beast adds its own name unless one is set.
      res.set(http::field::server, "Tavolin");
      if (!protocol.empty()) res.set(http::field::sec_websocket_protocol, protocol);
    }));
    ws_.read_message_max(limits().MaxMessageBytes);
    ws_.auto_fragment(false);
    ws_.control_callback([this](websocket::frame_type, beast::string_view) { touched(); });
    auto req = std::make_shared<http::request<http::empty_body>>(beastRequest(*accept().handshake));
    ws_.async_accept(*req, [self = shared(), req](error_code ec) {
      if (ec) return self->ended(1006, "", "client", "websocket: the handshake failed: " + ec.message());
      self->start();
      self->read();
    });
  }

  // WSControl: from other threads, so each goes through the executor.
  void shutdown() override {
    net::post(executor(), [self = shared()] {
      self->closeFor(1001, "server shutting down", "closed 1001: the server is shutting down");
    });
  }
  void sweep(std::chrono::steady_clock::time_point now) override {
    net::post(executor(), [self = shared(), now] {
      if (self->open() && self->idle_.count() > 0 && now - self->lastActive() > self->idle_) {
        std::string idle = FormatDuration(self->idle_);
        return self->closeFor(1001, "idle for " + idle, "closed 1001: idle for " + idle);
      }
      if (self->closingSince_ && now - *self->closingSince_ > kCloseLimit) self->drop();
    });
  }
  void closeNow() override {
    net::post(executor(), [self = shared()] { self->drop(); });
  }

 private:
  std::shared_ptr<NetSocket> shared() { return std::static_pointer_cast<NetSocket>(shared_from_this()); }

  void read() {
    ws_.async_read(rd_, [self = shared()](error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(error_code ec) {
    if (!ec) {
      engine::WSMessage m;
      m.Binary = ws_.got_binary();
      m.Data = beast::buffers_to_string(rd_.data());
      rd_.consume(rd_.size());
      // A large message's buffer is not kept for the next.
      if (rd_.capacity() > 64 << 10) rd_ = beast::flat_buffer();
      received(std::move(m));
      return read();
    }
    if (closingSince_) return;  // our close's own handler reports the end
    const websocket::close_reason& why = ws_.reason();
    if (why.code != websocket::close_code::none) {
      // The client's close frame: Beast has answered it.
      return ended(why.code, std::string(why.reason.begin(), why.reason.end()), "client", "");
    }
    if (ec == websocket::error::closed) return ended(1005, "", "client", "");
    if (ec == websocket::error::message_too_big) {
      std::string n = std::to_string(limits().MaxMessageBytes);
      return ended(1009, "", "server", "closed 1009: a message of more than " + n + " bytes (websocket.maxMessageBytes)",
                   true);
    }
    if (ec.category() == error_code(websocket::error::closed).category() ||
        ec == websocket::condition::protocol_violation) {
      // Beast sent the close frame its error calls for (1002, 1007).
      return ended(1002, "", "server", "closed: the client broke the protocol: " + ec.message(), true);
    }
    ended(1006, "", "client", "connection lost: " + ec.message());
  }

  void doWrite(const engine::WSMessage& m) override {
    wr_ = m.Data;
    ws_.binary(m.Binary);
    ws_.async_write(net::buffer(wr_), [self = shared()](error_code ec, size_t) {
      self->wr_ = std::string();
      self->written(!ec);
    });
  }

  void doClose(int code, const std::string& reason) override {
    closingSince_ = std::chrono::steady_clock::now();
    websocket::close_reason cr(static_cast<websocket::close_code>(code));
    cr.reason = reason;
    ws_.async_close(cr, [self = shared(), code, reason](error_code) { self->ended(code, reason, "server", ""); });
  }

  // Ends the connection without a close handshake.
  void drop() {
    if (dropped_) return;
    dropped_ = true;
    hardClose(stream_);
    ended(1006, "", "server", "");
  }

  // First: destroyed last, after Beast's stream over it (pending
  // operations keep this object alive, so the stream outlives them too).
  std::shared_ptr<void> owner_;  // the HTTP session that owns stream_
  websocket::stream<Stream&> ws_;
  Stream& stream_;
  std::chrono::nanoseconds idle_;
  beast::flat_buffer rd_;
  std::string wr_;
  std::optional<std::chrono::steady_clock::time_point> closingSince_;
  bool dropped_ = false;
};

}  // namespace

template <class Stream>
std::shared_ptr<WSControl> startWebSocket(Stream& stream, std::shared_ptr<void> owner, WSAccept accept,
                                          std::chrono::nanoseconds idle) {
  auto s = std::make_shared<NetSocket<Stream>>(stream, std::move(owner), std::move(accept), idle);
  s->begin();
  return s;
}

template std::shared_ptr<WSControl> startWebSocket(tcp::socket&, std::shared_ptr<void>, WSAccept,
                                                   std::chrono::nanoseconds);
template std::shared_ptr<WSControl> startWebSocket(TLSStream&, std::shared_ptr<void>, WSAccept,
                                                   std::chrono::nanoseconds);

}  // namespace tavolin::server
