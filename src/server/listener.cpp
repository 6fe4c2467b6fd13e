// The listener: accepting connections, the sweep that closes those whose
// client is late and gives memory back after a burst, and the shutdown.

#include "server/listener.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "server/session.h"
#include "sockets/sockets.h"

namespace tavolin::server {

namespace {

constexpr int64_t kReadTimeoutMs = 30000;  // the header, and the body between reads
// Memory goes back to the system once at least this many connections have
// ended since the peak and at most half the peak is left (a burst is over).
constexpr size_t kTrimAfter = 64;

}  // namespace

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
                                                   Handler handler, std::shared_ptr<certs::Authority> tls,
                                                   UpgradeHandler upgrade, Republish republish) {
  std::string prefix = "listen tcp " + std::string(addr);
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(tcp::endpoint ep, sockets::resolveListen(addr), prefix);
  std::unique_ptr<net::ssl::context> ctx;
  if (tls) {
    TAVOLIN_ASSIGN_OR_RETURN(ctx, tlsContext(*tls));
  }
  auto state =
      std::make_shared<ListenerState>(io, std::move(scheme), std::move(handler), std::move(tls), std::move(ctx),
                                      std::move(upgrade));
  state->republish = std::move(republish);
  auto& a = state->acceptor;
  TAVOLIN_TRY_WRAP(sockets::openAcceptor(a, ep), prefix);
  error_code ec;
  std::string bound = sockets::endpointText(a.local_endpoint(ec));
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
  sockets::closeAcceptorAndWait(st->acceptor, [&st] { st->sweeper.cancel(); });

  for (auto& s : st->live()) s->closeIfIdle();
  {
    auto sessions = st->sessions.lock();
    if (st->emptied.wait_until(sessions.unique(), deadline, [&] { return sessions->map.empty(); })) return true;
  }
  for (auto& s : st->live()) s->closeNow();
  return false;
}

}  // namespace tavolin::server
