#pragma once

// Port forwarding: routers that speak PCP, NAT-PMP or UPnP IGD (each a
// Gateway), and the Manager that keeps the wanted forwards mapped on the
// first router that answers, renews them, and removes them when stopped.
//
// Threads: a Context may be read, waited on and cancelled from any thread.
// Gateways are used by one manager worker at a time. The Manager's members
// may be called from any thread (its status sits behind its mutex;
// OnChange runs on the worker's thread, never under that mutex).

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavolin::upnp {

using Clock = std::chrono::steady_clock;

/// Cancellation and a deadline for blocking router calls, like a tree of
/// contexts: a child ends when its parent ends, when it is cancelled, or at
/// its own deadline, whichever comes first.
class Context {
 public:
  /// A context that ends only when cancelled.
  static std::shared_ptr<Context> Background();
  /// A child that also ends `limit` from now.
  std::shared_ptr<Context> WithTimeout(Clock::duration limit) const;
  /// A child that ends with this one or when cancelled itself.
  std::shared_ptr<Context> WithCancel() const;

  void Cancel();
  /// True once cancelled (here or in an ancestor) or past the deadline.
  bool Done() const;
  /// The earliest deadline of this context and its ancestors (max() when none).
  Clock::time_point Deadline() const;
  /// Sleeps for `d` or until the context ends; false when it ended first.
  bool Wait(Clock::duration d) const;
  /// "context canceled" or "context deadline exceeded"; an empty Error while
  /// the context is live.
  Error Err() const;

  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}

 private:
  std::shared_ptr<State> s_;
};

/// What a gateway reports after adding a mapping.
struct Mapping {
  uint16_t ExternalPort = 0;
  uint32_t Lease = 0;  // seconds; 0 when permanent or not reported
  std::string ExternalIP;
};

/// A router, whatever protocol it speaks. Errors may carry a UPnP error
/// code (Error::code(), 0 when none).
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual Result<Mapping> Add(const Context& ctx, uint16_t externalPort, uint16_t internalPort,
                              const std::string& client, const std::string& description, uint32_t leaseSeconds) = 0;
  virtual Result<void> Delete(const Context& ctx, uint16_t externalPort) = 0;
  virtual Result<std::string> ExternalIP(const Context& ctx) = 0;
  /// This machine's address on the router's network, in text form.
  virtual std::optional<std::string> LocalIP() = 0;
  virtual std::string Name() = 0;
};

/// One wanted forward.
struct Forward {
  std::string Name;        // "HTTP", "HTTPS"
  std::string Scheme;      // "http", "https"
  std::string ListenAddr;  // the listener's bound host:port; "" when it is not running
  int64_t ExternalPort = 0;
  bool AutoPort = false;
};

/// The reported state of one forward.
struct ForwardStatus {
  std::string Name;
  std::string Scheme;
  int64_t ExternalPort = 0;
  int64_t InternalPort = 0;
  std::string InternalIP;
  std::string URL;
  bool Active = false;
  std::string Error;

  bool operator==(const ForwardStatus&) const = default;
};

/// What the manager reports. `Forwards` is absent only in the preset status
/// before the first publication (JSON null); every published status has a
/// list.
struct Status {
  std::string State = "off";  // "off", "discovering", "active", "partial", "error"
  std::string Gateway;
  std::string ExternalIP;
  std::string Error;
  std::string Warning;
  std::optional<std::vector<ForwardStatus>> Forwards;

  bool operator==(const Status&) const = default;
};

/// {"name","scheme","externalPort","internalPort","internalIp","url","active","error"}.
boost::json::object ToJSON(const ForwardStatus& f);
/// {"state","gateway","externalIp","error","warning","forwards"}.
boost::json::object ToJSON(const Status& s);

}  // namespace tavolin::upnp
