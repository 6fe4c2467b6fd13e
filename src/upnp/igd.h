#pragma once

// UPnP Internet Gateway Devices: the SSDP search for them on the local
// IPv4 networks, and the Gateway over one of their WAN connection services.
// Device descriptions and SOAP calls go through miniupnpc; the search is our
// own, so that it can be cancelled and aimed at a chosen address.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// Where SSDP searches go on a real network.
inline constexpr std::string_view kSSDPGroup = "239.255.255.250:1900";

/// The three WAN connection service kinds, in the order discovery prefers.
inline constexpr std::string_view kServiceKinds[] = {
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

/// One WAN connection service of one device, as the description gave it.
struct IGDService {
  std::string controlURL;
  std::string serviceType;
  std::string descURL;       // the Location the device announced
  std::string friendlyName;  // the root device's; may be empty
  std::string localAddr;     // our address on the connection that fetched the description; may be empty
};

/// What GetSpecificPortMappingEntry reports of one mapping.
struct PortMappingEntry {
  std::string client;
  uint16_t internalPort = 0;
  std::string description;
  uint32_t lease = 0;
};

/// The Gateway over one WAN connection service: TCP mappings for any remote
/// host. Keeps no state but the service; called from one thread at a time.
/// SOAP faults come back as errors whose message is the fault's description
/// and whose code() is its UPnP error code; a call that gets no usable
/// answer fails with "<action>: <reason>" and code 0. miniupnpc's calls
/// cannot be interrupted: a cancel is seen before each call, so it takes
/// effect when the running call ends (bounded by the library's own socket
/// timeouts).
class IGDGateway : public Gateway {
 public:
  explicit IGDGateway(IGDService c) : c_(std::move(c)) {}

  Result<Mapping> Add(const Context& ctx, uint16_t externalPort, uint16_t internalPort, const std::string& client,
                      const std::string& description, uint32_t leaseSeconds) override;
  Result<void> Delete(const Context& ctx, uint16_t externalPort) override;
  Result<std::string> ExternalIP(const Context& ctx) override;
  /// The local address the description was fetched from, else the address
  /// an IPv4 socket connected to the device's host:1900 would use.
  std::optional<std::string> LocalIP() override;
  /// The friendly name, else the host:port of the description URL.
  std::string Name() override;
  Result<PortMappingEntry> Lookup(const Context& ctx, uint16_t externalPort);

  const IGDService& service() const { return c_; }

 private:
  IGDService c_;
};

/// The local IPv4 addresses to search from: of interfaces that are up and
/// multicast-capable, neither loopback nor point-to-point, in the system's
/// order; addresses without a mask and link-local ones (169.254/16) are left
/// out. Fails when the interfaces cannot be listed.
Result<std::vector<std::string>> searchAddrs();

/// searchIGD from searchAddrs() to the SSDP group.
Result<std::vector<std::shared_ptr<Gateway>>> discoverIGD(const Context& ctx);

/// The UPnP search: from each of `addrs` (IPv4 texts), the five search
/// targets at once, each sent twice to `target` (IPv4 "host:port"), answers
/// collected for 3 s (less when `ctx` ends first). Every device found is
/// examined once, in the order its Location first arrived; its
/// WANIPConnection:2 services come first, then :1, then WANPPPConnection:1.
/// Fails with the context's error when `ctx` ended, "no network interface to
/// search for a router on" for no addresses, "found UPnP devices, but none
/// offers port forwarding (is UPnP port mapping enabled on the router?)",
/// or "could not search for a router: <address>: <reason>" when every search
/// failed. Nobody answering is no error: an empty list. Blocks the caller;
/// a cancel during the search is seen within 50 ms.
Result<std::vector<std::shared_ptr<Gateway>>> searchIGD(const Context& ctx, const std::vector<std::string>& addrs,
                                                        std::string_view target);

/// Appends the Location header of one SSDP answer to `urls` unless it is
/// empty or already there: the list keeps the order of first arrival.
void addLocation(std::vector<std::string>& urls, std::string_view response);

/// The error of a SOAP fault: code() is `code`, the message the trimmed
/// description, or miniupnpc's name for the code when there is none.
Error soapFault(int code, std::string_view description);

}  // namespace tavolin::upnp
