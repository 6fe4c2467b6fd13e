// PCP and NAT-PMP against a fake router on a loopback UDP port of the
// test's own: it records every datagram the client sends (bytes and arrival
// time) and answers as the case wants: as PCP, as NAT-PMP only, or not at
// all. Nothing here reads the machine's routes or talks to its gateway.

#include "upnp/pcp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tavolin;
using namespace tavolin::upnp;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

namespace {

// Serves as both ends of the exchange: the router's address that the gateways are given, and the
// client address that goes into the PCP requests.
constexpr IPv4 kLoopback{127, 0, 0, 1};

// One request as the router saw it. `at` is taken after the receive, so gaps between arrivals
// include scheduling delays of the router's thread.
struct Arrival {
  Bytes bytes;
  Clock::time_point at;
};

// One datagram the fake sends back, after `delay`.
struct Reply {
  Bytes bytes;
  // Zero by default, so a reply written with its bytes alone goes out at once.
  Clock::duration delay{};
};

// A UDP server on 127.0.0.1 whose answers come from `answer`, run on its
// own thread; the arrivals are read from the test's thread.
class FakeRouter {
 public:
  using Answer = std::function<std::vector<Reply>(const Bytes& request, size_t index)>;

  // Binds and reads the port before the thread starts, so `serve` and `addr` both find `fd_` and
  // `port_` already set.
  explicit FakeRouter(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which makes the kernel pick a free one; `getsockname` then tells which.
    // Tests running side by side therefore don't compete for a fixed port.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits until the thread is done with the
  // socket, and only then is the descriptor closed. Closing it first would let `serve` poll a
  // descriptor that is gone or reused.
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  UDPAddr addr() const { return UDPAddr{kLoopback, port_}; }
  // Returns a copy made under the lock, so a test can walk the list while the router's thread goes
  // on appending. A request is recorded before it is answered: once a client call has returned
  // with an answer, the request behind it is in the list.
  std::vector<Arrival> arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms timeout is what lets the loop notice `stop_` when nothing arrives. A timeout
      // gives 0 and an error gives -1; both go back to the loop condition.
      if (::poll(&p, 1, 10) <= 0) continue;
      uint8_t buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Bytes req(buf, buf + n);
      // The number of datagrams received before this one, so 0 is the first. Cases use it to treat
      // a retransmission differently from the first request.
      size_t index;
      {
        // The lock covers only the recording. Holding it through the answer and its delays would
        // block `arrivals` in the test's thread for as long.
        std::lock_guard lock(mu_);
        index = arrivals_.size();
        arrivals_.push_back({req, Clock::now()});
      }
      for (const Reply& r : answer_(req, index)) {
        // Sleeps on the router's own thread, so delays in one list add up and the next request
        // isn't read until the whole list is sent. It stays in the socket's queue meanwhile, and
        // its recorded arrival time is later by that much.
        std::this_thread::sleep_for(r.delay);
        ::sendto(fd_, r.bytes.data(), r.bytes.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Arrival> arrivals_;  // guarded by mu_
  std::thread thread_;
};

// Requests are still recorded, so a test can count what the client sent to a router that says
// nothing.
FakeRouter::Answer silent() {
  return [](const Bytes&, size_t) { return std::vector<Reply>{}; };
}

// Writes in network order, high byte first: 8787 is 0x2253 and becomes 0x22, 0x53. The buffer must
// already reach past `at + 1`, since nothing is appended or checked here.
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
// Two 16-bit halves, the high one first, so the four bytes are in network order too.
void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A 60-byte PCP MAP response answering `req`: its nonce and internal port
// echoed unless the case overrides them.
Bytes pcpMapReply(const Bytes& req, uint8_t result, uint32_t lifetime, uint16_t extPort, IPv4 extIP) {
  // Bytes not set below stay zero, among them 8 to 23, which lie between the lifetime and the
  // nonce.
  Bytes r(60, 0);
  r[0] = 2;
  // 129 is the MAP opcode 1 with the response bit 128 set.
  r[1] = 129;
  r[3] = result;
  put32(r, 4, lifetime);
  // Needs a request of at least 60 bytes. The range runs past the internal port at 40 and also
  // brings over the suggested external port and address; the lines below replace those with the
  // assigned ones.
  std::copy(req.begin() + 24, req.begin() + 60, r.begin() + 24);  // nonce, protocol, internal port
  put16(r, 42, extPort);
  // The external address takes the 16 bytes from 44 on. 0xFF 0xFF at 54 and 55 followed by four
  // octets is the IPv4-mapped form, ::ffff:a.b.c.d, with its leading zeros taken from the request.
  r[54] = 0xFF;
  r[55] = 0xFF;
  std::copy(extIP.begin(), extIP.end(), r.begin() + 56);
  return r;
}

// Builds the NAT-PMP answer to a TCP mapping request: version 0, then 130, which is opcode 2 plus
// 128. The result takes two bytes here, where PCP has one, and the internal port comes before the
// external one.
Bytes pmpMapReply(uint16_t result, uint16_t intPort, uint16_t extPort, uint32_t lifetime) {
  Bytes r(16, 0);
  r[1] = 130;
  put16(r, 2, result);
  put16(r, 8, intPort);
  put16(r, 10, extPort);
  put32(r, 12, lifetime);
  return r;
}

// Answers to the probe: a PCP ANNOUNCE answer, and NAT-PMP address answers.
Bytes pcpAnnounceReply(uint8_t result) { return Bytes{2, 128, 0, result, 0, 0, 0, 0}; }
Bytes pmpAddressReply(uint16_t result, IPv4 ext) {
  // Version 0 and opcode 0 plus 128, with the address in the last four bytes. With result 1 the
  // same datagram also plays a NAT-PMP router turning down a PCP request for its version.
  Bytes r(12, 0);
  r[1] = 128;
  put16(r, 2, result);
  std::copy(ext.begin(), ext.end(), r.begin() + 8);
  return r;
}

// Tells the protocols apart by the version byte, 2 for PCP and 0 for NAT-PMP. The length check
// comes first because a UDP datagram may be empty.
bool isPCP(const Bytes& req) { return !req.empty() && req[0] == 2; }

// A closed UDP port on loopback: bound once, then released.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // `sa` still holds the port after the close. With no socket bound there, the kernel can report a
  // datagram sent to it as refused, which a client sees as an error rather than silence.
  return ntohs(sa.sin_port);
}

// Whole milliseconds from `a` to `b`, the fraction cut off: 249.9 ms counts as 249. The bounds in
// the timing tests leave room for this.
long long msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count();
}

}  // namespace

// --- The routing table --------------------------------------------------------

TEST(DefaultRoute, ParsesProcNetRoute) {
  const std::string header =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";
  struct Case {
    const char* name;
    std::string text;
    // Empty where the text offers no usable default gateway; unreadable text gives the same result
    // as a missing route.
    std::optional<IPv4> want;
  };
  // Addresses are hex words with the bytes reversed: 0101A8C0 read from its end is C0 A8 01 01, or
  // 192.168.1.1. In the flags, 1 means up and 2 means through a gateway, so 0003 qualifies while
  // 0001 and 0002 don't. The order of the lines decides, not the metric: wlan0 at 600 wins over
  // the later eth0 at 100. The blank before FE01000A must not spoil the parse.
  const std::vector<Case> cases = {
      {"a default route", header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       IPv4{192, 168, 1, 1}},
      {"the first default route wins, after a local one",
       header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n" +
           "wlan0\t00000000\t FE01000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       IPv4{10, 0, 1, 254}},
      {"a default route without a gateway (point to point) is skipped",
       header + "ppp0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" +
           "eth0\t00000000\t0100000A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
       IPv4{10, 0, 0, 1}},
      {"a route that is down is skipped", header + "eth0\t00000000\t0101A8C0\t0002\t0\t0\t100\t00000000\t0\t0\t0\n",
       std::nullopt},
      {"no default route", header + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n", std::nullopt},
      {"a non-zero mask is not a default route",
       header + "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t000000FF\t0\t0\t0\n", std::nullopt},
      {"only the header", header, std::nullopt},
      {"empty", "", std::nullopt},
      {"garbled words", header + "eth0\tzz000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n", std::nullopt},
      {"cut short", header + "eth0\t00000000\t0101A8C0\t0003\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDefaultRoute(c.text), c.want);
  }
}

// Only texts that carry an IPv4 address parse: the dotted form and the IPv4-mapped IPv6 form,
// which loses its prefix. ::1 is loopback but holds no such address, and host names are not looked
// up.
TEST(PMPAddress, ParsesIPv4ClientTexts) {
  EXPECT_EQ(parseIPv4("192.168.1.20"), (IPv4{192, 168, 1, 20}));
  EXPECT_EQ(parseIPv4("::ffff:192.168.1.20"), (IPv4{192, 168, 1, 20}));
  EXPECT_EQ(parseIPv4("::1"), std::nullopt);
  EXPECT_EQ(parseIPv4("fe80::1"), std::nullopt);
  EXPECT_EQ(parseIPv4("localhost"), std::nullopt);
  EXPECT_EQ(parseIPv4(""), std::nullopt);
  EXPECT_EQ(ipText(IPv4{10, 0, 0, 254}), "10.0.0.254");
}

// The two protocols number their results differently, so the name given to `pmpError` selects the
// table: 8 is "no resources" in PCP but has no text in NAT-PMP. A code without a text, 0 included,
// is shown as its number.
TEST(PMPError, MessagesOfBothTables) {
  struct Case {
    const char* proto;
    int code;
    const char* want;
  };
  const Case cases[] = {
      {"PCP", 1, "the router refused the mapping (PCP: unsupported version)"},
      {"PCP", 2, "the router refused the mapping (PCP: not authorized (port mapping may be disabled on the router))"},
      {"PCP", 8, "the router refused the mapping (PCP: no resources)"},
      {"PCP", 12, "the router refused the mapping (PCP: address mismatch (is there another NAT in between?))"},
      {"PCP", 13, "the router refused the mapping (PCP: excessive remote peers)"},
      {"PCP", 14, "the router refused the mapping (PCP result 14)"},
      {"PCP", 0, "the router refused the mapping (PCP result 0)"},
      {"NAT-PMP", 3, "the router refused the mapping (NAT-PMP: network failure)"},
      {"NAT-PMP", 4, "the router refused the mapping (NAT-PMP: out of resources)"},
      {"NAT-PMP", 5, "the router refused the mapping (NAT-PMP: unsupported opcode)"},
      {"NAT-PMP", 8, "the router refused the mapping (NAT-PMP result 8)"},
      // Any protocol other than NAT-PMP reads the PCP table.
      {"other", 8, "the router refused the mapping (other: no resources)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + " " + std::to_string(c.code));
    Error e = pmpError(c.proto, c.code);
    EXPECT_EQ(e.message(), c.want);
    // Callers recognise a refusal by this kind, whatever the protocol or code; the number itself
    // appears only in the message.
    EXPECT_TRUE(e.is(kRouterRefused));
    EXPECT_EQ(e.code(), 0);  // no UPnP code for the manager to misread
  }
}

// --- Replies ------------------------------------------------------------------

TEST(PCPMapReply, ClassifiesDatagrams) {
  // Fixed rather than drawn, so the parser can be called with a known value and single bytes of it
  // can be changed in the replies.
  const std::array<uint8_t, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The request comes from the real builder, so the replies derived from it echo the fields where
  // the client puts them.
  const Bytes req = [&] {
    auto r = pcpMapRequest(kLoopback, 8080, 8787, 3600, nonce);
    return Bytes(r.begin(), r.end());
  }();
  const Bytes good = pcpMapReply(req, 0, 7200, 40001, IPv4{203, 0, 113, 7});
  // Takes the datagram by value, so each case changes one byte of its own copy and `good` stays
  // intact for the next.
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  Bytes noAddress = pcpMapReply(req, 0, 7200, 40001, IPv4{});
  Bytes ipv6Address = with(good, 54, 0x20);  // 2001:...: not IPv4-mapped
  Bytes otherPort = good;
  put16(otherPort, 40, 9999);
  // Three outcomes: no decision, where the client should go on waiting; a mapping; or a refusal.
  // `mapping` and `error` are read only when `decides` is true.
  struct Case {
    const char* name;
    Bytes datagram;
    bool decides;
    std::optional<Mapping> mapping;  // when it decides with a mapping
    std::string error;               // when it decides with a refusal
  };
  // A success needs all 60 bytes plus the right nonce and internal port. An error may be as short
  // as four bytes, too few to hold a nonce, and still decides; a full-length error does have its
  // nonce compared. Version 0 with opcode 129 is how a NAT-PMP-only router answers a MAP request,
  // so it counts as a refusal and not as noise.
  const std::vector<Case> cases = {
      {"success", good, true, Mapping{40001, 7200, "203.0.113.7"}, ""},
      {"success without an external address", noAddress, true, Mapping{40001, 7200, ""}, ""},
      {"success with a non-mapped external address", ipv6Address, true, Mapping{40001, 7200, ""}, ""},
      {"three bytes", Bytes{2, 129, 0}, false, std::nullopt, ""},
      {"empty", Bytes{}, false, std::nullopt, ""},
      {"a success cut short", Bytes(good.begin(), good.begin() + 59), false, std::nullopt, ""},
      {"another nonce", with(good, 30, 0xEE), false, std::nullopt, ""},
      {"another internal port", otherPort, false, std::nullopt, ""},
      {"an ANNOUNCE answer", with(good, 1, 128), false, std::nullopt, ""},
      {"the request bit clear", with(good, 1, 1), false, std::nullopt, ""},
      {"version 1", with(good, 0, 1), false, std::nullopt, ""},
      {"a NAT-PMP-only router", Bytes{0, 129, 0, 1}, true, std::nullopt,
       "the router refused the mapping (PCP: unsupported version)"},
      {"a short error reply", Bytes{2, 129, 0, 8}, true, std::nullopt,
       "the router refused the mapping (PCP: no resources)"},
      {"a full error reply", pcpMapReply(req, 2, 0, 0, IPv4{}), true, std::nullopt,
       "the router refused the mapping (PCP: not authorized (port mapping may be disabled on the router))"},
      {"an unknown result code", pcpMapReply(req, 99, 0, 0, IPv4{}), true, std::nullopt,
       "the router refused the mapping (PCP result 99)"},
      {"an error reply for another nonce", with(pcpMapReply(req, 8, 0, 0, IPv4{}), 24, 0xEE), false, std::nullopt,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 8787 is the internal port of the request above. The parser needs it and the nonce to
    // recognise the answer to this request.
    Decision d = parsePCPMap(c.datagram, 8787, nonce);
    // The outer optional says whether the datagram decides anything, the inner result whether it
    // is a mapping or a refusal. The ASSERT stops the test before an empty optional is
    // dereferenced below.
    ASSERT_EQ(d.has_value(), c.decides);
    if (!c.decides) continue;
    if (c.mapping) {
      ASSERT_TRUE(d->has_value()) << d->error().message();
      EXPECT_EQ((*d)->ExternalPort, c.mapping->ExternalPort);
      EXPECT_EQ((*d)->Lease, c.mapping->Lease);
      EXPECT_EQ((*d)->ExternalIP, c.mapping->ExternalIP);
    } else {
      ASSERT_FALSE(d->has_value());
      EXPECT_EQ(d->error().message(), c.error);
    }
  }
}

TEST(PMPMapReply, ClassifiesDatagrams) {
  auto with = [](Bytes b, size_t at, uint8_t v) {
    b[at] = v;
    return b;
  };
  const Bytes good = pmpMapReply(0, 8787, 40001, 7200);
  struct Case {
    const char* name;
    Bytes datagram;
    bool decides;
    std::string error;  // empty: decides with external port 40001, lease 7200
  };
  // NAT-PMP has no nonce, so version, opcode and internal port are all there is to match. A
  // success needs at least 16 bytes and may have more. A refusal counts whatever port it names,
  // even when it is too short to name one. Result 300 is 0x012C and checks that both result bytes
  // are read: the low one alone would give 44.
  const std::vector<Case> cases = {
      {"success", good, true, ""},
      {"success with trailing bytes", [&] { Bytes b = good; b.push_back(0); return b; }(), true, ""},
      {"a success cut short", Bytes(good.begin(), good.begin() + 15), false, ""},
      {"another internal port", pmpMapReply(0, 8788, 40001, 7200), false, ""},
      {"the address answer", with(good, 1, 128), false, ""},
      {"the UDP mapping answer", with(good, 1, 129), false, ""},
      {"a PCP datagram", with(good, 0, 2), false, ""},
      {"three bytes", Bytes{0, 130, 0}, false, ""},
      {"refused, short, whatever the port", Bytes{0, 130, 0, 2}, true,
       "the router refused the mapping (NAT-PMP: not authorized (port mapping may be disabled on the router))"},
      {"refused, full, another port", pmpMapReply(4, 1, 0, 0), true,
       "the router refused the mapping (NAT-PMP: out of resources)"},
      {"an unknown result code", pmpMapReply(300, 8787, 0, 0), true,
       "the router refused the mapping (NAT-PMP result 300)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = parsePMPMap(c.datagram, 8787);
    ASSERT_EQ(d.has_value(), c.decides);
    if (!c.decides) continue;
    if (c.error.empty()) {
      ASSERT_TRUE(d->has_value()) << d->error().message();
      EXPECT_EQ((*d)->ExternalPort, 40001);
      EXPECT_EQ((*d)->Lease, 7200u);
      // A NAT-PMP mapping answer has no field for the external address, so the mapping leaves it
      // empty.
      EXPECT_EQ((*d)->ExternalIP, "");
    } else {
      ASSERT_FALSE(d->has_value());
      EXPECT_EQ(d->error().message(), c.error);
    }
  }
}

// --- Gateways against the fake --------------------------------------------------

TEST(PCPGateway, AddSendsTheMapRequestAndDeleteRepeatsItWithLifetimeZero) {
  FakeRouter router([](const Bytes& req, size_t) {
    // The lifetime, high byte first. The cast keeps the top byte's shift unsigned; as an `int` it
    // could run into the sign bit. Zero marks a deletion, which the router confirms with lifetime
    // 0 instead of granting 7200.
    uint32_t lifetime = static_cast<uint32_t>(req[4]) << 24 | req[5] << 16 | req[6] << 8 | req[7];
    return std::vector<Reply>{{pcpMapReply(req, 0, lifetime == 0 ? 0 : 7200, 40001, IPv4{203, 0, 113, 7})}};
  });
  auto gw = newPMPGateway("PCP", router.addr(), kLoopback, "");
  auto ctx = Context::Background();
  EXPECT_EQ(gw->Name(), "127.0.0.1 (PCP)");
  EXPECT_EQ(gw->LocalIP(), "127.0.0.1");

  // The gateway was made without an external address and PCP gives it only in a MAP answer, so
  // asking before the first `Add` is an error. After the `Add` below the same call succeeds.
  Result<std::string> before = gw->ExternalIP(*ctx);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "PCP reports it with the first mapping");

  Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "Tavolin HTTP", 3600);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ExternalPort, 40001);
  EXPECT_EQ(m->Lease, 7200u);
  EXPECT_EQ(m->ExternalIP, "203.0.113.7");
  EXPECT_EQ(gw->ExternalIP(*ctx).value_or("?"), "203.0.113.7");

  // The router assigned 40001: that is the port to delete, and the request
  // repeats the recorded internal port, client and nonce.
  ASSERT_TRUE(gw->Delete(*ctx, 40001).has_value());
  auto got = router.arrivals();
  ASSERT_EQ(got.size(), 2u);

  Bytes want(60, 0);
  want[0] = 2;
  want[1] = 1;
  put32(want, 4, 3600);
  want[18] = 0xFF;
  want[19] = 0xFF;
  want[20] = 127;
  want[23] = 1;
  // Read from the gateway because each one draws its own; the test can't know the bytes
  // beforehand.
  std::copy(gw->nonce.begin(), gw->nonce.end(), want.begin() + 24);
  want[36] = 6;
  put16(want, 40, 8787);
  put16(want, 42, 8080);
  want[54] = 0xFF;
  want[55] = 0xFF;
  EXPECT_EQ(got[0].bytes, want);

  // Only these two fields differ from the first request: lifetime 0 asks for deletion, and the
  // external port is now the assigned 40001 instead of the suggested 8080.
  put32(want, 4, 0);
  put16(want, 42, 40001);
  EXPECT_EQ(got[1].bytes, want);

  // Deleted: a second Delete, and one of a port never mapped, send nothing.
  ASSERT_TRUE(gw->Delete(*ctx, 40001).has_value());
  ASSERT_TRUE(gw->Delete(*ctx, 12345).has_value());
  EXPECT_EQ(router.arrivals().size(), 2u);
}

// Creating a gateway sends nothing, so the address needs no listener. The nonce ties a mapping to
// its requester; with a shared one, two gateways could take each other's answers as their own.
TEST(PCPGateway, TwoGatewaysDrawDifferentNonces) {
  auto a = newPMPGateway("PCP", UDPAddr{kLoopback, 1}, kLoopback, "");
  auto b = newPMPGateway("PCP", UDPAddr{kLoopback, 1}, kLoopback, "");
  EXPECT_NE(a->nonce, b->nonce);
}

TEST(PMPGateway, AddAndDeleteSendNATPMPMappingRequests) {
  FakeRouter router([](const Bytes& req, size_t) {
    // Byte 11 is the lowest byte of the lifetime. It is enough to spot a deletion here because
    // 3600 is 0x0E10, whose low byte isn't zero; a lifetime of 256 would look like a deletion.
    return std::vector<Reply>{{pmpMapReply(0, get16(req, 4), req[11] == 0 ? 0 : 40002, 7200)}};
  });
  // The last argument is an external address already known, so `ExternalIP` has an answer before
  // any mapping exists.
  auto gw = newPMPGateway("NAT-PMP", router.addr(), kLoopback, "198.51.100.4");
  auto ctx = Context::Background();
  EXPECT_EQ(gw->Name(), "127.0.0.1 (NAT-PMP)");
  EXPECT_EQ(gw->ExternalIP(*ctx).value_or("?"), "198.51.100.4");

  // The client address is given in its IPv4-mapped form, which `Add` must accept as 127.0.0.1.
  Result<Mapping> m = gw->Add(*ctx, 8443, 9443, "::ffff:127.0.0.1", "Tavolin HTTPS", 3600);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ExternalPort, 40002);
  EXPECT_EQ(m->Lease, 7200u);
  EXPECT_EQ(m->ExternalIP, "");
  // A renewal overwrites the same record: Delete sends once.
  ASSERT_TRUE(gw->Add(*ctx, 40002, 9443, "127.0.0.1", "Tavolin HTTPS", 3600).has_value());
  ASSERT_TRUE(gw->Delete(*ctx, 40002).has_value());
  ASSERT_TRUE(gw->Delete(*ctx, 40002).has_value());

  auto got = router.arrivals();
  ASSERT_EQ(got.size(), 3u);
  // Version 0, opcode 2 for TCP, two reserved bytes, then internal port 9443 (0x24E3), suggested
  // external port 8443 (0x20FB) and lifetime 3600 (0x0E10). The renewal below differs only in
  // suggesting the assigned port, 40002 (0x9C42).
  EXPECT_EQ(got[0].bytes, (Bytes{0, 2, 0, 0, 0x24, 0xE3, 0x20, 0xFB, 0, 0, 0x0E, 0x10}));
  EXPECT_EQ(got[1].bytes, (Bytes{0, 2, 0, 0, 0x24, 0xE3, 0x9C, 0x42, 0, 0, 0x0E, 0x10}));
  // Deleting: lifetime 0 and suggested external port 0.
  EXPECT_EQ(got[2].bytes, (Bytes{0, 2, 0, 0, 0x24, 0xE3, 0, 0, 0, 0, 0, 0}));
}

TEST(PMPGateway, RefusalsAndBadClientsAreErrors) {
  auto ctx = Context::Background();
  {
    SCOPED_TRACE("a NAT-PMP-only router answers a PCP MAP");
    FakeRouter router([](const Bytes&, size_t) { return std::vector<Reply>{{Bytes{0, 129, 0, 1}}}; });
    auto gw = newPMPGateway("PCP", router.addr(), kLoopback, "");
    Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "Tavolin HTTP", 3600);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "the router refused the mapping (PCP: unsupported version)");
    EXPECT_TRUE(m.error().is(kRouterRefused));
    // Nothing was mapped, so nothing is deleted.
    ASSERT_TRUE(gw->Delete(*ctx, 8080).has_value());
    // One request in all: the refusal ended `Add` without a retransmission, and `Delete` found no
    // record to act on.
    EXPECT_EQ(router.arrivals().size(), 1u);
  }
  {
    SCOPED_TRACE("clients that are not IPv4");
    FakeRouter router(silent());
    auto pcp = newPMPGateway("PCP", router.addr(), kLoopback, "");
    auto pmp = newPMPGateway("NAT-PMP", router.addr(), kLoopback, "");
    Result<Mapping> a = pcp->Add(*ctx, 8080, 8787, "::1", "", 3600);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message(), "PCP needs an IPv4 client address, got \"::1\"");
    // The quote inside the text must come out escaped in the message, so that it can't be mistaken
    // for the end of the quoted address.
    Result<Mapping> b = pmp->Add(*ctx, 8080, 8787, "my\"host", "", 3600);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "NAT-PMP needs an IPv4 client address, got \"my\\\"host\"");
    // The address is checked before anything is sent, so a bad client never reaches the router.
    EXPECT_EQ(router.arrivals().size(), 0u);
  }
}

