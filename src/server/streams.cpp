// A streamed answer (engine::Stream), performed by the connection: the
// header at once, then each part when its delay after the one before has
// passed, on the connection's own timer; the entry's record of the parts
// sent is announced as the stream goes and when it ends.

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <utility>

#include "server/session.h"

namespace tavolin::server {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = engine::Fault::Kind;

// How often a stream going on announces its progress; its end is
// announced at once.
constexpr auto kAnnounceEvery = std::chrono::seconds(1);
// The parts due at once that go out in one write, at most.
constexpr size_t kWriteBatch = 64 << 10;

// Appends one part: a chunk of its size (none for an empty part, which
// would end the body), or the bytes alone when the body is not chunked.
void appendPart(std::string& out, std::string_view bytes, bool chunked) {
  if (bytes.empty()) return;
  if (!chunked) {
    out += bytes;
    return;
  }
  char size[20];
  auto [end, ec] = std::to_chars(size, size + sizeof size, bytes.size(), 16);
  out.append(size, end);
  out += "\r\n";
  out += bytes;
  out += "\r\n";
}

}  // namespace

// What follows a part's write: the next part (or the end), or the close.
template <class Stream>
auto Session<Stream>::afterPart() {
  return [self = shared_from_this()](error_code ec, size_t) {
    std::lock_guard lock(self->mu_);
    if (ec) return self->close();
    self->head_buf_.clear();
    self->nextPart();
  };
}

// The stream's header: status line, header lines, the framing. Answers that
// carry no body (to HEAD; 1xx, 204, 304) are their header alone, framed as
// the others of their kind, and a break then ends the connection.
template <class Stream>
void Session<Stream>::writeStream(std::shared_ptr<const Entry> entry, engine::Response&& r) {
  if (closed_) return;
  if (r.Fault.Delay.count() > 0) {
    auto delay = std::exchange(r.Fault.Delay, {});
    watch();
    return after(Clock::now() + delay, [this, entry = std::move(entry), r = std::move(r)]() mutable {
      writeStream(std::move(entry), std::move(r));
    });
  }
  const Kind brk = r.Fault.Break;
  unsigned status = writeHead(head_buf_, version_, r.Status, entry->RespHeaders);
  std::string& h = head_buf_;
  if (bodylessStatus(status) || head_) {
    if (!bodylessStatus(status) && version_ >= 11) h += "Transfer-Encoding: chunked\r\n";
    bool keep = keepAlive_ && !ls_->draining && brk == Kind::None;
    if (!keep) h += "Connection: close\r\n";
    else if (version_ == 10) h += "Connection: keep-alive\r\n";
    h += "\r\n";
    if (brk != Kind::Reset) return net::async_write(socket_, net::buffer(head_buf_), afterWrite(keep));
    return net::async_write(socket_, net::buffer(head_buf_), [self = shared_from_this()](error_code ec, size_t) {
      std::lock_guard lock(self->mu_);
      if (ec) return self->close();
      self->reset();
    });
  }

  auto st = std::make_unique<StreamState>();
  st->stream = std::move(r.Stream);
  st->entry = std::move(entry);
  st->log = *st->entry->Stream;
  st->brk = brk;
  st->end = brk == Kind::None ? st->stream->Parts.size() : st->stream->BreakAfter;
  // HTTP/1.0 has no chunked coding: the parts go out as they are and the
  // end of the connection ends the body.
  st->chunked = version_ >= 11;
  st->keep = st->chunked && keepAlive_ && !ls_->draining && brk == Kind::None;
  if (st->chunked) h += "Transfer-Encoding: chunked\r\n";
  if (!st->keep) h += "Connection: close\r\n";
  h += "\r\n";
  st->header = st->last = st->announced = Clock::now();
  bool now = st->end > 0 && st->stream->Parts[0].Delay.count() == 0;
  stream_ = std::move(st);
  // A client that goes away is seen by this read at once, whatever part
  // is due.
  watch();
  if (now) return sendParts();  // with the header
  net::async_write(socket_, net::buffer(head_buf_), afterPart());
}

