#include "upnp/discover.h"

#include <chrono>

#include "upnp/igd.h"
#include "upnp/pcp.h"

namespace tavolin::upnp {

Result<std::vector<std::shared_ptr<Gateway>>> DiscoverGateways(const Context& ctx) {
  using namespace std::chrono_literals;
  // A router that speaks PCP or NAT-PMP is used as is; why the probe failed
  // does not matter, UPnP is the next thing to try.
  auto pmp = discoverPMP(*ctx.WithTimeout(2s));
  if (pmp && *pmp) return std::vector<std::shared_ptr<Gateway>>{std::shared_ptr<Gateway>(std::move(*pmp))};
  if (ctx.Done()) return fail(ctx.Err());
  return discoverIGD(ctx);
}

}  // namespace tavolin::upnp