TEST(PCPExchange, IgnoresForeignRepliesAndRetransmits) {
  // The first request gets a success for another mapping (another nonce);
  // the client keeps waiting and takes the answer to its retransmission.
  FakeRouter router([](const Bytes& req, size_t index) {
    Bytes r = pcpMapReply(req, 0, 7200, 40001, IPv4{});
    // Flips every bit of the first nonce byte, so the reply can't match whichever nonce the
    // gateway drew.
    if (index == 0) r[24] ^= 0xFF;
    return std::vector<Reply>{{r}};
  });
  auto gw = newPMPGateway("PCP", router.addr(), kLoopback, "");
  auto ctx = Context::Background();
  Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "", 3600);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->ExternalPort, 40001);
  auto got = router.arrivals();
  ASSERT_EQ(got.size(), 2u);
  // A retransmission repeats the request exactly, nonce included, so an answer to either one would
  // fit. The gap shows that the foreign reply didn't trigger it early: the first wait is 250 ms,
  // less 50 ms of slack.
  EXPECT_EQ(got[0].bytes, got[1].bytes);
  EXPECT_GE(msBetween(got[0].at, got[1].at), 200);
}

TEST(PCPExchange, SilenceFollowsTheScheduleThenGivesUp) {
  FakeRouter router(silent());
  auto gw = newPMPGateway("PCP", router.addr(), kLoopback, "");
  auto ctx = Context::Background();
  auto start = Clock::now();
  Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "", 3600);
  auto took = msBetween(start, Clock::now());
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "the router did not answer");
  auto got = router.arrivals();
  ASSERT_EQ(got.size(), 4u);
  // The waits double. Requests go out at about 0, 250, 750 and 1750 ms, and a last wait of 2000 ms
  // ends the call at 3750 ms.
  const long long gaps[] = {250, 500, 1000};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("gap " + std::to_string(i));
    EXPECT_EQ(got[i + 1].bytes, got[0].bytes);
    long long gap = msBetween(got[i].at, got[i + 1].at);
    // The lower bounds are the schedule; the upper ones only catch a wait
    // that is far off (a loaded machine delays the fake and the client).
    EXPECT_GE(gap, gaps[i] - 30);
    EXPECT_LE(gap, gaps[i] * 3 + 500);
  }
  // Above the 1750 ms of the last request, so this also shows that the client listens for the
  // whole final wait instead of giving up right after sending.
  EXPECT_GE(took, 3700);
  EXPECT_LE(took, 9000);
}

