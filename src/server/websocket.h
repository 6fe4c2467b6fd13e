#pragma once

// WebSocket connections of script routes. Private to the server module.
//
// A connection moves through three places:
//   listener: an upgrade request (GET, "Upgrade: websocket") is parsed as
//     any request and handed to dispatch as an upgrade;
//   dispatch: the route is chosen and its authentication checked as for any
//     request; a script route with WebSocket callbacks and a valid
//     handshake gives a WSAccept (its entry recorded with status 101),
//     anything else an ordinary answer;
//   WSCore (this file): the conversation. The listener's connection, handed
//     over to Beast's websocket stream (websocket_net.cpp), or the
//     composer's in-memory connection (websocket.cpp), feeds it the
//     client's messages and writes what it asks; each callback is one run
//     of the engine, one at a time per connection, in arrival order.
//
// Threads: a WSCore's members run on its executor (one connection's I/O
// thread, or the composer's thread); callbacks run on the engine's pool
// and post their outcome back. Nothing of a WSCore is locked: other
// threads reach it only by posting to its executor.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "server/server_impl.h"

namespace tavolin::server {

/// Bounds of a connection's log: messages kept, bytes of one message's
/// log form, bytes of all the messages kept.
inline constexpr size_t kWSLogMessages = 300;
inline constexpr size_t kWSLoggedBytes = 4096;
inline constexpr size_t kWSLogBytes = 256u << 10;
/// How often at most a connection's entry is published again.
inline constexpr std::chrono::milliseconds kWSPublishEvery{100};

/// An upgrade that a route takes: what a connection needs to carry it.
struct WSAccept {
  Server::Impl* impl = nullptr;
  std::shared_ptr<const Table> table;  // keeps `route` alive
  const CompiledRoute* route = nullptr;
  std::shared_ptr<const engine::Request> handshake;
  std::shared_ptr<const Entry> entry;  // as recorded: status 101 and its headers
  std::chrono::milliseconds timeout{0};  // of each callback run
  std::string protocol;  // the subprotocol chosen ("" for none)
};

/// What checking an upgrade request gave: nothing wrong, or the answer.
struct WSRefusal {
  int status = 400;
  std::string text;   // the plain-text answer, "Tavolin: ..."
  std::string error;  // the entry's error
  engine::Headers headers;  // besides Content-Type (426: Sec-WebSocket-Version)
};

/// A request that asks for a WebSocket: GET (HTTP/1.1), "Upgrade:
/// websocket" and "upgrade" among Connection's tokens.
bool isWebSocketUpgrade(const engine::Request& req);

/// Checks the handshake fields (RFC 6455 4.2.1): Sec-WebSocket-Version 13
/// (else 426 naming it), a Sec-WebSocket-Key that is the base64 of 16
/// bytes (else 400). On success fills the 101's headers (Upgrade,
/// Connection, Sec-WebSocket-Accept, the first subprotocol offered).
std::optional<WSRefusal> checkHandshake(const engine::Request& req, engine::Headers& answer, std::string& protocol);

/// The conversation of one connection. Made by its transport, which calls
/// the protected members on the executor and performs doWrite and doClose.
class WSCore : public std::enable_shared_from_this<WSCore> {
 public:
  WSCore(WSAccept accept, boost::asio::any_io_executor ex);
  virtual ~WSCore();
  WSCore(const WSCore&) = delete;
  WSCore& operator=(const WSCore&) = delete;

  /// Runs the open callback, then takes messages. On the executor.
  void start();

  /// Closes with `code` and `reason` unless it is closing already, with a
  /// log line (idle connections, the listener's shutdown, the limits); with
  /// `isError` the line is the entry's error too. On the executor.
  void closeFor(int code, std::string reason, std::string logLine, bool isError = false);

  int64_t entryID() const { return entryID_; }
  const boost::asio::any_io_executor& executor() const { return ex_; }

 protected:
  /// A whole message from the client.
  void received(engine::WSMessage m);
  /// doWrite's message went out (or the connection failed).
  void written(bool ok);
  /// The connection has ended: the close handshake is over or the
  /// connection failed. `by` "client" or "server"; `note`, when not empty,
  /// becomes a log line. No transport call follows.
  void ended(int code, std::string reason, std::string_view by, std::string note, bool isError = false);
  /// The client showed life (a ping, a pong).
  void touched() { lastActive_ = std::chrono::steady_clock::now(); }

  /// Writes one message; written() follows. One at a time.
  virtual void doWrite(const engine::WSMessage& m) = 0;
  /// Starts the close handshake with `code`; ended() follows.
  virtual void doClose(int code, const std::string& reason) = 0;
  /// The conversation is over and its last entry published.
  virtual void done() {}

