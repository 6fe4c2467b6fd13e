// The reserved prefix on the listeners: requests under "/__tavolin/" go to
// the handler the program set (its health and control API) instead of the
// routes, and are neither recorded nor logged.

#include <utility>

#include "server/server_impl.h"

namespace tavolin::server {

bool IsReserved(std::string_view path) {
  if (!path.starts_with(kReservedPrefix)) return false;
  std::string_view rest = path.substr(kReservedPrefix.size());
  return rest.empty() || rest.front() == '/';
}

void Server::OnReserved(ReservedHandler fn) {
  impl_->reserved.store(fn ? std::make_shared<const ReservedHandler>(std::move(fn)) : nullptr);
}

void Server::Impl::serveListener(engine::Request&& req, const char* source,
                                 std::function<void(std::shared_ptr<const Entry>, engine::Response&&)>&& reply) {
  if (IsReserved(req.Path)) {
    if (auto handler = reserved.load()) {
      // The listener writes the headers it finds in the entry; this one is
      // never recorded.
      (*handler)(std::move(req), [reply = std::move(reply)](engine::Response&& resp) {
        auto e = std::make_shared<Entry>();
        e->Status = resp.Status;
        e->RespHeaders = std::make_shared<const engine::Headers>(std::move(resp.Headers));
        resp.Headers.clear();
        reply(std::move(e), std::move(resp));
      });
      return;
    }
  }
  dispatchAsync(std::move(req), source, false, std::move(reply));
}

}  // namespace tavolin::server