TEST(PCPExchange, EndsPromptlyWithItsContext) {
  FakeRouter router(silent());
  auto gw = newPMPGateway("PCP", router.addr(), kLoopback, "");
  {
    SCOPED_TRACE("cancelled");
    auto ctx = Context::Background()->WithCancel();
    std::thread canceller([&] {
      // The second request goes out at 250 ms and the third is due at 750, so the cancel lands
      // while the client is waiting, not while it sends.
      std::this_thread::sleep_for(400ms);  // inside the second interval
      ctx->Cancel();
    });
    auto start = Clock::now();
    Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "", 3600);
    auto took = msBetween(start, Clock::now());
    // Joined before the first ASSERT: a failing one returns from the test, and destroying a thread
    // that is still joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "context canceled");
    // Shows that the call was still waiting when the cancel came and didn't fail earlier for some
    // other reason.
    EXPECT_GE(took, 380);
    EXPECT_LE(took, 1500);  // far from the 3.75 s a silent router takes
  }
  {
    SCOPED_TRACE("past its deadline");
    // Runs out after the first wait of 250 ms, so the deadline has to cut a later wait short.
    auto ctx = Context::Background()->WithTimeout(300ms);
    auto start = Clock::now();
    Result<Mapping> m = gw->Add(*ctx, 8080, 8787, "127.0.0.1", "", 3600);
    auto took = msBetween(start, Clock::now());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "context deadline exceeded");
    EXPECT_LE(took, 1500);
  }
  {
    SCOPED_TRACE("a refused port waits for the context rather than spinning");
    // On a closed port a receive can fail at once instead of timing out. The client must neither
    // give up on that error nor loop on it, so the call should last as long as its context.
    auto gwClosed = newPMPGateway("NAT-PMP", UDPAddr{kLoopback, closedPort()}, kLoopback, "");
    auto ctx = Context::Background()->WithTimeout(300ms);
    auto start = Clock::now();
    Result<Mapping> m = gwClosed->Add(*ctx, 8080, 8787, "127.0.0.1", "", 3600);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), "context deadline exceeded");
    EXPECT_GE(msBetween(start, Clock::now()), 280);
  }
}

