#pragma once

// PCP (RFC 6887) and NAT-PMP (RFC 6886) port mapping with the default
// gateway on UDP port 5351. Private to the upnp module: DiscoverGateways
// calls discoverPMP first; the manager sees only the Gateway it returns.
//
// Every blocking call takes a Context and returns within a few tens of
// milliseconds once it ends. The router address is a parameter all the way
// down, so tests aim these functions at a fake router on 127.0.0.1.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "common/handle.h"
#include "upnp/upnp.h"

namespace tavolin::upnp {

/// The port PCP and NAT-PMP servers listen on.
inline constexpr uint16_t kPMPPort = 5351;

/// The retransmission schedule: the probe waits the first three intervals,
/// a mapping request all four (about 3.75 s of silence in all).
inline constexpr std::array<Clock::duration, 4> kPMPSchedule = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(500), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

/// An IPv4 address, its bytes in network order.
using IPv4 = std::array<uint8_t, 4>;

/// An IPv4 UDP endpoint.
struct UDPAddr {
  IPv4 IP{};
  uint16_t Port = 0;
};

/// "192.168.1.1".
std::string ipText(const IPv4& ip);
/// A dotted quad, or an IPv4-mapped IPv6 form ("::ffff:192.168.1.20");
/// std::nullopt for anything else.
std::optional<IPv4> parseIPv4(std::string_view text);

/// The gateway of the first default route (destination and mask 0, flags up
/// and gateway) in the text of /proc/net/route, whose addresses the kernel
/// prints as host-order hexadecimal words. std::nullopt when there is none
/// or the text cannot be read.
std::optional<IPv4> parseDefaultRoute(std::string_view procNetRoute);

/// Result codes of routers. "the router refused the mapping (PCP: no
/// resources)" for a code of its protocol's table, else "the router refused
/// the mapping (NAT-PMP result 17)". "NAT-PMP" selects the NAT-PMP table,
/// any other protocol the PCP one.
inline constexpr Error::Kind kRouterRefused{"router refused"};
Error pmpError(std::string_view proto, int code);

/// The router's port is closed: it answered a datagram with an ICMP error.
inline constexpr Error::Kind kPortRefused{"port refused"};

/// A UDP socket over IPv4 connected to one router; closed on destruction.
/// One thread at a time.
class UDPSocket {
 public:
  /// Bound to `local` (any address when none; a system-chosen port) and
  /// connected to `router`. Errors: "open udp socket: ...", "bind <ip>:
  /// ...", "connect <ip>:<port>: ...".
  static Result<UDPSocket> Connect(std::optional<IPv4> local, const UDPAddr& router);

  /// The bound local address. Errors: "getsockname: ...".
  Result<IPv4> LocalIP() const;
  /// Errors: "send: ..."; of kind kPortRefused when an earlier datagram
  /// was refused (the kernel reports the ICMP error on the next call).
  Result<void> Send(std::span<const uint8_t> bytes);

  enum class Read { kData, kTimeout, kFailed };
  /// Waits for one datagram until `deadline` or until `ctx` ends (kTimeout
  /// both), or a read error such as a refused port (kFailed). On kData,
  /// `n` is the datagram's length (cut at the buffer's size).
  Read Receive(const Context& ctx, Clock::time_point deadline, std::span<uint8_t> buf, size_t& n);

 private:
  explicit UDPSocket(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

/// The 60-byte PCP MAP request for TCP, no options; lifetime 0 deletes.
std::array<uint8_t, 60> pcpMapRequest(const IPv4& client, uint16_t externalPort, uint16_t internalPort,
                                      uint32_t lifetime, const std::array<uint8_t, 12>& nonce);
/// The 12-byte NAT-PMP TCP mapping request; its suggested external port is
/// 0 when the lifetime is 0 (deletion).
std::array<uint8_t, 12> pmpMapRequest(uint16_t externalPort, uint16_t internalPort, uint32_t lifetime);

/// How one datagram bears on a request: std::nullopt when it does not
/// belong to it (ignored), else the mapping or the router's refusal.
using Decision = std::optional<Result<Mapping>>;
using ParseFn = std::function<Decision(std::span<const uint8_t>)>;

/// Classifies a PCP MAP reply for `internalPort` and `nonce`.
Decision parsePCPMap(std::span<const uint8_t> datagram, uint16_t internalPort, const std::array<uint8_t, 12>& nonce);
/// Classifies a NAT-PMP TCP mapping reply for `internalPort`.
Decision parsePMPMap(std::span<const uint8_t> datagram, uint16_t internalPort);

/// Sends `request` over `sock` on each interval of `schedule`, reading
/// replies until one decides. Errors: the send's, the context's ("context
/// canceled"), or "the router did not answer" after the last interval.
Result<Mapping> exchange(const Context& ctx, UDPSocket& sock, std::span<const uint8_t> request, const ParseFn& parse,
                         std::span<const Clock::duration> schedule = kPMPSchedule);

/// What Delete needs to repeat a mapping's request.
struct PMPMapping {
  std::string client;
  uint16_t intPort = 0;
};

/// One router that answered PCP or NAT-PMP. Used by one thread at a time
/// (the manager's worker); `mu` is never held while waiting for the router.
class PMPGateway final : public Gateway {
 public:
  PMPGateway(std::string protocol, const UDPAddr& router, const IPv4& localIP, std::string externalIP);

  Result<Mapping> Add(const Context& ctx, uint16_t externalPort, uint16_t internalPort, const std::string& client,
                      const std::string& description, uint32_t leaseSeconds) override;
  /// Sends nothing for a port this gateway did not map.
  Result<void> Delete(const Context& ctx, uint16_t externalPort) override;
  /// Known from the probe (NAT-PMP) or the first PCP mapping that reports
  /// it; before that "PCP reports it with the first mapping".
  Result<std::string> ExternalIP(const Context& ctx) override;
  std::optional<std::string> LocalIP() override;
  /// "192.168.1.1 (PCP)".
  std::string Name() override;

  /// One mapping request over a fresh socket bound to `client`; lifetime 0
  /// deletes. Errors: "PCP needs an IPv4 client address, got \"::1\"",
  /// socket errors, a kRouterRefused error, exchange's errors.
  Result<Mapping> request(const Context& ctx, uint16_t externalPort, uint16_t internalPort, const std::string& client,
                          uint32_t lifetime);

  const std::string proto;  // "PCP" or "NAT-PMP"
  const UDPAddr addr;
  const IPv4 local;
  const std::array<uint8_t, 12> nonce;  // sent with every PCP request of this gateway

 private:
  std::mutex mu;  // guards extIP and maps
  std::string extIP;
  std::map<uint16_t, PMPMapping> maps;
};

/// A gateway with no mappings and a fresh random nonce.
std::unique_ptr<PMPGateway> newPMPGateway(std::string proto, const UDPAddr& router, const IPv4& local,
                                          std::string externalIP);

/// Asks the router at `router` whether it speaks PCP or NAT-PMP (PCP
/// preferred). A null gateway when neither answered, with the context's
/// error when it ended first. Errors: socket errors.
Result<std::unique_ptr<PMPGateway>> probePMP(const Context& ctx, const UDPAddr& router);

/// probePMP on port 5351 of the default gateway. A null gateway and no
/// error when there is no IPv4 default gateway.
Result<std::unique_ptr<Gateway>> discoverPMP(const Context& ctx);

}  // namespace tavolin::upnp
