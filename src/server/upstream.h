#pragma once

// Pass-through to the upstream: the threads that send requests matching no
// route on to the real service, and the exchange itself (recording.cpp
// keeps exchanges as routes). Private to the server module.

#include <boost/asio/ip/address.hpp>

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

namespace tavolin::server {

/// The upstream in force (Apply sets it): where to, and whether its
/// exchanges are recorded as routes.
struct UpstreamState {
  Upstream target;
  bool record = false;
};

/// An address the pass-through must never reach (Server::ForbidUpstream:
/// the page's bridge).
struct Forbidden {
  boost::asio::ip::address ip;
  unsigned short port = 0;
};

/// Whether the URL of `to` names `f`: its port (or the scheme's) is f's,
/// and its host is f's address, one that reaches every local address
/// (0.0.0.0, ::), or a localhost name while f is a loopback address.
bool namesForbidden(const Upstream& to, const Forbidden& f);

/// Threads of their own for pass-through, so that an I/O thread never waits
/// for the upstream: at most kUpstreamThreads exchanges at once, started
/// as they are needed, and at most kUpstreamQueue more waiting for one. A
/// job still waiting at its deadline is run then, told that its time is
/// up, by the pool's timer thread.
///
/// Threads: Submit from any thread; jobs run on the pool's threads (the
/// timer thread among them), which the destructor joins after the queue ran
/// empty. `mu_` guards the queue, the thread list, the counts and `wake_`;
/// no job runs under it.
class UpstreamPool {
 public:
  static constexpr size_t kUpstreamThreads = 16;
  static constexpr size_t kUpstreamQueue = 1024;

  using Clock = std::chrono::steady_clock;
  /// Called once: `inTime` false when the deadline passed before a thread
  /// was free for it.
  using Job = std::function<void(bool inTime)>;

  UpstreamPool() = default;
  ~UpstreamPool();
  UpstreamPool(const UpstreamPool&) = delete;
  UpstreamPool& operator=(const UpstreamPool&) = delete;

  /// Queues `job` until `deadline`; false (and `job` not run) when
  /// kUpstreamQueue jobs are already waiting or no thread can be made.
  bool Submit(Clock::time_point deadline, Job job);

 private:
  struct Waiting {
    Clock::time_point deadline;
    Job job;
  };
  void work();
  void expire();

  std::mutex mu_;
  std::condition_variable cv_;       // the workers': a job came, or stopping
  std::condition_variable timerCv_;  // the timer thread's: an earlier deadline, or stopping
  std::deque<Waiting> queue_;
  std::vector<std::thread> threads_;
  std::thread timer_;
  Clock::time_point wake_ = Clock::time_point::max();  // when the timer thread looks next
  size_t idle_ = 0;
  bool stopping_ = false;
};

/// What one exchange goes by, besides the request.
struct PassContext {
  const engine::HTTPClient& client;
  std::chrono::milliseconds limit;                 // its time limit
  std::chrono::steady_clock::time_point deadline;  // the request's arrival + limit
  std::string_view hopID;                          // this server's mark in CDN-Loop
  const Forbidden* forbidden = nullptr;            // an address not to reach; null: none
};

/// One pass-through exchange, blocking: `req` sent to `to` with its method,
/// path (in its received encoding, below the upstream's path) and query,
/// headers and body, minus the hop-by-hop headers, with the upstream's Host
/// and this server's CDN-Loop entry; the answer minus its hop-by-hop headers
/// (a HEAD answer keeps its Content-Length). `error` tells why when it
/// fails: 400 for a request target that is not a path ("bad request: the
/// request target \"*\" does not start with \"/\"") or a path whose ".."
/// leads out of the upstream's path; 502 when the exchange fails ("upstream
/// refused the connection: ...", "upstream timed out: ...", "upstream TLS
/// failed: ...", "upstream not used: ADDR is the page's bridge") or its
/// answer cannot be passed on (a body over 32 MiB, a 1xx status, Content-
/// Length values that disagree). `notes` gets the lines of the entry's log.
engine::Response passThrough(const PassContext& cx, const Upstream& to, const engine::Request& req,
                             std::string& error, std::vector<std::string>& notes);

/// The 502 of a request that waited in the queue past its deadline.
engine::Response queueTimeout(std::chrono::milliseconds limit, std::string& error);

}  // namespace tavolin::server
