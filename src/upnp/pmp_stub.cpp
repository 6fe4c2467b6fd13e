// Stand-in for the PCP / NAT-PMP client's discoverPMP until that client is
// linked in: it finds nothing, so discovery goes straight to UPnP. Replaced
// by (and deleted with) the PCP client.

#include "upnp/pmp_discover.h"

namespace tavolin::upnp {

Result<std::shared_ptr<Gateway>> discoverPMP(const Context&) { return std::shared_ptr<Gateway>(); }

}  // namespace tavolin::upnp
