#pragma once

// Pass-through to the upstream: the threads that send requests matching no
// route on to the real service, the exchange itself, and the static route
// that keeps an exchange. Private to the server module.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "server/server.h"
#include "store/route.h"

namespace tavolin::server {

/// The upstream in force (Apply sets it): where to, and whether its
/// exchanges are recorded as routes.
struct UpstreamState {
  Upstream target;
  bool record = false;
};

/// Threads of their own for pass-through, so that an I/O thread never waits
/// for the upstream: at most kUpstreamThreads exchanges at once, started
/// as they are needed, and at most kUpstreamQueue more waiting for one.
///
/// Threads: Submit from any thread; jobs run on the pool's threads, which
/// the destructor joins after the queue ran empty. `mu_` guards the queue,
/// the thread list and the counts.
class UpstreamPool {
 public:
  static constexpr size_t kUpstreamThreads = 16;
  static constexpr size_t kUpstreamQueue = 1024;

  UpstreamPool() = default;
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  /// Queues `job`; false (and `job` not run) when kUpstreamQueue jobs are
  /// already waiting or no thread can be made.
  bool Submit(std::function<void()> job);

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

/// The CDN-Loop parameter that marks a hop through a server's own
/// pass-through: "tavolin; ms=950; upstream=<the server's hop id>".
inline constexpr std::string_view kUpstreamHopParam = "upstream";

/// One pass-through exchange, blocking: `req` sent to `to` with its method,
/// path and query, headers and body, minus the hop-by-hop headers, with the
/// upstream's Host and this server's CDN-Loop entry; the answer minus its
/// hop-by-hop headers. A failure is a 502 answer and `error` tells why
/// ("upstream refused the connection: ...", "upstream timed out: ...",
/// "upstream TLS failed: ..."). `notes` gets the lines of the entry's log.
engine::Response passThrough(const engine::HTTPClient& client, const Upstream& to, const engine::Request& req,
                             std::chrono::milliseconds limit, std::string_view hopID, std::string& error,
                             std::vector<std::string>& notes);

/// The static route of one exchange (Server::RouteFromLog), from the entry
/// and its request. `anyHost`: the host pattern stays empty.
Result<store::Route> routeFromExchange(const Entry& e, const engine::Request& req, bool anyHost);

}  // namespace tavolin::server