// --- The probe ------------------------------------------------------------------

TEST(ProbePMP, SendsAnnounceAndAddressRequests) {
  FakeRouter router([](const Bytes& req, size_t) {
    // Both answers are version 2. To the NAT-PMP request the router replies with result 1,
    // "unsupported version", as a PCP-only router does.
    return std::vector<Reply>{{isPCP(req) ? pcpAnnounceReply(0) : pcpAnnounceReply(1)}};
  });
  auto ctx = Context::Background();
  Result<std::unique_ptr<PMPGateway>> gw = probePMP(*ctx, router.addr());
  ASSERT_TRUE(gw.has_value()) << gw.error().message();
  ASSERT_NE(*gw, nullptr);
  auto got = router.arrivals();
  // One request per protocol and no second pass, since both got an answer in the first. The PCP
  // one goes first.
  ASSERT_EQ(got.size(), 2u);
  // An ANNOUNCE is just the 24-byte PCP header: version 2, opcode 0, lifetime 0 and the client's
  // own IPv4-mapped address from byte 8. `probePMP` is not told that address, so it has to find it
  // by itself.
  Bytes announce(24, 0);
  announce[0] = 2;
  announce[18] = 0xFF;
  announce[19] = 0xFF;
  announce[20] = 127;
  announce[23] = 1;
  EXPECT_EQ(got[0].bytes, announce);
  EXPECT_EQ(got[1].bytes, (Bytes{0, 0}));
}

