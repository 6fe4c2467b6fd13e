// The listeners' lifecycle: Apply starts them by the settings, Stop ends
// them, Status reports the last outcome.

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "common/cpu.h"
#include "server/listener.h"
#include "server/server_impl.h"

namespace tavolin::server {

void Server::Impl::stopLocked(Listeners& ls) {
  // One deadline serves both listeners, so they share the two seconds; what HTTP uses up is no
  // longer there for HTTPS.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  if (ls.httpSrv) ls.httpSrv->Shutdown(deadline);
  if (ls.httpsSrv) ls.httpsSrv->Shutdown(deadline);
  ls.httpSrv.reset();
  ls.httpsSrv.reset();
}

server::Status Server::Apply(const Settings& s) {
  if (s.TimeoutMs > 0) SetTimeout(std::chrono::milliseconds(s.TimeoutMs));
  // A URL that does not read or names the forbidden address (SaveSettings
  // refuses those) leaves no upstream.
  std::shared_ptr<const UpstreamState> up;
  if (auto target = impl_->upstreamFor(s.UpstreamURL); !s.UpstreamURL.empty() && target) {
    up = std::make_shared<const UpstreamState>(UpstreamState{std::move(*target), s.UpstreamRecord});
  }
  impl_->upstream.store(std::move(up));
  impl_->cors.store(s.Cors, std::memory_order_relaxed);
  // Held until the return, so a Stop or another Apply cannot come between ending the old listeners
  // and starting the new ones. The old ones end first because the new ones may bind the same
  // address.
  auto ls = impl_->listeners.lock();
  impl_->stopLocked(*ls);
  server::Status status;
  // One listener; `source` is the scheme of its requests and their entries.
  auto listen = [&](const std::string& addr, const char* source, std::shared_ptr<certs::Authority> tls,
                    std::unique_ptr<Listener>& running, std::string& bound, std::string& error) {
    // Made by the first listener and kept by stopLocked, so later calls reuse its threads. Equal
    // counts give each context one thread.
    if (!ls->io) ls->io = std::make_unique<IOPool>(usableCores(), usableCores());
    // The handlers outlive this call, so they capture the Impl pointer and the literal's pointer,
    // nothing of this frame; Impl must outlive the listeners.
    Impl* impl = impl_.get();
    auto handler = [impl, source](engine::Request&& req, Listener::Reply&& reply) {
      impl->serveListener(std::move(req), source, std::move(reply));
    };
    auto upgrade = [impl, source](engine::Request&& req, Listener::UpgradeReply&& reply) {
      impl->dispatchUpgrade(std::move(req), source, std::move(reply));
    };
    auto republish = [impl](std::shared_ptr<const Entry> e) { impl->republish(std::move(e)); };
    auto l = Listener::Listen(*ls->io, addr, source, std::move(handler), std::move(tls), std::move(upgrade),
                              std::move(republish));
    if (l) {
      // The address as bound, so port 0 shows up as the port chosen.
      bound = (*l)->Addr();
      running = std::move(*l);
    } else {
      error = l.error().message();
    }
  };
  if (!s.HTTPAddr.empty()) listen(s.HTTPAddr, "http", nullptr, ls->httpSrv, status.HTTPAddr, status.HTTPError);
  if (!s.HTTPSAddr.empty()) {
    auto ca = CA();
    if (ca) {
      listen(s.HTTPSAddr, "https", std::move(*ca), ls->httpsSrv, status.HTTPSAddr, status.HTTPSError);
    } else {
      // Without an authority only HTTPS stays down; an HTTP listener started above keeps running.
      status.HTTPSError = ca.error().message();
    }
  }
  *impl_->lastStatus.lock() = status;
  return status;
}

void Server::Stop() {
  auto ls = impl_->listeners.lock();
  impl_->stopLocked(*ls);
  *impl_->lastStatus.lock() = {};
}

// Takes only the status lock, so it does not wait while Apply or Stop drains connections under the
// listeners' lock.
server::Status Server::Status() const { return *impl_->lastStatus.lock(); }

}  // namespace tavolin::server
