// The conversation of a WebSocket connection (WSCore), the handshake's
// checks, and the composer's connections, which have no network.

#include "server/websocket.h"

#include <openssl/evp.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/text.h"

namespace tavolin::server {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Event = engine::WSCall::Event;

namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";  // RFC 6455 1.3

// Whether the comma-separated `value` holds `token`, in any case.
bool hasToken(const engine::Headers& h, const std::string& name, std::string_view token) {
  // Each header line may itself be a list, so "Connection: keep-alive, Upgrade" matches the token
  // "upgrade" at its second item. A missing header or an empty value holds no token.
  auto it = h.find(name);
  if (it == h.end()) return false;
  for (const auto& v : it->second) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      if (asciiEqualFold(trimSpace(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

// Hashes the key as the client sent it, in its base64 form, with kGUID appended. The raw 20-byte
// SHA-1 digest, not its hex form, is then encoded, which gives 28 characters.
std::string acceptKey(std::string_view key) {
  std::string text(key);
  text += kGUID;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

const char* eventName(Event on) {
  switch (on) {
    case Event::Open: return "open";
    case Event::Message: return "message";
    case Event::Close: return "close";
  }
  return "";
}

// The first `limit` bytes of a text, not ending inside a UTF-8 sequence.
std::string_view utf8Prefix(std::string_view text, size_t limit) {
  // Past this line the text is longer than `limit`, so text[n] below is within bounds.
  if (text.size() <= limit) return text;
  // Steps back while the first byte left out is a continuation byte. With "aé" (61 C3 A9) and a
  // limit of 2, A9 moves n to 1, C3 stops it, and "a" is returned.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

bool isWebSocketUpgrade(const engine::Request& req) {
  return req.Method == "GET" && hasToken(req.Headers, "Upgrade", "websocket") &&
         hasToken(req.Headers, "Connection", "upgrade");
}

// The version is checked before the key, so a request wrong in both gets the 426. `answer` and
// `protocol` are written only once both checks have passed.
std::optional<WSRefusal> checkHandshake(const engine::Request& req, engine::Headers& answer, std::string& protocol) {
  std::string_view version = firstValue(req.Headers, "Sec-Websocket-Version");
  if (version != "13") {
    WSRefusal r;
    r.status = 426;
    r.headers["Sec-Websocket-Version"] = {"13"};
    if (version.empty()) {
      r.error = "websocket: no Sec-WebSocket-Version (want 13)";
    } else {
      r.error = "websocket: unsupported Sec-WebSocket-Version " + quote(version) + " (want 13)";
    }
    r.text = "Tavolin: " + r.error + "\n";
    return r;
  }
  std::string_view key = trimSpace(firstValue(req.Headers, "Sec-Websocket-Key"));
  auto raw = base64Decode(key);
  // A key that is not base64 and one that decodes to another length are refused alike, with
  // WSRefusal's default status of 400.
  if (!raw || raw->size() != 16) {
    WSRefusal r;
    r.error = key.empty() ? std::string("websocket: no Sec-WebSocket-Key")
                          : "websocket: bad Sec-WebSocket-Key " + quote(key) + " (want the base64 of 16 bytes)";
    r.text = "Tavolin: " + r.error + "\n";
    return r;
  }
  // As Beast's accept writes them (websocket_net.cpp).
  answer["Upgrade"] = {"websocket"};
  answer["Connection"] = {"upgrade"};
  answer["Sec-Websocket-Accept"] = {acceptKey(key)};
  answer["Server"] = {"Tavolin"};
  // A client that offers subprotocols gets its first choice: a mock takes
  // whatever the client speaks.
  protocol.clear();
  if (auto it = req.Headers.find("Sec-Websocket-Protocol"); it != req.Headers.end()) {
    for (const auto& v : it->second) {
      // Only the first item of each header line is looked at: "chat, superchat" gives "chat". A
      // line that starts with an empty item is passed over for the next line.
      std::string_view first = trimSpace(std::string_view(v).substr(0, v.find(',')));
      if (!first.empty()) {
        protocol = std::string(first);
        break;
      }
    }
  }
  if (!protocol.empty()) answer["Sec-Websocket-Protocol"] = {protocol};
  return std::nullopt;
}

// ---- WSCore -------------------------------------------------------------------

WSCore::WSCore(WSAccept accept, net::any_io_executor ex)
    : a_(std::move(accept)),
      ex_(std::move(ex)),
      limits_(a_.route->script->WebSocket()),
      entryID_(a_.entry->ID),
      started_(Clock::now()),
      lastActive_(started_),
      window_(started_),
      sendTimer_(ex_),
      lines_(std::make_shared<Guarded<LogLines>>()),
      lastPublish_(started_),
      publishTimer_(ex_) {
  // publish() replaces the entry's Logs with these lines, so those recorded before the
  // conversation have to be copied in first or they would be lost.
  for (const auto& l : a_.entry->Logs) addLine(*lines_->lock(), l);
}

WSCore::~WSCore() = default;

engine::Env WSCore::env() {
  const CompiledRoute& c = *a_.route;
  engine::Env env;
  env.RouteID = c.route.ID;
  env.RouteName = c.route.Name;
  env.KV = c.kv;
  env.Shared = a_.impl->shared;
  env.Client = a_.impl->client;
  env.Timeout = a_.timeout;
  // Captures the shared line buffer and not the WSCore: the script logs from the engine's pool,
  // where the connection's unlocked members must not be touched.
  env.Log = [lines = lines_](std::string_view l) { addLine(*lines->lock(), l); };
  return env;
}

// Messages that arrive while the open callback runs wait in inbox_, because pump() does nothing
// until opened_ is set, here or in finished().
void WSCore::start() {
  if (a_.route->script->HasCallback(Event::Open)) {
    engine::WSCall call;
    call.On = Event::Open;
    return run(std::move(call));
  }
  opened_ = true;
  pump();
}

void WSCore::run(engine::WSCall call) {
  // The run gets a copy of ws.data. finished() stores what the run made of it, and since runs
  // never overlap, no update is lost.
  call.Data = data_;
  // Returning with running_ still false tells the caller that nothing was started: pump() goes on
  // to the next message, and ended() publishes by itself.
  if (!a_.impl->inflight.tryBegin()) return;  // the server is going away
  running_ = true;
  Event on = call.On;
  Server::Impl* impl = a_.impl;
  a_.route->script->RunWebSocketAsync(
      a_.handshake, std::move(call), env(),
      [self = shared_from_this(), on, impl](Result<engine::WSResult> r) mutable {
        // The outcome arrives on an engine thread, so it is posted to the executor. `self` keeps
        // the connection alive until finished() has run.
        net::post(self->ex_, [self, on, r = std::move(r)]() mutable { self->finished(on, std::move(r)); });
        impl->inflight.end();
      });
}

void WSCore::finished(Event on, Result<engine::WSResult> r) {
  running_ = false;
  if (on == Event::Open) opened_ = true;
  // A failed run leaves data_ as it was before, so a close callback still sees the last good
  // value. Only the first error is kept as the entry's.
  if (!r) {
    std::string what = std::string("websocket.") + eventName(on);
    if (error_.empty()) error_ = what + ": " + r.error().message();
    line(what + " failed; closed 1011");
    if (on == Event::Close) return publish();
    if (state_ == State::Open) beginClose(1011, "script error in " + what);
  } else {
    data_ = std::move(r->Data);
    if (on == Event::Close) return publish();
    // When a close began during the run, its sends are dropped, but the data it left is kept for
    // the close callback.
    if (state_ == State::Open) {
      auto at = Clock::now();
      size_t bytes = 0;
      for (auto& m : r->Sends) {
        // Delays add up within one run: delays of 100, 0 and 50 ms make messages due after 100,
        // 100 and 150 ms. Those due at the same time go out in order of seq_.
        at += m.Delay;
        bytes += m.Data.size();
        out_.push_back(Out{at, seq_++, std::move(m), std::nullopt});
        std::push_heap(out_.begin(), out_.end(), OutOrder{});
      }
      if (r->Close) {
        // The close takes the due time of the run's last message and a higher seq_, so it comes
        // after all of that run's messages.
        out_.push_back(Out{at, seq_++, {}, std::move(r->Close)});
        std::push_heap(out_.begin(), out_.end(), OutOrder{});
      }
      queued_ += bytes;
      if (queued_ > limits_.MaxQueuedBytes) {
        return closeFor(1008, "too much queued",
                        "closed 1008: more than " + std::to_string(limits_.MaxQueuedBytes) +
                            " bytes queued (websocket.maxQueuedBytes)",
                        true);
      }
      flush();
    }
  }
  // The connection ended while this callback ran, and ended() left the rest to be done here. As
  // the state is already Closed, the arguments change nothing; the call only starts the close
  // callback or the last publish.
  if (state_ == State::Closed) return ended(counts_.CloseCode, counts_.CloseReason, counts_.ClosedBy, "");
  pump();
  publishSoon();
}

void WSCore::pump() {
  // run() sets running_, which ends the loop until finished() calls pump() again; this keeps
  // callbacks one at a time and in arrival order. The loop goes round again only for messages that
  // start no run.
  while (!running_ && opened_ && state_ == State::Open && !inbox_.empty()) {
    engine::WSCall call;
    call.On = Event::Message;
    call.Message = std::move(inbox_.front());
    inbox_.pop_front();
    queued_ -= call.Message.Data.size();
    if (!a_.route->script->HasCallback(Event::Message)) continue;
    run(std::move(call));
  }
}

void WSCore::received(engine::WSMessage m) {
  touched();
  // Logged and counted before the state check, so messages that arrive during the close handshake
  // still show in the entry, though no callback sees them.
  log(true, m);
  ++counts_.Received;
  if (state_ != State::Open) return;
  auto now = Clock::now();
  // The window is fixed, not sliding: it restarts at the first message that comes a second or more
  // after its start. With a limit of 10, ten messages pass within it and the eleventh closes the
  // connection.
  if (now - window_ >= std::chrono::seconds(1)) {
    window_ = now;
    inWindow_ = 0;
  }
  if (++inWindow_ > limits_.MaxMessagesPerSecond) {
    return closeFor(1008, "too many messages",
                    "closed 1008: more than " + std::to_string(limits_.MaxMessagesPerSecond) +
                        " messages a second (websocket.maxMessagesPerSecond)",
                    true);
  }
  // The limit covers both directions together, since queued_ also counts replies not yet written.
  // A total of exactly MaxQueuedBytes is still accepted.
  if (queued_ + m.Data.size() > limits_.MaxQueuedBytes) {
    return closeFor(1008, "too much queued",
                    "closed 1008: more than " + std::to_string(limits_.MaxQueuedBytes) +
                        " bytes queued (websocket.maxQueuedBytes)",
                    true);
  }
  queued_ += m.Data.size();
  inbox_.push_back(std::move(m));
  pump();
  publishSoon();
}

// Sends at most one message, the one due first. It is called when a run adds messages, when a
// write completes and when the timer fires, and does nothing while a write is under way.
void WSCore::flush() {
  if (writing_ || state_ != State::Open || out_.empty()) return;
  auto now = Clock::now();
  if (out_.front().due > now) {
    // Setting a new expiry cancels the wait set before, whose handler then gets an error and does
    // nothing, so a message due earlier simply takes over the timer. The weak pointer lets the
    // connection go while the timer is pending.
    sendTimer_.expires_at(out_.front().due);
    sendTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->flush();
    });
    return;
  }
  std::pop_heap(out_.begin(), out_.end(), OutOrder{});
  Out o = std::move(out_.back());
  out_.pop_back();
  if (o.close) return beginClose(o.close->first, std::move(o.close->second));
  writing_ = true;
  // These bytes stay in queued_ until written() subtracts them, so a slow client's unfinished
  // write still counts towards the limit.
  writingBytes_ = o.msg.Data.size();
  lastActive_ = now;
  log(false, o.msg);
  ++counts_.Sent;
  publishSoon();
  // `o` is local, so a transport that needs the message after doWrite returns must copy it. The
  // state above is set first because written() relies on it.
  doWrite(o.msg);
}

void WSCore::written(bool ok) {
  writing_ = false;
  queued_ -= writingBytes_;
  writingBytes_ = 0;
  // After a failed write nothing more is sent; the transport reports the end of the connection
  // through ended().
  if (ok) flush();
}

void WSCore::closeFor(int code, std::string reason, std::string logLine, bool isError) {
  if (state_ != State::Open) return;
  // error_ copies the line here, before the next statement moves it away.
  if (isError && error_.empty()) error_ = logLine;
  line(std::move(logLine));
  beginClose(code, std::move(reason));
}

void WSCore::beginClose(int code, std::string reason) {
  if (state_ != State::Open) return;
  // Set before anything else, so that a second closeFor() or beginClose() returns at once and
  // doClose() is called only once.
  state_ = State::Closing;
  sendTimer_.cancel();
  size_t dropped = 0;
  // A queued close is not a message and is left out of the count that is logged.
  for (const Out& o : out_) dropped += o.close ? 0 : 1;
  if (dropped > 0) line(std::to_string(dropped) + " queued messages not sent: the connection closed");
  out_.clear();
  inbox_.clear();
  // A message already handed to doWrite is still to be reported by written(), which subtracts its
  // bytes; resetting to 0 would make that subtraction wrap around.
  queued_ = writingBytes_;
  counts_.CloseCode = code;
  counts_.CloseReason = reason;
  counts_.ClosedBy = "server";
  publishSoon();
  doClose(code, reason);
}

// Can be entered twice: first from the transport, then from finished() if a callback was running
// at the time. The first entry settles the state, and finalStarted_ lets the final step begin only
// once.
void WSCore::ended(int code, std::string reason, std::string_view by, std::string note, bool isError) {
  if (state_ != State::Closed) {
    if (isError && error_.empty()) error_ = note;
    if (!note.empty()) line(std::move(note));
    // After beginClose() the server's own code and reason are already recorded, and those reported
    // by the transport do not replace them.
    if (state_ == State::Open) {
      counts_.CloseCode = code;
      counts_.CloseReason = std::move(reason);
      counts_.ClosedBy = std::string(by);
    }
    state_ = State::Closed;
    counts_.Open = false;
    sendTimer_.cancel();
    out_.clear();
    inbox_.clear();
    queued_ = 0;
  }
  if (running_ || finalStarted_) return;  // finished() comes back here
  finalStarted_ = true;
  if (a_.route->script->HasCallback(Event::Close)) {
    engine::WSCall call;
    call.On = Event::Close;
    call.CloseCode = counts_.CloseCode;
    call.CloseReason = counts_.CloseReason;
    run(std::move(call));
    // If run() started nothing because the server is going away, running_ is false and the last
    // entry is published just below.
    if (running_) return;  // finished() publishes
  }
  publish();
}

void WSCore::log(bool fromClient, const engine::WSMessage& m) {
  if (!logged_) return;
  auto f = std::make_shared<WSFrame>();
  f->Time = unixMillis();
  f->FromClient = fromClient;
  f->Binary = m.Binary;
  f->Size = m.Data.size();
  if (m.Binary) {
    // Base64 turns 3 bytes into 4 characters, so 4096 / 4 * 3 = 3072 bytes are taken to fill
    // exactly 4096 characters.
    std::string_view head = std::string_view(m.Data).substr(0, kWSLoggedBytes / 4 * 3);
    f->Data = base64Encode(head);
    f->Cut = head.size() < m.Data.size();
  } else {
    std::string_view head = utf8Prefix(m.Data, kWSLoggedBytes);
    f->Data = std::string(head);
    f->Cut = head.size() < m.Data.size();
  }
  keptBytes_ += f->Data.size();
  kept_.push_back(std::move(f));
  // The oldest messages go first, until both bounds hold. One logged message is at most 4096
  // bytes, far below kWSLogBytes, so the newest always stays.
  while (kept_.size() > kWSLogMessages || keptBytes_ > kWSLogBytes) {
    keptBytes_ -= kept_.front()->Data.size();
    kept_.pop_front();
    ++counts_.Dropped;
  }
}

void WSCore::line(std::string text) { addLine(*lines_->lock(), text); }

void WSCore::publishSoon() {
  if (!logged_ || publishDue_) return;
  publishDue_ = true;
  // Gathers changes into one publish: with the last one at 0 ms, a change at 30 ms is published at
  // 100 ms along with those made meanwhile. After a longer quiet time it goes out at once.
  publishTimer_.expires_at(std::max(Clock::now(), lastPublish_ + kWSPublishEvery));
  publishTimer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    // A direct publish() may have run after the timer fired but before this handler did;
    // publishDue_ is then false and the entry is not published twice.
    if (auto self = weak.lock(); self && !ec && self->publishDue_) self->publish();
  });
}

void WSCore::publish() {
  publishDue_ = false;
  // While the close callback runs the state is already Closed, but the entry is still shown as
  // open, because that callback may yet add log lines or an error.
  bool last = state_ == State::Closed && !running_;
  if (last) {
    // Before the last version goes out: whoever reads it finds the
    // connection gone.
    publishTimer_.cancel();
    done();
  }
  if (logged_) {
    // Starts each time from the entry as first recorded, so lines, error and conversation are
    // replaced whole and never added twice.
    auto e = std::make_shared<Entry>(*a_.entry);
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    e->DurationMs = static_cast<double>(us) / 1000.0;
    e->Logs = lines_->lock()->lines;
    if (!error_.empty()) e->Error = error_;
    auto log = std::make_shared<WSLog>(counts_);
    log->Messages.assign(kept_.begin(), kept_.end());
    log->Open = !last;
    e->WebSocket = std::move(log);
    lastPublish_ = Clock::now();
    logged_ = a_.impl->republish(std::move(e));
    if (!logged_) {
      // Cleared or pushed out of the log: nobody can read the messages.
      kept_.clear();
      keptBytes_ = 0;
    }
  }
}

ComposerSockets& Server::Impl::composerSockets() {
  // Made on first use, so the composer's thread does not exist until then; call_once lets several
  // threads ask at the same time.
  std::call_once(composerOnce, [this] { composer = std::make_unique<ComposerSockets>(); });
  return *composer;
}

// ---- the composer's connections --------------------------------------------------

namespace {

// How many composer connections may be open at once: opening one more
// closes the oldest.
constexpr size_t kMaxComposerSockets = 16;

}  // namespace

struct ComposerSockets::State {
  net::io_context io{1};
  // Keeps run() from returning while no connection has work, so the thread waits for the next one.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread thread;
  std::mutex mu;  // guards `open`
  std::map<int64_t, std::shared_ptr<WSCore>> open;  // by entry ID, oldest first
};

namespace {

// A connection without a network: what the callbacks send is taken as
// sent at once (the log shows it), and the client is the composer.
class ComposerSocket final : public WSCore {
 public:
  ComposerSocket(WSAccept a, net::any_io_executor ex, ComposerSockets::State& s) : WSCore(std::move(a), ex), s_(s) {}

  void clientSends(std::string text) {
    engine::WSMessage m;
    m.Data = std::move(text);
    received(std::move(m));
  }
  void clientCloses() { ended(1000, "", "client", ""); }

 private:
  void doWrite(const engine::WSMessage&) override {
    // Posted and not called directly: written() calls flush(), which calls doWrite() again, so a
    // long queue would otherwise nest one call deeper with each message.
    net::post(executor(), [self = shared_from_this()] { static_cast<ComposerSocket&>(*self).written(true); });
  }
  void doClose(int code, const std::string& reason) override {
    // The reason is copied because the handler runs after the caller's string may be gone. Posting
    // also lets beginClose() and its callers finish before ended() runs.
    net::post(executor(), [self = shared_from_this(), code, reason] {
      static_cast<ComposerSocket&>(*self).ended(code, reason, "server", "");
    });
  }
  void done() override {
    std::lock_guard lock(s_.mu);
    // Drops the map's reference only; the handler that led here holds its own, so the object
    // outlives the rest of publish().
    s_.open.erase(entryID());
  }

  ComposerSockets::State& s_;
};

}  // namespace

ComposerSockets::ComposerSockets() : s_(std::make_unique<State>()) {
  s_->thread = std::thread([s = s_.get()] {
    for (;;) {
      try {
        // run() may be called again after a handler's exception without a restart; it returns
        // normally once the destructor has stopped the context.
        s->io.run();
        return;
      } catch (...) {
        // A handler that threw is gone and left nobody to tell; the
        // connections of the others go on.
      }
    }
  });
}

ComposerSockets::~ComposerSockets() {
  s_->work.reset();
  s_->io.stop();
  // Joined before the map is cleared, so no handler is using a connection while it is dropped.
  s_->thread.join();
  // What is still queued holds connections; they go with the context,
  // without running (the server that they would report to is going).
  std::lock_guard lock(s_->mu);
  s_->open.clear();
}

void ComposerSockets::opened(WSAccept accept) {
  auto sock = std::make_shared<ComposerSocket>(std::move(accept), s_->io.get_executor(), *s_);
  std::shared_ptr<WSCore> oldest;
  {
    std::lock_guard lock(s_->mu);
    if (s_->open.size() >= kMaxComposerSockets) oldest = s_->open.begin()->second;
    // Entered before start() is posted, so send() and close() find the connection at once. What
    // they post is queued behind start() on the single thread.
    s_->open[sock->entryID()] = sock;
  }
  // closeFor() and start() must run on the executor, and done() takes the mutex, so the work is
  // posted after the lock is released.
  net::post(s_->io, [sock, oldest] {
    if (oldest) oldest->closeFor(1001, "too many composer connections",
                                 "closed 1001: more than " + std::to_string(kMaxComposerSockets) +
                                     " composer connections open");
    sock->start();
  });
}

Result<void> ComposerSockets::send(int64_t id, std::string text) {
  std::shared_ptr<WSCore> sock;
  {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->open.find(id); it != s_->open.end()) sock = it->second;
  }
  if (!sock) return fail("the WebSocket connection has closed");
  net::post(s_->io, [sock, text = std::move(text)]() mutable {
    static_cast<ComposerSocket&>(*sock).clientSends(std::move(text));
  });
  // Success means only that the message is queued. If the connection closes before the handler
  // runs, received() logs the message but no callback gets it.
  return {};
}

Result<void> ComposerSockets::close(int64_t id) {
  std::shared_ptr<WSCore> sock;
  {
    std::lock_guard lock(s_->mu);
    if (auto it = s_->open.find(id); it != s_->open.end()) sock = it->second;
  }
  if (!sock) return fail("the WebSocket connection has closed");
  // If the server has begun to close by the time this runs, ended() keeps the server's code in
  // place of 1000.
  net::post(s_->io, [sock] { static_cast<ComposerSocket&>(*sock).clientCloses(); });
  return {};
}

}  // namespace tavolin::server
