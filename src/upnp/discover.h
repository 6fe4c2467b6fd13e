#pragma once

// Finding the router to forward ports on.

#include <memory>
#include <vector>

#include "common/error.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// The routers on this machine's networks, best first: a PCP or NAT-PMP
/// default gateway (asked for at most 2 s) on its own, else the UPnP IGD
/// services that answer an SSDP search from every suitable local IPv4
/// address. An empty list without error means nobody answered. Fails with
/// the context's error when `ctx` ends, or with the UPnP search's failure.
/// Blocks the calling thread (the manager's worker) for up to about 5 s.
Result<std::vector<std::shared_ptr<Gateway>>> DiscoverGateways(const Context& ctx);

}  // namespace tavolin::upnp