  const WSAccept& accept() const { return a_; }
  const engine::WebSocketLimits& limits() const { return limits_; }
  std::chrono::steady_clock::time_point lastActive() const { return lastActive_; }
  bool open() const { return state_ == State::Open; }

 private:
  enum class State { Open, Closing, Closed };
  struct Out {
    std::chrono::steady_clock::time_point due;
    uint64_t seq = 0;
    engine::WSMessage msg;
    std::optional<std::pair<int, std::string>> close;  // a close after the messages before it
  };
  struct OutOrder {
    bool operator()(const Out& a, const Out& b) const { return a.due != b.due ? a.due > b.due : a.seq > b.seq; }
  };

  void pump();
  void run(engine::WSCall call);
  void finished(engine::WSCall::Event on, Result<engine::WSResult> r);
  void flush();
  void beginClose(int code, std::string reason);
  void log(bool fromClient, const engine::WSMessage& m);
  void line(std::string text);
  void publishSoon();
  void publish();
  engine::Env env();

  WSAccept a_;
  boost::asio::any_io_executor ex_;
  engine::WebSocketLimits limits_;
  int64_t entryID_ = 0;
  std::chrono::steady_clock::time_point started_;
  State state_ = State::Open;
  std::chrono::steady_clock::time_point lastActive_;

  // Callbacks: the one running, ws.data between them, the messages waiting.
  bool running_ = false;
  bool opened_ = false;  // the open callback has ended
  bool finalStarted_ = false;  // ended: the close callback (or the last publish) has begun
  std::string data_;
  std::deque<engine::WSMessage> inbox_;
  size_t queued_ = 0;  // bytes in inbox_ and out_
  std::chrono::steady_clock::time_point window_;  // the current second of the rate limit
  int64_t inWindow_ = 0;

  // Messages to send, by when they are due; the one being written.
  std::vector<Out> out_;  // a heap by OutOrder
  uint64_t seq_ = 0;
  bool writing_ = false;
  size_t writingBytes_ = 0;
  boost::asio::steady_timer sendTimer_;

  // The entry: the recorded one's fields, the conversation and the lines.
  std::shared_ptr<Guarded<LogLines>> lines_;
  std::string error_;
  std::deque<std::shared_ptr<const WSFrame>> kept_;
  size_t keptBytes_ = 0;
  WSLog counts_;  // everything but Messages
  bool logged_ = true;  // the entry is still in the log
  bool publishDue_ = false;
  std::chrono::steady_clock::time_point lastPublish_;
  boost::asio::steady_timer publishTimer_;
};

/// What the sweep and Shutdown ask of a listener's WebSocket connection,
/// through the HTTP session that carried its handshake. Any thread: each
/// is posted to the connection's executor.
class WSControl {
 public:
  virtual ~WSControl() = default;
  /// The listener shuts down: close 1001.
  virtual void shutdown() = 0;
  /// The sweep's look: idle past the listener's idle time (close 1001), or
  /// a close handshake that has taken too long (closed without it).
  virtual void sweep(std::chrono::steady_clock::time_point now) = 0;
  /// Closes the connection at once, without a close handshake.
  virtual void closeNow() = 0;
};

class TLSStream;

/// Hands a listener's connection over to a WebSocket: Beast accepts the
/// handshake of `accept` on `stream` (its 101 goes out), then the
/// conversation runs until either side closes. `owner` keeps `stream`
/// alive until then. `idle`: the listener's idle time (0: none). On the
/// stream's executor.
template <class Stream>
std::shared_ptr<WSControl> startWebSocket(Stream& stream, std::shared_ptr<void> owner, WSAccept accept,
                                          std::chrono::nanoseconds idle);
extern template std::shared_ptr<WSControl> startWebSocket(boost::asio::ip::tcp::socket&, std::shared_ptr<void>,
                                                          WSAccept, std::chrono::nanoseconds);
extern template std::shared_ptr<WSControl> startWebSocket(TLSStream&, std::shared_ptr<void>, WSAccept,
                                                          std::chrono::nanoseconds);

/// The composer's connections, by entry ID, on one thread of their own.
/// At most 16 are open: one more closes the oldest (1001).
/// Threads: any; one mutex guards the map of open connections.
class ComposerSockets {
 public:
  ComposerSockets();
  ~ComposerSockets();  // drops the connections unrun and joins the thread
  /// Starts the connection of an accepted upgrade.
  void opened(WSAccept accept);
  /// A text message from the composer; error "the WebSocket connection has
  /// closed" when `id` is not open.
  Result<void> send(int64_t id, std::string text);
  /// Closes it as a client (1000); the same error.
  Result<void> close(int64_t id);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace tavolin::server
