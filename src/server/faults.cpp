// The faults a script's answer asks for (engine::Fault), performed by the
// connection: a delay before the header, a reset, an empty close, a broken
// chunked body, a slow body.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "server/session.h"

namespace tavolin::server {

// The faults a script can ask for (engine::Fault), on this connection's
// own timer: no thread waits, other connections go on, and a close
// (Shutdown's included, or the client's, which the watching read sees)
// cancels what is pending and frees the answer. The client owes nothing
// meanwhile (deadline_ stays 0), as while any answer is made.
template <class Stream>
void Session<Stream>::writeFaulty(const std::shared_ptr<const engine::Headers>& headers, engine::Response&& r) {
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

// A chunked answer broken after its first chunk (the whole body): the
// next chunk size line is not hexadecimal. Then the connection ends. An
// answer that carries no body (to HEAD; 1xx, 204, 304) is its header
// alone, framed as the others of its kind.
template <class Stream>
void Session<Stream>::writeBadChunked(const std::shared_ptr<const engine::Headers>& headers,
                                      const engine::Response& r) {
  unsigned status = writeHead(head_buf_, version_, r.Status, headers);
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

// A body at `rate` bytes per second, after its header (in head_buf_):
// pieces of a tenth of a second's worth, each sent when the time for its
// last byte has come, so the client has at most rate * elapsed bytes.
template <class Stream>
void Session<Stream>::writeSlowly(std::string body, int64_t rate, bool keep) {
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

template <class Stream>
void Session<Stream>::nextPiece() {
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

// The connection's own code calls these two; the rest is reached from them.
template void Session<tcp::socket>::writeFaulty(const std::shared_ptr<const engine::Headers>&, engine::Response&&);
template void Session<tcp::socket>::writeSlowly(std::string, int64_t, bool);
template void Session<TLSStream>::writeFaulty(const std::shared_ptr<const engine::Headers>&, engine::Response&&);
template void Session<TLSStream>::writeSlowly(std::string, int64_t, bool);

}  // namespace tavolin::server
