#pragma once

// The forwarding manager: turns a list of wanted forwards into TCP port
// mappings on the first router that answers, renews them at half their
// lease, retries what failed, publishes every change of its Status, and
// removes its mappings when it is stopped.
//
//   Apply(forwards) -> worker thread: plan -> discover (retries) -> pass,
//                      pass at every renewal or retry, ... -> Stop ->
//                      delete the active mappings (5 s) -> "off"
//
// Threads: Apply, Stop, Status and set may be called from any thread; Apply
// and Stop are serialised by the caller (the shell calls them from one place
// at a time). One mutex, the manager's only lock, guards the published
// status, the running worker, its generation and each publication's read of
// OnChange; it is never held while a gateway or OnChange is called or a
// worker is waited for. OnChange runs on the worker's thread, or on set's
// caller (Apply's, for the "off" of an empty list). A worker's reports come
// one after another; only one that Stop gave up on may still be in OnChange
// while the next worker reports.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/random.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// The taken-port error of a router that granted another external port
/// than the one asked for while the forward may not change ports.
inline constexpr Error::Kind kExternalPortTaken{"external port taken"};

/// A uniformly random public port from 20000 to 60999 (common/random.h).
using ::tavolin::RandomPort;

/// The wait before retry number n: 2 s, 5 s, then 30 s.
Clock::duration defaultRetryDelay(int n);

/// The not-public warning for a router's external address (private,
/// carrier-grade NAT 100.64.0.0/10, loopback, link-local, unspecified);
/// "" for a public address and for text that is no IP address.
std::string externalWarning(std::string_view address);

/// The user-facing text of a mapping or address error: the taken-port
/// error's own text, else by UPnP code (0: the error's message; 718, 724:
/// fixed texts; 501, 606, 726-729: "the router refused the mapping (UPnP
/// error %d %s)"; others "UPnP error %d: %s", the description being the
/// error's message).
std::string describe(const Error& err);

/// One manager per process. Set the function fields before the first Apply;
/// each worker reads them when it starts, and every publication OnChange.
class Manager {
 public:
  using DiscoverFn = std::function<Result<std::vector<std::shared_ptr<Gateway>>>(const Context&)>;

  /// Finds routers; called with a context limited to 10 s.
  DiscoverFn Discover;
  /// Called with every published status (never under the manager's mutex).
  std::function<void(const upnp::Status&)> OnChange;
  /// The lease to request; 0 or negative means 1 hour.
  Clock::duration Lease{};
  /// Picks a replacement public port; unset means RandomPort.
  std::function<int64_t()> PickPort;
  /// The wait before retry number n; unset means defaultRetryDelay.
  std::function<Clock::duration(int)> RetryDelay;

  /// State "off", no forwards list (JSON null) until the first publication.
  Manager();
  /// Stops the worker (as Stop does).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  /// Replaces whatever the manager was doing: Stop, then for an empty list
  /// publishes "off" (empty forwards list); otherwise starts a worker for
  /// `forwards`. Returns once the previous worker has ended (or 8 s passed).
  void Apply(std::vector<Forward> forwards);

  /// Cancels the running worker and waits until it has removed its
  /// mappings and published "off", for at most 8 s. A worker still busy
  /// after that is left to end by itself; nothing it publishes later is
  /// stored or reported, but a report it had begun (its OnChange running
  /// when Stop gives up) is not waited for either: OnChange's targets must
  /// outlive the worker, not just Stop. A worker stopped during discovery
  /// publishes nothing more.
  void Stop();

  /// A copy of the last published status.
  upnp::Status Status() const;

  /// Publishes `s` (an absent forwards list becomes an empty one): stores
  /// it, then calls OnChange with it.
  void set(upnp::Status s);

  /// How long Stop waits for a cancelled worker.
  static constexpr std::chrono::seconds kStopWait{8};

 private:
  struct Shared;
  struct Run;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavolin::upnp
