// PCP and NAT-PMP on plain UDP sockets. Waits are poll(2) slices of at most
// 20 ms between looks at the context, so a cancelled call returns within
// one slice; the protocols' own timing is the retransmission schedule.

#include "upnp/pcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "common/file.h"
#include "common/random.h"
#include "common/text.h"

namespace tavolin::upnp {

namespace {

constexpr auto kSlice = std::chrono::milliseconds(20);
// After a PCP answer, how long the probe still listens for the NAT-PMP
// answer that tells the external address.
constexpr auto kAddressGrace = std::chrono::milliseconds(100);
// recv cuts a longer datagram to this size. The parsers look no further than byte 59, so a cut
// reply still reads the same.
constexpr size_t kDatagramMax = 1100;

// The readers and writers here do no bounds check: the caller must have verified that at + 2 (or
// at + 4) fits in the span. Bytes 0x22 0x57 read as 0x2257, which is 8791.
uint16_t be16(std::span<const uint8_t> d, size_t at) { return static_cast<uint16_t>(d[at] << 8 | d[at + 1]); }
uint32_t be32(std::span<const uint8_t> d, size_t at) {
  // Each byte is widened to uint32_t before the shift; as a promoted int, a first byte of 0x80 or
  // more shifted by 24 would not fit.
  return uint32_t{d[at]} << 24 | uint32_t{d[at + 1]} << 16 | uint32_t{d[at + 2]} << 8 | uint32_t{d[at + 3]};
}
void put16(std::span<uint8_t> d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}
void put32(std::span<uint8_t> d, size_t at, uint32_t v) {
  put16(d, at, static_cast<uint16_t>(v >> 16));
  put16(d, at + 2, static_cast<uint16_t>(v));
}

// 10 zero bytes, 0xFF 0xFF, then the IPv4 address: ::ffff:a.b.c.d.
void putMapped(std::span<uint8_t> d, size_t at, const IPv4& ip) {
  std::fill_n(d.begin() + static_cast<ptrdiff_t>(at), 10, uint8_t{0});
  d[at + 10] = 0xFF;
  d[at + 11] = 0xFF;
  std::copy(ip.begin(), ip.end(), d.begin() + static_cast<ptrdiff_t>(at + 12));
}

// The IPv4 address of an IPv4-mapped field, "" for any other address and
// for ::ffff:0.0.0.0 (no address).
std::string mappedText(std::span<const uint8_t> d, size_t at) {
  // Reads 16 bytes from `at`, so callers check the datagram's length first.
  for (size_t i = 0; i < 10; ++i) {
    if (d[at + i] != 0) return "";
  }
  if (d[at + 10] != 0xFF || d[at + 11] != 0xFF) return "";
  IPv4 ip{d[at + 12], d[at + 13], d[at + 14], d[at + 15]};
  if (ip == IPv4{}) return "";
  return ipText(ip);
}

sockaddr_in sockaddrOf(const IPv4& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

std::array<uint8_t, 12> randomNonce() {
  std::array<uint8_t, 12> n{};
  // The nonce is drawn once per gateway and reused by its requests, because a PCP router accepts a
  // renewal or a deletion only with the nonce that created the mapping.
  if (!randomBytes(n)) {
    // Kernels without getrandom(2): libstdc++'s random_device reads the
    // same kernel source through /dev/urandom.
    std::random_device rd;
    for (auto& b : n) b = static_cast<uint8_t>(rd());
  }
  return n;
}

}  // namespace

std::string ipText(const IPv4& ip) {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]);
}

std::optional<IPv4> parseIPv4(std::string_view text) {
  // inet_pton needs a terminating zero, which a string_view does not promise, hence the copy.
  std::string s(text);
  IPv4 ip{};
  if (inet_pton(AF_INET, s.c_str(), ip.data()) == 1) return ip;
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(ip.data(), &a6.s6_addr[12], 4);
    return ip;
  }
  return std::nullopt;
}

