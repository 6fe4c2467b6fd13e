#pragma once

// Finding the routers of this network: PCP and NAT-PMP at the default
// gateway, UPnP IGD devices by SSDP.

#include <memory>
#include <vector>

#include "common/error.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// The routers that answered, best first; an empty list when none did.
/// Blocks until the context ends or every search is over.
Result<std::vector<std::shared_ptr<Gateway>>> DiscoverGateways(const Context& ctx);

}  // namespace tavolin::upnp
