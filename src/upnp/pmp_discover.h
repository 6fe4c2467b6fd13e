#pragma once

// The PCP / NAT-PMP side of router discovery.

#include <memory>

#include "common/error.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// The default gateway as a PCP or NAT-PMP gateway, when it answers either
/// protocol; a null gateway without error when there is no usable default
/// gateway or it does not answer.
Result<std::shared_ptr<Gateway>> discoverPMP(const Context& ctx);

}  // namespace tavolin::upnp
