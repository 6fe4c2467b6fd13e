// PCP MAP and NAT-PMP mapping replies. The input is the request's internal
// port (2 bytes, big-endian) and PCP nonce (12 bytes), then the datagram;
// the same bytes are also read as /proc/net/route text and as an address.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_main.h"
#include "upnp/pcp.h"

namespace upnp = tavolin::upnp;

namespace {

uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t be32(std::span<const uint8_t> d, size_t at) {
  return uint32_t(d[at]) << 24 | uint32_t(d[at + 1]) << 16 | uint32_t(d[at + 2]) << 8 | d[at + 3];
}

void checkRefusal(const tavolin::Error& e, std::string_view proto) {
  FUZZ_CHECK(e.is(upnp::kRouterRefused));
  FUZZ_CHECK(e.message().starts_with("the router refused the mapping (" + std::string(proto)));
}

}  // namespace

void fuzzOne(std::string_view data) {
  std::array<uint8_t, 14> head{};
  std::copy_n(data.begin(), std::min(data.size(), head.size()), head.begin());
  uint16_t port = static_cast<uint16_t>(head[0] << 8 | head[1]);
  std::array<uint8_t, 12> nonce{};
  std::copy(head.begin() + 2, head.end(), nonce.begin());
  std::string_view rest = data.size() > head.size() ? data.substr(head.size()) : std::string_view();
  std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());

  // PCP: a mapping only from a whole success reply with our nonce and port.
  upnp::Decision pcp = upnp::parsePCPMap(d, port, nonce);
  if (d.size() < 4) FUZZ_CHECK(!pcp.has_value());
  if (pcp && *pcp) {
    FUZZ_CHECK(d.size() >= 60 && d[0] == 2 && d[1] == 129 && d[3] == 0);
    FUZZ_CHECK(std::equal(nonce.begin(), nonce.end(), d.begin() + 24) && be16(d, 40) == port);
    FUZZ_CHECK((*pcp)->ExternalPort == be16(d, 42) && (*pcp)->Lease == be32(d, 4));
    const std::string& ip = (*pcp)->ExternalIP;
    if (!ip.empty()) FUZZ_CHECK(upnp::parseIPv4(ip).has_value());
  } else if (pcp) {
    checkRefusal(pcp->error(), "PCP");
  }

  // NAT-PMP: a mapping only from a whole success reply for our port.
  upnp::Decision pmp = upnp::parsePMPMap(d, port);
  if (d.size() < 4) FUZZ_CHECK(!pmp.has_value());
  if (pmp && *pmp) {
    FUZZ_CHECK(d.size() >= 16 && d[0] == 0 && d[1] == 130 && be16(d, 2) == 0 && be16(d, 8) == port);
    FUZZ_CHECK((*pmp)->ExternalPort == be16(d, 10) && (*pmp)->Lease == be32(d, 12));
  } else if (pmp) {
    checkRefusal(pmp->error(), "NAT-PMP");
  }

  // The default route and the address readers: an address read is written
  // as a dotted quad that reads back the same.
  if (auto gw = upnp::parseDefaultRoute(data)) FUZZ_CHECK(*gw != upnp::IPv4{});
  if (auto ip = upnp::parseIPv4(data)) FUZZ_CHECK(upnp::parseIPv4(upnp::ipText(*ip)) == ip);
}