// Iface  Destination  Gateway   Flags  RefCnt  Use  Metric  Mask      ...
// eth0   00000000     0101A8C0  0003   0       0    100     00000000  ...
// The words are the kernel's __be32 printed with %08X, so on this machine
// their bytes in memory order are the address in network order.
std::optional<IPv4> parseDefaultRoute(std::string_view procNetRoute) {
  constexpr uint32_t kUp = 0x1, kGatewayFlag = 0x2;
  std::istringstream lines{std::string(procNetRoute)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(std::move(w));
    // The mask is the eighth word, so a shorter line cannot be indexed below.
    if (f.size() < 8) continue;
    auto hex = [](const std::string& w) -> std::optional<uint32_t> {
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v, 16);
      // The whole word must be hexadecimal. Without the end check the header's "Destination" would
      // pass as 0xDE, since parsing stops at the "s".
      if (ec != std::errc() || p != w.data() + w.size()) return std::nullopt;
      return v;
    };
    auto dest = hex(f[1]), gw = hex(f[2]), flags = hex(f[3]), mask = hex(f[7]);
    if (!dest || !gw || !flags || !mask) continue;  // the header line
    // A default route has destination and mask 0 and must be both up and through a gateway (flags
    // 0003 has both bits). The first such line wins; the metric is not compared.
    if (*dest != 0 || *mask != 0 || (*flags & (kUp | kGatewayFlag)) != (kUp | kGatewayFlag) || *gw == 0) continue;
    IPv4 ip{};
    // The word 0101A8C0 lies in a little-endian machine's memory as C0 A8 01 01, which is
    // 192.168.1.1. Copying bytes instead of shifting keeps this right for either byte order.
    std::memcpy(ip.data(), &*gw, 4);
    return ip;
  }
  return std::nullopt;
}

// The two protocols number their results differently: code 3 is "malformed request" in PCP but
// "network failure" in NAT-PMP, so `proto` selects the table. Every error made here has the kind
// kRouterRefused, whatever the code.
Error pmpError(std::string_view proto, int code) {
  static constexpr std::array<std::string_view, 14> kPCP = {
      "",
      "unsupported version",
      "not authorized (port mapping may be disabled on the router)",
      "malformed request",
      "unsupported opcode",
      "unsupported option",
      "malformed option",
      "network failure",
      "no resources",
      "unsupported protocol",
      "user exceeded quota",
      "cannot provide external address",
      "address mismatch (is there another NAT in between?)",
      "excessive remote peers",
  };
  static constexpr std::array<std::string_view, 6> kNATPMP = {
      "",
      "unsupported version",
      "not authorized (port mapping may be disabled on the router)",
      "network failure",
      "out of resources",
      "unsupported opcode",
  };
  std::span<const std::string_view> table = kPCP;
  if (proto == "NAT-PMP") table = kNATPMP;
  std::string text = "the router refused the mapping (" + std::string(proto);
  // Entry 0 is blank because 0 means success. A code outside the table is shown as a number: PCP
  // code 20 ends in "(PCP result 20)".
  if (code >= 1 && static_cast<size_t>(code) < table.size()) {
    text += ": " + std::string(table[static_cast<size_t>(code)]) + ")";
  } else {
    text += " result " + std::to_string(code) + ")";
  }
  return Error::make(std::move(text), kRouterRefused);
}

// --- UDPSocket ---------------------------------------------------------------

Result<UDPSocket> UDPSocket::Connect(std::optional<IPv4> local, const UDPAddr& router) {
  UniqueFd owned(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!owned) return fail("open udp socket: " + osErrorText(errno));
  // The raw descriptor is read before `owned` is moved into `sock`, which from then on closes it
  // on every return path.
  int fd = owned.get();
  UDPSocket sock(std::move(owned));
  if (local) {
    // Port 0 lets the kernel pick a free source port; only the address is fixed, so the router
    // sees the request come from the client it is for.
    sockaddr_in sa = sockaddrOf(*local, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      return fail("bind " + ipText(*local) + ": " + osErrorText(errno));
    }
  }
  sockaddr_in sa = sockaddrOf(router.IP, router.Port);
  // Connecting a UDP socket sends nothing. It makes the kernel drop datagrams from other senders,
  // report a closed router port as ECONNREFUSED, and choose the local address that LocalIP reads.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return fail("connect " + ipText(router.IP) + ":" + std::to_string(router.Port) + ": " + osErrorText(errno));
  }
  return sock;
}

