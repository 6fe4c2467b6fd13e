#pragma once

// The headless transport: the page and the registry on a loopback HTTP
// endpoint, the events as Server-Sent Events.

#include <cstddef>
#include <memory>
#include <string>

#include "common/error.h"
#include "server/server.h"

namespace tavolin::app {

class App;
class Registry;
class EventHub;

/// The headless bridge: the page and the registry on a loopback HTTP
/// endpoint. Every request must carry the token as the first path segment
/// (http://127.0.0.1:PORT/TOKEN/), a Host of 127.0.0.1, localhost or [::1]
/// with the bridge's port, no Origin other than that, and no CDN-Loop entry
/// of Tavolin's (a request it sent on); else 403.
///   GET  /TOKEN/            the page (and /TOKEN/assets/...)
///   POST /TOKEN/api/call    {"op":"GetInfo","args":[]} ->
///                           {"ok":true,"result":...} | {"ok":false,"error":"..."}
///   GET  /TOKEN/api/events  Server-Sent Events, one batch per message
///
/// Threads: one I/O thread of its own; calls start on a small worker pool.
/// A call that waits on the network (the composer's SendRequest, Replay)
/// gives its worker back at once and is answered from the server's threads
/// when its exchange ends. Destroying it stops both and waits for running
/// calls, those waiting on the network included.
class HeadlessBridge {
 public:
  virtual ~HeadlessBridge() = default;
  /// "http://127.0.0.1:PORT/TOKEN/".
  virtual const std::string& URL() const = 0;
  /// "127.0.0.1:PORT".
  virtual const std::string& Address() const = 0;
};

/// The largest call body the bridge reads (an import file travels in it).
inline constexpr size_t kMaxCallBody = 32 * 1024 * 1024;

/// The bridge's address: "TAVOLIN_BRIDGE_ADDR" when set and not empty
/// (for example "127.0.0.1:9300"), else "127.0.0.1:0" (a random port).
std::string BridgeAddressFromEnv();

/// StartHeadlessBridge's error when the kernel gave no random bytes for the
/// token ("make the page's token: getrandom: ...").
inline constexpr Error::Kind kNoToken{"no token"};

/// Starts the bridge on `address` (a loopback address with a port, 0 for a
/// random one; "localhost" names 127.0.0.1). Errors: kNoToken, the
/// listener's address and socket errors ("listen tcp 127.0.0.1: address
/// 127.0.0.1: missing port in address", "listen tcp 127.0.0.1:9300: bind:
/// address already in use"), "bridge address %q is not a loopback address".
/// With `control`, requests under the reserved prefix ("/__tavolin/...",
/// without the token in the path) go to it once they pass the Host, Origin
/// and CDN-Loop checks: the control API does its own authentication.
Result<std::unique_ptr<HeadlessBridge>> StartHeadlessBridge(App& app, Registry& reg, EventHub& hub,
                                                            const std::string& address,
                                                            server::ReservedHandler control = {});

}  // namespace tavolin::app