// Waits for the next part's time, or ends the stream.
template <class Stream>
void Session<Stream>::nextPart() {
  if (closed_ || !stream_) return;
  StreamState& st = *stream_;
  if (st.next == st.end) return endStream();
  auto delay = st.stream->Parts[st.next].Delay;
  if (delay.count() == 0) return sendParts();
  after(st.last + delay, [this] { sendParts(); });
}

// Sends the part that is due and those after it due at once (up to the
// break), behind what head_buf_ holds (the header, for the first). Over
// plain TCP the bytes are first sent without waiting, as other answers
// are: they mostly fit the socket's buffer, and then the next part is
// timed without a trip through the io_context.
template <class Stream>
void Session<Stream>::sendParts() {
  StreamState& st = *stream_;
  const auto& parts = st.stream->Parts;
  for (;;) {
    auto now = Clock::now();
    st.last = now;
    double ms = std::chrono::duration<double, std::milli>(now - st.header).count();
    do {
      appendPart(head_buf_, parts[st.next].Bytes, st.chunked);
      st.log.Parts[st.next].SentMs = ms;
      ++st.log.Sent;
      ++st.next;
    } while (st.next < st.end && parts[st.next].Delay.count() == 0 && head_buf_.size() < kWriteBatch);
    if (now - st.announced >= kAnnounceEvery && st.next < st.end) {
      st.announced = now;
      announce(st);
    }
    size_t sent = 0;
    if constexpr (!kTLS) {
      error_code ec;
      sent = socket_.write_some(net::buffer(head_buf_), ec);
      if (!ec && sent == head_buf_.size()) {
        head_buf_.clear();
        if (st.next < st.end && parts[st.next].Delay.count() == 0) continue;  // more due now
        return nextPart();
      }
      if (ec == net::error::would_block || ec == net::error::try_again) sent = 0;
      else if (ec) return close();
    }
    return net::async_write(socket_, net::buffer(head_buf_) + sent, afterPart());
  }
}

// After the last part (or the part the break follows): the end of the
// body, or the fault.
template <class Stream>
void Session<Stream>::endStream() {
  StreamState& st = *stream_;
  const bool keep = st.keep;
  head_buf_.clear();
  switch (st.brk) {
    case Kind::Reset:
      stopStream("reset");
      return reset();
    case Kind::BadChunked:
      if (st.chunked) head_buf_ = "not-a-chunk-size\r\n";
      stopStream("bad-chunked");
      if (head_buf_.empty()) return finish();
      return net::async_write(socket_, net::buffer(head_buf_), afterWrite(false));
    default:
      if (st.chunked) head_buf_ = "0\r\n\r\n";
      stopStream("complete");
      if (head_buf_.empty()) return finish();
      return net::async_write(socket_, net::buffer(head_buf_), afterWrite(keep));
  }
}

// The stream ends `how`; its record is announced and its parts freed.
template <class Stream>
void Session<Stream>::stopStream(std::string_view how) {
  if (!stream_) return;
  std::unique_ptr<StreamState> st = std::move(stream_);
  st->log.End = std::string(how);
  announce(*st);
}

// The entry as it stands, with the stream's record so far, to the
// listener's republish hook; posted, so that the hook (the log's lock, the
// page's events) never runs under mu_.
template <class Stream>
void Session<Stream>::announce(const StreamState& st) {
  if (!ls_->republish) return;
  auto e = std::make_shared<Entry>(*st.entry);
  e->Stream = std::make_shared<const StreamLog>(st.log);
  net::post(socket_.get_executor(), [ls = ls_, e = std::shared_ptr<const Entry>(std::move(e))]() mutable {
    ls->republish(std::move(e));
  });
}

// The connection's own code calls these; the rest is reached from them.
template void Session<tcp::socket>::writeStream(std::shared_ptr<const Entry>, engine::Response&&);
template void Session<tcp::socket>::stopStream(std::string_view);
template void Session<TLSStream>::writeStream(std::shared_ptr<const Entry>, engine::Response&&);
template void Session<TLSStream>::stopStream(std::string_view);

}  // namespace tavolin::server
