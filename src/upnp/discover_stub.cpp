// Stands in for the IGD, PCP and NAT-PMP discovery until it is built: no
// router answers, so the manager keeps reporting that it is still looking.
// Replaced by the IGD discovery.

#include "upnp/discover.h"

namespace tavolin::upnp {

Result<std::vector<std::shared_ptr<Gateway>>> DiscoverGateways(const Context&) {
  return std::vector<std::shared_ptr<Gateway>>{};
}

}  // namespace tavolin::upnp
