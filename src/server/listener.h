#pragma once

// The HTTP/1.1 listeners on Boost.Beast: one io_context run by one thread
// per usable core, connections that never hold a thread while they wait.
// Private to the server module.

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "certs/certs.h"
#include "common/cpu.h"
#include "common/error.h"
#include "engine/engine.h"
#include "server/server.h"

namespace tavolin::server {

/// The I/O threads: `threads` threads over `contexts` io_contexts (threads
/// are spread evenly). The listener's acceptor lives on the first context;
/// each accepted connection is handed to the next context in turn and stays
/// there. Threads: constructed and destroyed by one owner; the accessors may
/// be used from any thread in between.
class IOPool {
 public:
  IOPool(unsigned threads, unsigned contexts);
  ~IOPool();  // stops the contexts and joins their threads
  IOPool(const IOPool&) = delete;
  IOPool& operator=(const IOPool&) = delete;

  boost::asio::io_context& context() { return *ctxs_.front(); }
  /// The context for the next connection (round robin).
  boost::asio::io_context& next();

 private:
  // An io_context whose handlers can be dropped (shutdown) before it is
  // destroyed.
  struct Context : boost::asio::io_context {
    using boost::asio::io_context::io_context;
    using boost::asio::io_context::shutdown;
  };
  std::vector<std::unique_ptr<Context>> ctxs_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

/// The HTTPS listener's TLS context: TLS 1.2 at least, OpenSSL's defaults
/// otherwise; each handshake's certificate comes from `authority` by the
/// client's server name ("" without one), and an issuing error fails that
/// handshake only. `authority` must outlive the context. Errors "tls: ...".
Result<std::unique_ptr<boost::asio::ssl::context>> tlsContext(certs::Authority& authority);

struct ListenerState;
struct WSAccept;

/// One listening socket and its connections.
///
/// Threads: Listen, Addr and Shutdown from any one thread at a time (the
/// Server calls them under its listener lock). The handler runs on the I/O
/// threads; the reply it is given may be called once, from any thread.
class Listener {
 public:
  /// The answer, with its headers in the recorded entry.
  using Reply = std::function<void(std::shared_ptr<const Entry>, engine::Response&&)>;
  using Handler = std::function<void(engine::Request&&, Reply&&)>;
  /// A WebSocket upgrade's answer: with a WSAccept the connection becomes
  /// the WebSocket (the answer is its 101, written by the handshake), else
  /// the answer is written as any other.
  using UpgradeReply =
      std::function<void(std::shared_ptr<const Entry>, engine::Response&&, std::unique_ptr<WSAccept>)>;
  using UpgradeHandler = std::function<void(engine::Request&&, UpgradeReply&&)>;
  /// A later state of an entry a reply carried: a streamed answer's parts
  /// sent so far, and how it ended. Called on the I/O threads, under no
  /// lock of the listener's.
  using Republish = std::function<void(std::shared_ptr<const Entry>)>;

  /// Opens "host:port" (":port" for every interface, port 0 for a free one)
  /// and starts accepting. `scheme` goes into every request ("http",
  /// "https"). With `tls`, every connection is TLS (1.2 at least): each
  /// handshake, on the connection's I/O thread, takes the certificate for
  /// the client's server name ("" without SNI) from tls->GetCertificate and
  /// fails alone when that fails; a client whose first byte cannot begin a
  /// TLS record (plain HTTP) is answered 400 in plain text. The listener
  /// keeps the authority alive. Requests that ask for a WebSocket (GET,
  /// HTTP/1.1, "Upgrade: websocket") go to `upgrade` when it is set; an
  /// accepted one's connection idles for the header limit at most. A
  /// streamed answer's progress goes to `republish` (at most once a second
  /// while it goes on, and at its end).
  /// Errors: "listen tcp 127.0.0.1:80: bind: permission denied" and the like.
  static Result<std::unique_ptr<Listener>> Listen(IOPool& io, std::string_view addr, std::string scheme,
                                                   Handler handler, std::shared_ptr<certs::Authority> tls = nullptr,
                                                   UpgradeHandler upgrade = nullptr, Republish republish = {});

  ~Listener();  // Shutdown(now + 2 s) unless it was shut down already
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// The bound address, "127.0.0.1:8787" or "[::]:8787".
  const std::string& Addr() const { return addr_; }

  /// Stops accepting, closes idle connections and lets requests in progress
  /// finish until `deadline`; then closes whatever is left. True when every
  /// connection ended in time.
  bool Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  Listener(std::shared_ptr<ListenerState> state, std::string addr);
  std::shared_ptr<ListenerState> state_;
  std::string addr_;
  bool stopped_ = false;
};

}  // namespace tavolin::server