TEST(ProbePMP, ChoosesTheProtocolTheRouterSpeaks) {
  using Answer = FakeRouter::Answer;
  struct Case {
    const char* name;
    Answer answer;
    std::string proto;     // "" for no gateway
    std::string external;  // "" when not known
  };
  const std::vector<Case> cases = {
      {"a NAT-PMP-only router refuses the PCP request and tells its address",
       [](const Bytes& req, size_t) {
         return std::vector<Reply>{
             {isPCP(req) ? pmpAddressReply(1, IPv4{}) : pmpAddressReply(0, IPv4{198, 51, 100, 4})}};
       },
       "NAT-PMP", "198.51.100.4"},
      {"a NAT-PMP router answering 0.0.0.0",
       [](const Bytes& req, size_t) {
         return std::vector<Reply>{{isPCP(req) ? pmpAddressReply(1, IPv4{}) : pmpAddressReply(0, IPv4{})}};
       },
       "NAT-PMP", ""},
      {"a PCP-only router refuses the NAT-PMP request",
       [](const Bytes& req, size_t) {
         return std::vector<Reply>{{isPCP(req) ? pcpAnnounceReply(0) : pcpAnnounceReply(1)}};
       },
       "PCP", ""},
      {"a PCP router whose NAT-PMP answer comes a little later",
       [](const Bytes& req, size_t) {
         if (isPCP(req)) return std::vector<Reply>{{pcpAnnounceReply(0)}};
         // The PCP answer alone already settles the protocol. The probe must still wait a little
         // for this one, or the external address would be lost.
         return std::vector<Reply>{{pmpAddressReply(0, IPv4{198, 51, 100, 9}), 40ms}};
       },
       "PCP", "198.51.100.9"},
      {"a PCP answer with a result code still means PCP",
       [](const Bytes& req, size_t) {
         if (isPCP(req)) return std::vector<Reply>{{pcpAnnounceReply(2)}};
         return std::vector<Reply>{};
       },
       "PCP", ""},
      {"a router that refuses both",
       [](const Bytes& req, size_t) {
         return std::vector<Reply>{{isPCP(req) ? pmpAddressReply(1, IPv4{}) : pmpAddressReply(2, IPv4{})}};
       },
       "", ""},
      {"a PCP refusal of the NAT-PMP request alone is no PCP answer",
       [](const Bytes& req, size_t) {
         if (isPCP(req)) return std::vector<Reply>{};
         return std::vector<Reply>{{pcpAnnounceReply(1)}};
       },
       "", ""},
      {"noise is ignored",
       [](const Bytes& req, size_t) {
         // The first datagram is too short for a result code and the second has an unknown
         // version. The probe has to read past both to reach the real answer.
         if (isPCP(req)) return std::vector<Reply>{{Bytes{2, 128}}, {Bytes{1, 128, 0, 0}}, {pcpAnnounceReply(0)}};
         return std::vector<Reply>{{Bytes{0, 129, 0, 0}}, {pcpAnnounceReply(1)}};
       },
       "PCP", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRouter router(c.answer);
    auto ctx = Context::Background();
    Result<std::unique_ptr<PMPGateway>> gw = probePMP(*ctx, router.addr());
    // Finding no gateway is not an error: the result holds a value, and that value is a null
    // pointer.
    ASSERT_TRUE(gw.has_value()) << gw.error().message();
    if (c.proto.empty()) {
      EXPECT_EQ(*gw, nullptr);
      continue;
    }
    ASSERT_NE(*gw, nullptr);
    EXPECT_EQ((*gw)->proto, c.proto);
    EXPECT_EQ((*gw)->Name(), "127.0.0.1 (" + c.proto + ")");
    EXPECT_EQ((*gw)->LocalIP(), "127.0.0.1");
    Result<std::string> ext = (*gw)->ExternalIP(*ctx);
    if (c.external.empty()) {
      ASSERT_FALSE(ext.has_value());
      EXPECT_EQ(ext.error().message(), "PCP reports it with the first mapping");
    } else {
      EXPECT_EQ(ext.value_or("?"), c.external);
    }
  }
}

TEST(ProbePMP, SilenceAndEndedContexts) {
  {
    SCOPED_TRACE("silence: three passes, no gateway, no error");
    FakeRouter router(silent());
    auto ctx = Context::Background();
    auto start = Clock::now();
    Result<std::unique_ptr<PMPGateway>> gw = probePMP(*ctx, router.addr());
    auto took = msBetween(start, Clock::now());
    ASSERT_TRUE(gw.has_value()) << gw.error().message();
    EXPECT_EQ(*gw, nullptr);
    // Three passes, each sending the PCP and the NAT-PMP request.
    EXPECT_EQ(router.arrivals().size(), 6u);
    // The three waits add up to 1.75 s, so the lower bound leaves 50 ms of slack and would catch a
    // probe that skipped its last wait.
    EXPECT_GE(took, 1700);
    EXPECT_LE(took, 3500);
  }
  {
    SCOPED_TRACE("a deadline ends the probe with its error");
    FakeRouter router(silent());
    // Shorter than the 1.75 s a silent router takes. The outcome must then be the context's error,
    // not the null gateway that would claim the router had its full chance to answer.
    auto ctx = Context::Background()->WithTimeout(300ms);
    auto start = Clock::now();
    Result<std::unique_ptr<PMPGateway>> gw = probePMP(*ctx, router.addr());
    ASSERT_FALSE(gw.has_value());
    EXPECT_EQ(gw.error().message(), "context deadline exceeded");
    EXPECT_LE(msBetween(start, Clock::now()), 1500);
  }
  {
    SCOPED_TRACE("a refused port ends the probe at once without an error");
    auto ctx = Context::Background();
    auto start = Clock::now();
    // Differs from `Add`, which waits for its context on a refused port: the probe takes the
    // refusal as proof that nothing listens there and reports no gateway right away.
    Result<std::unique_ptr<PMPGateway>> gw = probePMP(*ctx, UDPAddr{kLoopback, closedPort()});
    ASSERT_TRUE(gw.has_value()) << gw.error().message();
    EXPECT_EQ(*gw, nullptr);
    EXPECT_LE(msBetween(start, Clock::now()), 1000);  // a silent router would take 1.75 s
  }
}
