#pragma once

// The server side of a TLS connection, straight over its TCP socket, for
// the HTTPS listener. Private to the server module.
//
// OpenSSL reads and writes the socket itself, through a BIO of ours, so a
// connection keeps no copies of its records: with SSL_MODE_RELEASE_BUFFERS
// an idle connection holds only the SSL's state, where Asio's ssl::stream
// allocates 68 KiB of buffers (two record copies and a BIO pair) for the
// connection's whole life. The SSL is made when the client's first byte
// has come, so a client that sends nothing costs its socket only. A first
// byte that cannot begin a TLS handshake record (plain HTTP sent to the
// HTTPS port) fails the handshake with plaintext() set; the stream then
// reads and writes the socket as it is, so that a plain answer can go out.

#include <openssl/ssl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>

#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

#include "common/handle.h"

namespace tavolin::server {

/// Threads: the operations are started, and their handlers run, on the
/// socket's executor, with at most one read and one write, or one handshake
/// or shutdown, under way, as with Asio's streams; each handler keeps the
/// stream alive. close() and shutdownSend() may come from any thread. `mu_`
/// guards the socket and the SSL: each step of an operation takes it, and so
/// do those two; no handler runs under it.
class TLSStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  /// `ctx` must outlive the stream.
  TLSStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  TLSStream(const TLSStream&) = delete;
  TLSStream& operator=(const TLSStream&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  /// The socket, for what is asked of it before the first operation.
  boost::asio::ip::tcp::socket& next_layer() noexcept { return socket_; }

  /// The client's first byte could not begin a TLS record: the handshake
  /// failed for it, and reads and writes pass through. Read it in the
  /// handshake's handler or later.
  bool plaintext() const noexcept { return plaintext_; }

  /// The server side of the handshake: handler(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          step(Op::handshake, nullptr, 0, [h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
            std::move(h)(ec);
          });
        },
        token);
  }

  /// Reads into the first non-empty buffer: handler(error_code, size_t).
  /// The client's close_notify is boost::asio::error::eof; an end of the
  /// stream without it, boost::asio::ssl::error::stream_truncated.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::asio::mutable_buffer first = firstOf<boost::asio::mutable_buffer>(b);
          step(Op::read, first.data(), first.size(), std::move(handler));
        },
        token, buffers);
  }

  /// Writes from the first non-empty buffer: handler(error_code, size_t).
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
        [this](auto handler, const Buffers& b) {
          boost::asio::const_buffer first = firstOf<boost::asio::const_buffer>(b);
          step(Op::write, const_cast<void*>(first.data()), first.size(), std::move(handler));
        },
        token, buffers);
  }

  /// Sends close_notify and waits for the client's: handler(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          step(Op::shutdown, nullptr, 0, [h = std::move(handler)](boost::system::error_code ec, size_t) mutable {
            std::move(h)(ec);
          });
        },
        token);
  }

  /// Shuts the TCP side for sending.
  void shutdownSend();
  /// Closes the socket; with `reset`, SO_LINGER 0 first, so that the kernel
  /// sends RST rather than FIN. What is under way ends with an error.
  void close(bool reset = false);

  // What the BIO needs of the socket, and leaves for the error.
  struct Link {
    int fd = -1;
    int error = 0;  // errno of the last failed call
    bool eof = false;
  };

 private:
  enum class Op { handshake, read, write, shutdown };
  enum class Wait { none, read, write };
  struct Outcome {
    Wait wait = Wait::none;
    boost::system::error_code ec;
    size_t n = 0;
  };

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  // One try at `op`, under mu_: done (with its error and byte count), or
  // what the socket must be ready for before the next try.
  Outcome attempt(Op op, void* data, size_t size);
  Outcome attemptPlain(Op op, void* data, size_t size);
  Outcome firstByte();

  // Tries `op` until it is done, waiting on the socket between tries; the
  // handler runs on the executor, never inside the call that starts it.
  template <class Handler>
  void step(Op op, void* data, size_t size, Handler handler, bool first = true) {
    std::unique_lock lock(mu_);
    Outcome o = attempt(op, data, size);
    if (o.wait != Wait::none) {
      auto wait = o.wait == Wait::read ? boost::asio::ip::tcp::socket::wait_read
                                       : boost::asio::ip::tcp::socket::wait_write;
      socket_.async_wait(wait, [this, op, data, size, h = std::move(handler)](boost::system::error_code ec) mutable {
        if (ec) return std::move(h)(ec, size_t(0));  // closed, or the socket failed
        step(op, data, size, std::move(h), false);
      });
      return;
    }
    auto ex = socket_.get_executor();
    lock.unlock();
    if (first) {
      boost::asio::post(ex, [h = std::move(handler), o]() mutable { std::move(h)(o.ec, o.n); });
    } else {
      std::move(handler)(o.ec, o.n);
    }
  }

  std::mutex mu_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::ssl::context& ctx_;
  Link link_;                        // the BIO's, so declared before the SSL
  UniqueHandle<SSL, SSL_free> ssl_;  // made on the client's first byte
  bool plaintext_ = false;
};

}  // namespace tavolin::server