Result<IPv4> UDPSocket::LocalIP() const {
  // On a socket connected without a bind, this is the source address the kernel chose for the
  // route to the router.
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    return fail("getsockname: " + osErrorText(errno));
  }
  IPv4 ip{};
  std::memcpy(ip.data(), &sa.sin_addr, 4);
  return ip;
}

Result<void> UDPSocket::Send(std::span<const uint8_t> bytes) {
  for (;;) {
    if (::send(fd_.get(), bytes.data(), bytes.size(), 0) >= 0) return {};
    // The refusal belongs to an earlier datagram, whose ICMP answer has arrived since. It gets its
    // own kind so that probePMP can tell a closed port from a real failure.
    if (errno == ECONNREFUSED) return fail(Error::make("send: " + osErrorText(errno), kPortRefused));
    if (errno != EINTR) return fail("send: " + osErrorText(errno));
  }
}

// `n` is written only when kData is returned. Cancellation and a passed deadline both give
// kTimeout, so callers that care must ask the context which it was.
UDPSocket::Read UDPSocket::Receive(const Context& ctx, Clock::time_point deadline, std::span<uint8_t> buf,
                                   size_t& n) {
  for (;;) {
    auto now = Clock::now();
    if (now >= deadline || ctx.Done()) return Read::kTimeout;
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero timeout, which would spin
    // until the deadline.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min<Clock::duration>(deadline - now, kSlice));
    pollfd p{fd_.get(), POLLIN, 0};
    int rc = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (rc < 0 && errno != EINTR) return Read::kFailed;
    if (rc <= 0) continue;
    // poll may report a datagram that the kernel then discards, for example for a bad checksum.
    // MSG_DONTWAIT turns that into EAGAIN and another round instead of a block that ignores the
    // context.
    ssize_t got = ::recv(fd_.get(), buf.data(), buf.size(), MSG_DONTWAIT);
    // An empty datagram counts as data with n = 0; the parsers' length checks reject it.
    if (got >= 0) {
      n = static_cast<size_t>(got);
      return Read::kData;
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return Read::kFailed;
  }
}

// --- Requests and replies ----------------------------------------------------

std::array<uint8_t, 60> pcpMapRequest(const IPv4& client, uint16_t externalPort, uint16_t internalPort,
                                      uint32_t lifetime, const std::array<uint8_t, 12>& nonce) {
  // The 60 bytes are a 24-byte common header followed by 36 bytes of MAP data. Fields not set
  // below stay zero, as reserved fields must.
  std::array<uint8_t, 60> r{};
  r[0] = 2;  // version
  r[1] = 1;  // MAP, request bit clear
  // Lifetime 0 turns the same request into a deletion. 3600 seconds is written as 00 00 0E 10.
  put32(r, 4, lifetime);
  putMapped(r, 8, client);
  std::copy(nonce.begin(), nonce.end(), r.begin() + 24);
  r[36] = 6;  // TCP
  // The internal port comes first on the wire, the reverse of this function's parameter order.
  put16(r, 40, internalPort);
  put16(r, 42, externalPort);
  putMapped(r, 44, IPv4{});  // no preferred external address
  return r;
}

std::array<uint8_t, 12> pmpMapRequest(uint16_t externalPort, uint16_t internalPort, uint32_t lifetime) {
  std::array<uint8_t, 12> r{};
  r[1] = 2;  // map TCP
  put16(r, 4, internalPort);
  // A NAT-PMP deletion is a request with lifetime 0 and external port 0; the router finds the
  // mapping by the internal port.
  put16(r, 6, lifetime == 0 ? 0 : externalPort);
  put32(r, 8, lifetime);
  return r;
}

Decision parsePCPMap(std::span<const uint8_t> d, uint16_t internalPort, const std::array<uint8_t, 12>& nonce) {
  // nullopt means "not the answer to this request, keep listening"; a value, be it a mapping or an
  // error, ends the exchange. Byte 1 of a reply is the request's opcode plus 128, so MAP (1) comes
  // back as 129.
  if (d.size() < 4) return std::nullopt;
  // A NAT-PMP-only router answers opcode 1 with its own version.
  if (d[0] == 0 && d[1] == 129) return fail(pmpError("PCP", 1));
  if (d[0] != 2 || d[1] != 129) return std::nullopt;
  int result = d[3];
  bool full = d.size() >= 60;
  // `full` is tested first, so the fixed offsets are read only when 60 bytes are there.
  bool ours = full && std::equal(nonce.begin(), nonce.end(), d.begin() + 24) && be16(d, 40) == internalPort;
  if (result == 0) {
    if (!ours) return std::nullopt;
    // Port and lifetime are what the router granted, which may differ from what was asked.
    return Mapping{be16(d, 42), be32(d, 4), mappedText(d, 44)};
  }
  // An error reply too short to carry a nonce is taken as the answer.
  if (full && !ours) return std::nullopt;
  return fail(pmpError("PCP", result));
}

Decision parsePMPMap(std::span<const uint8_t> d, uint16_t internalPort) {
  // Opcode 2 (map TCP) is answered as 130.
  if (d.size() < 4 || d[0] != 0 || d[1] != 130) return std::nullopt;
  int result = be16(d, 2);
  // The result is judged before the length, so an error reply shorter than 16 bytes still ends the
  // exchange.
  if (result != 0) return fail(pmpError("NAT-PMP", result));
  if (d.size() < 16 || be16(d, 8) != internalPort) return std::nullopt;
  // This reply has no external address field; the empty string makes Add keep the address it
  // already has.
  return Mapping{be16(d, 10), be32(d, 12), ""};
}

Result<Mapping> exchange(const Context& ctx, UDPSocket& sock, std::span<const uint8_t> request, const ParseFn& parse,
                         std::span<const Clock::duration> schedule) {
  std::array<uint8_t, kDatagramMax> buf{};
  for (Clock::duration interval : schedule) {
    // A send that fails ends the exchange at once, without the remaining retransmissions.
    TAVOLIN_TRY(sock.Send(request));
    // The deadline is set once per transmission, so unrelated datagrams cannot prolong it. A late
    // answer to an earlier transmission is still accepted, since the socket and the parser stay
    // the same.
    Clock::time_point deadline = std::min(Clock::now() + interval, ctx.Deadline());
    for (;;) {
      size_t n = 0;
      UDPSocket::Read r = sock.Receive(ctx, deadline, buf, n);
      if (r == UDPSocket::Read::kData) {
        if (Decision d = parse(std::span<const uint8_t>(buf.data(), n))) return std::move(*d);
        continue;
      }
      // A refused port fails every read at once; wait the interval out
      // rather than spin.
      if (r == UDPSocket::Read::kFailed && !ctx.Done()) (void)ctx.Wait(deadline - Clock::now());
      break;
    }
    if (ctx.Done()) return fail(ctx.Err());
  }
  return fail("the router did not answer");
}

// --- PMPGateway --------------------------------------------------------------

PMPGateway::PMPGateway(std::string protocol, const UDPAddr& router, const IPv4& localIP, std::string externalIP)
    : proto(std::move(protocol)), addr(router), local(localIP), nonce(randomNonce()), extIP(std::move(externalIP)) {}

std::unique_ptr<PMPGateway> newPMPGateway(std::string proto, const UDPAddr& router, const IPv4& local,
                                          std::string externalIP) {
  return std::make_unique<PMPGateway>(std::move(proto), router, local, std::move(externalIP));
}

Result<Mapping> PMPGateway::request(const Context& ctx, uint16_t externalPort, uint16_t internalPort,
                                    const std::string& client, uint32_t lifetime) {
  std::optional<IPv4> ip = parseIPv4(client);
  if (!ip) return fail(proto + " needs an IPv4 client address, got " + quote(client));
  // NAT-PMP requests have no client field: the router maps to the sender's address. PCP compares
  // its field with the sender. Both therefore need the socket bound to the client.
  TAVOLIN_ASSIGN_OR_RETURN(UDPSocket sock, UDPSocket::Connect(*ip, addr));
  if (proto == "PCP") {
    auto req = pcpMapRequest(*ip, externalPort, internalPort, lifetime, nonce);
    return exchange(ctx, sock, req,
                    [&](std::span<const uint8_t> d) { return parsePCPMap(d, internalPort, nonce); });
  }
  auto req = pmpMapRequest(externalPort, internalPort, lifetime);
  return exchange(ctx, sock, req, [&](std::span<const uint8_t> d) { return parsePMPMap(d, internalPort); });
}

Result<Mapping> PMPGateway::Add(const Context& ctx, uint16_t externalPort, uint16_t internalPort,
                                const std::string& client, const std::string& /*description*/, uint32_t leaseSeconds) {
  // The description is not sent: neither protocol carries one.
  TAVOLIN_ASSIGN_OR_RETURN(Mapping m, request(ctx, externalPort, internalPort, client, leaseSeconds));
  // The lock is taken only after the network exchange, so a slow router does not block ExternalIP
  // or another call.
  std::lock_guard lock(mu);
  // The key is the granted port, not the requested one, so Delete has to be given the port from
  // the returned Mapping. A renewal on the same port overwrites its entry.
  maps[m.ExternalPort] = PMPMapping{client, internalPort};
  if (!m.ExternalIP.empty()) extIP = m.ExternalIP;
  return m;
}

Result<void> PMPGateway::Delete(const Context& ctx, uint16_t externalPort) {
  PMPMapping m;
  {
    std::lock_guard lock(mu);
    auto it = maps.find(externalPort);
    // A port this gateway did not map counts as already deleted, and nothing is sent.
    if (it == maps.end()) return {};
    m = std::move(it->second);
    // The entry goes before the router is asked, so a repeated Delete returns success without
    // sending, even if the first request failed.
    maps.erase(it);
  }
  // Lifetime 0 deletes. The stored client and internal port must be those of Add, because the
  // router identifies the mapping by them.
  TAVOLIN_TRY(request(ctx, externalPort, m.intPort, m.client, 0));
  return {};
}

Result<std::string> PMPGateway::ExternalIP(const Context& /*ctx*/) {
  std::lock_guard lock(mu);
  // Empty until the probe or the first Add has supplied an address.
  if (!extIP.empty()) return extIP;
  return fail("PCP reports it with the first mapping");
}

std::optional<std::string> PMPGateway::LocalIP() { return ipText(local); }

std::string PMPGateway::Name() { return ipText(addr.IP) + " (" + proto + ")"; }

// --- Probe and discovery -----------------------------------------------------

Result<std::unique_ptr<PMPGateway>> probePMP(const Context& ctx, const UDPAddr& router) {
  // With no local address given, the kernel picks one by route, and `local` below then serves as
  // the PCP client address and as the gateway's LocalIP.
  TAVOLIN_ASSIGN_OR_RETURN(UDPSocket sock, UDPSocket::Connect(std::nullopt, router));
  TAVOLIN_ASSIGN_OR_RETURN(IPv4 local, sock.LocalIP());

  std::array<uint8_t, 24> announce{};
  announce[0] = 2;  // version 2, opcode 0 (ANNOUNCE), lifetime 0
  putMapped(announce, 8, local);
  const std::array<uint8_t, 2> addressRequest{0, 0};

  enum class PCP { kUndecided, kPresent, kAbsent } pcp = PCP::kUndecided;
  enum class PMP { kUndecided, kPresent, kRefused } pmp = PMP::kUndecided;
  std::string external;
  // A PCP answer settles the probe alone, because PCP is preferred. Without one, both protocols
  // must be settled: a refused NAT-PMP request still leaves the ANNOUNCE answer to wait for.
  auto decided = [&] { return pcp == PCP::kPresent || (pcp != PCP::kUndecided && pmp != PMP::kUndecided); };
  // A NAT-PMP address answer: result 0 and the address in bytes 8-11.
  auto addressOf = [](std::span<const uint8_t> d) -> std::optional<std::string> {
    // nullopt means this is no successful address answer; an empty string means a NAT-PMP router
    // that has no external address at the moment.
    if (d.size() < 12 || d[0] != 0 || d[1] != 128 || be16(d, 2) != 0) return std::nullopt;
    IPv4 ip{d[8], d[9], d[10], d[11]};
    return ip == IPv4{} ? "" : ipText(ip);
  };

  // A closed port refuses the first datagram before the second is sent: the
  // router does not speak either protocol, which is no error.
  auto send = [&](std::span<const uint8_t> bytes) -> Result<bool> {
    Result<void> sent = sock.Send(bytes);
    if (sent) return true;
    if (sent.error().is(kPortRefused)) return false;
    return fail(std::move(sent).error());
  };
  std::array<uint8_t, kDatagramMax> buf{};
  // The pass number indexes kPMPSchedule, and later passes resend only the request whose protocol
  // is still undecided.
  for (size_t pass = 0; pass < 3; ++pass) {
    if (pcp == PCP::kUndecided) {
      TAVOLIN_ASSIGN_OR_RETURN(bool sent, send(announce));
      // A null gateway without an error means "nothing here".
      if (!sent) return nullptr;
    }
    if (pmp == PMP::kUndecided) {
      TAVOLIN_ASSIGN_OR_RETURN(bool sent, send(addressRequest));
      if (!sent) return nullptr;
    }
    Clock::time_point deadline = std::min(Clock::now() + kPMPSchedule[pass], ctx.Deadline());
    while (!decided()) {
      size_t n = 0;
      UDPSocket::Read r = sock.Receive(ctx, deadline, buf, n);
      if (r == UDPSocket::Read::kTimeout) break;
      if (r == UDPSocket::Read::kFailed) return nullptr;
      std::span<const uint8_t> d(buf.data(), n);
      // Four bytes cover the version, opcode and result fields read below.
      if (d.size() < 4) continue;
      // Both requests use opcode 0, so both answers carry 128, and the version byte tells which
      // protocol replied.
      if (d[0] == 2 && d[1] == 128) {
        // A PCP server answering: "unsupported version" is its refusal of
        // the NAT-PMP request, anything else the ANNOUNCE's answer.
        if (d[3] == 1) {
          pmp = PMP::kRefused;
        } else {
          pcp = PCP::kPresent;
        }
      } else if (d[0] == 0 && d[1] == 128) {
        // A NAT-PMP server: "unsupported version" refuses the PCP request.
        if (be16(d, 2) == 1) {
          pcp = PCP::kAbsent;
        } else if (auto ext = addressOf(d)) {
          pmp = PMP::kPresent;
          external = *ext;
        } else {
          pmp = PMP::kRefused;
        }
      }
    }
    if (decided() || ctx.Done()) break;
  }

  // An ANNOUNCE answer has no external address, so a PCP router that also speaks NAT-PMP gets a
  // short extra wait. If nothing comes, the address stays empty until the first mapping.
  if (pcp == PCP::kPresent && pmp == PMP::kUndecided) {
    Clock::time_point deadline = std::min(Clock::now() + kAddressGrace, ctx.Deadline());
    size_t n = 0;
    while (sock.Receive(ctx, deadline, buf, n) == UDPSocket::Read::kData) {
      if (auto ext = addressOf(std::span<const uint8_t>(buf.data(), n))) {
        external = *ext;
        break;
      }
    }
  }

  if (pcp == PCP::kPresent) return newPMPGateway("PCP", router, local, external);
  if (pmp == PMP::kPresent) return newPMPGateway("NAT-PMP", router, local, external);
  // Checked after the two successes, so a router that did answer is returned even if the context
  // ended meanwhile.
  if (ctx.Done()) return fail(ctx.Err());
  return nullptr;
}

Result<std::unique_ptr<Gateway>> discoverPMP(const Context& ctx) {
  std::ifstream in("/proc/net/route");
  // No route table, like no default route below, means there is no router to probe; it is reported
  // as null, not as an error.
  if (!in) return nullptr;
  std::stringstream text;
  text << in.rdbuf();
  std::optional<IPv4> gateway = parseDefaultRoute(text.str());
  if (!gateway) return nullptr;
  TAVOLIN_ASSIGN_OR_RETURN(std::unique_ptr<PMPGateway> g, probePMP(ctx, UDPAddr{*gateway, kPMPPort}));
  // A null result of the probe stays null through this conversion, so callers must test the
  // pointer as well as the Result.
  return std::unique_ptr<Gateway>(std::move(g));
}

}  // namespace tavolin::upnp
