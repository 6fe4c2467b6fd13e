// UPnP IGD discovery and gateway. Traffic goes only to loopback, or over a
// veth pair into a network namespace that the fixture creates, where
// Debian's miniupnpd plays the router.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "upnp/igd.h"

namespace tavolin::upnp {
namespace {

using namespace std::chrono_literals;

// Each case feeds its responses one by one into the same list, so parsing and merging are checked
// together. For b, a, b, c, a the third and fifth add nothing and the list stays b, a, c. The
// first line is taken as the status line, so a LOCATION there does not count, while a header that
// lacks its closing line break still does.
TEST(IGDLocation, MergeKeepsFirstArrivalOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> responses;
    std::vector<std::string> want;
  };
  const std::string a = "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://10.0.0.1:5000/a.xml\r\n\r\n";
  const std::string b = "HTTP/1.1 200 OK\r\nlocation:   http://10.0.0.2/b.xml  \r\nST: y\r\n\r\n";
  const std::string c = "HTTP/1.1 200 OK\r\nLocation: http://10.0.0.3/c.xml\r\n\r\n";
  const Case cases[] = {
      {"one answer", {a}, {"http://10.0.0.1:5000/a.xml"}},
      {"name in any case, value trimmed", {b}, {"http://10.0.0.2/b.xml"}},
      {"repeats dropped, order kept", {b, a, b, c, a}, {"http://10.0.0.2/b.xml", "http://10.0.0.1:5000/a.xml", "http://10.0.0.3/c.xml"}},
      {"empty location", {"HTTP/1.1 200 OK\r\nLOCATION:\r\n\r\n"}, {}},
      {"no location", {"HTTP/1.1 200 OK\r\nST: x\r\n\r\n"}, {}},
      {"location in the status line only", {"LOCATION: http://x/\r\n\r\n"}, {}},
      {"answer cut short", {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.9/d.xml"}, {"http://10.0.0.9/d.xml"}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> urls;
    for (const std::string& r : tc.responses) addLocation(urls, r);
    EXPECT_EQ(urls, tc.want);
  }
}

// The description is trimmed first, and only if nothing remains does the code's standard name take
// its place: 402 with " " reads "Invalid Args". A vendor code such as 899 keeps the router's own
// text.
TEST(IGDFault, CarriesCodeAndDescription) {
  struct Case {
    int code;
    const char* description;
    const char* want;
  };
  const Case cases[] = {
      {718, "ConflictInMappingEntry", "ConflictInMappingEntry"},
      {606, "  Action not authorized\n", "Action not authorized"},
      {725, "", "OnlyPermanentLeasesSupported"},  // no description: the code's name
      {402, " ", "Invalid Args"},
      {899, "Vendor says no", "Vendor says no"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.code);
    Error e = soapFault(tc.code, tc.description);
    EXPECT_EQ(e.code(), tc.code);
    EXPECT_EQ(e.message(), tc.want);
  }
}

// Having nowhere to search from is an error, unlike a search that nobody answers, which succeeds
// with an empty list.
TEST(IGDSearch, NoAddressesIsAnError) {
  auto r = searchIGD(*Context::Background(), {}, kSSDPGroup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no network interface to search for a router on");
}

// The addresses come from the machine running the test, so only their form is checked, and an
// empty list passes.
TEST(IGDSearch, SearchAddrsAreUsableIPv4) {
  auto r = searchAddrs();
  ASSERT_TRUE(r) << r.error().message();
  for (const std::string& a : *r) {
    SCOPED_TRACE(a);
    in_addr ia{};
    ASSERT_EQ(inet_pton(AF_INET, a.c_str(), &ia), 1);
    EXPECT_FALSE(a.starts_with("127.")) << "loopback";
    EXPECT_FALSE(a.starts_with("169.254.")) << "link-local";
  }
}

// A UDP socket on 127.0.0.1 that takes searches and never answers.
struct SilentPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  std::string addr;
  SilentPeer() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the kernel picks a free one; getsockname then reads it back
    // for addr.
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~SilentPeer() { close(fd); }
  // Drains what has queued up, one string per datagram, and stops when recv would block. It does
  // not wait for late arrivals, so call it after the search has returned.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::array<char, 2048> buf{};
    ssize_t n;
    while ((n = recv(fd, buf.data(), buf.size(), MSG_DONTWAIT)) > 0) out.emplace_back(buf.data(), size_t(n));
    return out;
  }
};

// Five targets sent twice make the ten datagrams expected below. They wait in the peer's socket
// buffer until the search has run its full time.
TEST(IGDSearch, SendsEveryTargetTwiceAndNobodyAnsweringIsNoError) {
  SilentPeer peer;
  auto r = searchIGD(*Context::Background(), {"127.0.0.1"}, peer.addr);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());

  const char* targets[] = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2", "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1"};
  auto got = peer.received();
  ASSERT_EQ(got.size(), 10u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& m = got[i];
    EXPECT_TRUE(m.starts_with("M-SEARCH * HTTP/1.1\r\n")) << m;
    // HOST names the multicast group even though the datagram went to the peer's loopback address.
    EXPECT_NE(m.find("\r\nHOST: 239.255.255.250:1900\r\n"), std::string::npos) << m;
    EXPECT_NE(m.find("\r\nMAN: \"ssdp:discover\"\r\n"), std::string::npos) << m;
    // Both copies of a target are sent back to back, so i / 2 picks it: datagrams 0 and 1 carry
    // the first target, 8 and 9 the fifth.
    EXPECT_NE(m.find(std::string("\r\nST: ") + targets[i / 2] + "\r\n"), std::string::npos) << m;
    EXPECT_TRUE(m.find("\r\nMX: 2\r\n") != std::string::npos || m.find("\r\nMX: 3\r\n") != std::string::npos) << m;
    EXPECT_TRUE(m.ends_with("\r\n\r\n"));
  }
}

TEST(IGDSearch, CancelEndsTheSearchPromptly) {
  SilentPeer peer;
  auto ctx = Context::Background()->WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  auto r = searchIGD(*ctx, {"127.0.0.1"}, peer.addr);
  auto took = Clock::now() - start;
  // Join before any ASSERT: a failed one returns from the test, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(took, 1500ms);  // the search alone lasts 3 s
}

// --- a real router: miniupnpd in a namespace of our own ---

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Runs one router per test. The machine's own namespace holds the outer end of a veth pair, at
// outer_, where the searches start; lan0 at inner_ is the router's side. GoogleTest calls TearDown
// even after SetUp skips or fails, so the members double as a record of what there is to undo: an
// empty string or a daemon_ of -1 means nothing to clean up.
class MiniUPnPd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a network namespace";
    if (access("/usr/sbin/miniupnpd", X_OK) != 0) GTEST_SKIP() << "miniupnpd is not installed";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "ip netns is not available";

    // Names and the subnet follow the pid, so test processes that run at
    // the same time do not meet: the outer end sits in this machine's own
    // namespace, where two equal subnets would take each other's routes.
    // Processes started together have nearby pids, so the subnet takes the
    // pid's low 14 bits (10.128.0.0/10 holds them all).
    std::string id = std::to_string(getpid());
    unsigned low = static_cast<unsigned>(getpid()) & 0x3fff;
    std::string net = "10." + std::to_string(128 + (low >> 8)) + "." + std::to_string(low & 0xff);
    // Both names are stored before anything is created, so TearDown can clean up after a step that
    // fails halfway. With the pid appended they must stay within the 15 characters Linux allows
    // for an interface name.
    ns_ = "tvigd" + id;
    outerIf_ = "tvo" + id;
    outer_ = net + ".1";
    inner_ = net + ".2";
    // mkdtemp writes the final name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/tvigd.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;

    // Order matters: the namespace must exist before the peer can be placed in it, and a link
    // before it gets an address. wan1 is only the far end of wan0's pair, brought up because a
    // veth end has no carrier while its peer is down.
    const std::string steps[] = {
        "ip netns add " + ns_,
        "ip link add " + outerIf_ + " type veth peer name lan0 netns " + ns_,
        "ip addr add " + outer_ + "/24 dev " + outerIf_,
        "ip link set " + outerIf_ + " up",
        "ip -n " + ns_ + " addr add " + inner_ + "/24 dev lan0",
        "ip -n " + ns_ + " link set lan0 up",
        "ip -n " + ns_ + " link set lo up",
        "ip -n " + ns_ + " link add wan0 type veth peer name wan1",
        // miniupnpd maps only with a public address on its WAN side. This
        // one exists inside the namespace alone; nothing is sent to it.
        "ip -n " + ns_ + " addr add 11.22.33.44/24 dev wan0",
        "ip -n " + ns_ + " link set wan0 up",
        "ip -n " + ns_ + " link set wan1 up",
    };
    for (const std::string& s : steps) ASSERT_EQ(sh(s), 0) << s;
    // miniupnpd's nftables backend writes its rules into tables that must
    // exist already (its defaults: table inet filter, these chains).
    hasNft_ = sh("command -v nft") == 0;
    if (hasNft_) {
      // The temporary stream closes at the end of this statement, so the file is complete before
      // nft reads it.
      std::ofstream(dir_ + "/tables.nft") << "table inet filter {\n"
                                             "  chain miniupnpd { }\n"
                                             "  chain forward { type filter hook forward priority 0; jump miniupnpd; }\n"
                                             "  chain prerouting_miniupnpd { type nat hook prerouting priority -100; }\n"
                                             "  chain postrouting_miniupnpd { type nat hook postrouting priority 100; }\n"
                                             "}\n";
      // Loaded inside the namespace, which keeps these tables out of the machine's own firewall.
      ASSERT_EQ(sh("ip netns exec " + ns_ + " nft -f " + dir_ + "/tables.nft"), 0);
    }

    std::ofstream(dir_ + "/miniupnpd.conf") << "ext_ifname=wan0\n"
                                               "listening_ip=lan0\n"
                                               "http_port=5000\n"
                                               "enable_natpmp=no\n"
                                               "enable_upnp=yes\n"
                                               "secure_mode=no\n"
                                               "friendly_name=Tavolin Test Router\n"
                                               "uuid=66995c52-b235-4a92-8361-3b000ec50fd4\n"
                                               "allow 1024-65535 10.128.0.0/10 1024-65535\n"
                                               "deny 0-65535 0.0.0.0/0 0-65535\n";
    // "ip netns exec" replaces itself with the daemon, and -d keeps that in the foreground, so
    // daemon_ is the router's own pid and can be signalled and waited for directly.
    daemon_ = fork();
    ASSERT_GE(daemon_, 0);
    if (daemon_ == 0) {
      std::string log = dir_ + "/miniupnpd.log", conf = dir_ + "/miniupnpd.conf", pid = dir_ + "/miniupnpd.pid";
      // stdout empties the log; stderr opens it for appending so as not to empty it again.
      if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
      execlp("ip", "ip", "netns", "exec", ns_.c_str(), "miniupnpd", "-d", "-f", conf.c_str(), "-P", pid.c_str(),
             static_cast<char*>(nullptr));
      // Reached only if exec fails. _exit ends the child at once, so it neither returns into the
      // test run nor runs the parent's exit handlers.
      _exit(127);
    }
    ASSERT_TRUE(waitForHTTP()) << "miniupnpd did not come up:\n" << daemonLog();
  }

  void TearDown() override {
    // The check matters beyond tidiness: kill with -1 would signal every process this one may
    // signal.
    if (daemon_ > 0) {
      kill(daemon_, SIGTERM);
      // Waiting reaps the daemon and makes sure it is gone before its namespace and directory are
      // removed.
      waitpid(daemon_, nullptr, 0);
    }
    if (!ns_.empty()) sh("ip netns del " + ns_);  // takes both veth pairs with it
    // Usually the link has already gone with its peer and this fails harmlessly; it is there for a
    // setup that stopped partway.
    if (!outerIf_.empty()) sh("ip link del " + outerIf_);
    if (!dir_.empty()) sh("rm -rf " + dir_);
  }

  std::string daemonLog() const {
    std::ifstream in(dir_ + "/miniupnpd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Tries to connect up to 100 times, 50 ms apart, so about 5 s in all. Each try takes a new
  // socket, because a failed connect leaves the old one in an unspecified state.
  bool waitForHTTP() {
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5000);
      inet_pton(AF_INET, inner_.c_str(), &sa.sin_addr);
      bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      close(fd);
      if (up) return true;
      // WNOHANG also reaps a daemon that has exited. Its pid may then be reused, so daemon_ is
      // cleared to keep TearDown from signalling a stranger.
      if (waitpid(daemon_, nullptr, WNOHANG) == daemon_) {
        daemon_ = -1;  // it gave up; the log says why
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Sends the search straight to the router's address instead of the multicast group and accepts
  // exactly one gateway. ASSERT macros cannot be used in a function that returns a value, so
  // failure is recorded and null returned; callers must check for null before going on.
  std::shared_ptr<IGDGateway> discover() {
    auto r = searchIGD(*Context::Background(), {outer_}, inner_ + ":1900");
    EXPECT_TRUE(r) << r.error().message();
    if (!r || r->size() != 1) {
      ADD_FAILURE() << "want one gateway, got " << (r ? r->size() : 0);
      return nullptr;
    }
    return std::dynamic_pointer_cast<IGDGateway>(r->front());
  }

  std::string ns_, outerIf_, outer_, inner_, dir_;
  pid_t daemon_ = -1;
  bool hasNft_ = false;
};

TEST_F(MiniUPnPd, DiscoveryFindsTheRouterAndItsService) {
  auto gw = discover();
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->Name(), "Tavolin Test Router");
  // The gateway's local address is the one the search was sent from, not the router's.
  EXPECT_EQ(gw->LocalIP(), outer_);
  EXPECT_EQ(gw->service().serviceType, "urn:schemas-upnp-org:service:WANIPConnection:2");
  EXPECT_EQ(gw->service().descURL, "http://" + inner_ + ":5000/rootDesc.xml");
  EXPECT_TRUE(gw->service().controlURL.starts_with("http://" + inner_ + ":5000/")) << gw->service().controlURL;
}

TEST_F(MiniUPnPd, OneDeviceAnsweringManySearchesIsExaminedOnce) {
  // Two sockets on the same address, five targets each, every one sent
  // twice: twenty answers carry the same Location.
  auto r = searchIGD(*Context::Background(), {outer_, outer_}, inner_ + ":1900");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
}

TEST_F(MiniUPnPd, AddLookupExternalIPDeleteRoundTrip) {
  auto gw = discover();
  ASSERT_NE(gw, nullptr);
  auto ctx = Context::Background();

  auto ip = gw->ExternalIP(*ctx);
  ASSERT_TRUE(ip) << ip.error().message();
  EXPECT_EQ(*ip, "11.22.33.44");

  auto m = gw->Add(*ctx, 40001, 8080, outer_, "Tavolin HTTP", 3600);
  // Code 501 is excused only where nft is missing. With the tables in place it is a real failure
  // and reaches the ASSERT below.
  if (!m && m.error().code() == 501 && !hasNft_) {
    GTEST_SKIP() << "miniupnpd refuses mappings here: its nftables tables cannot be made without nft";
  }
  ASSERT_TRUE(m) << m.error().message() << " (code " << m.error().code() << ")\n" << daemonLog();
  EXPECT_EQ(m->ExternalPort, 40001);
  EXPECT_EQ(m->Lease, 3600u);
  // Add does not fill in the external address; it has to be asked for with ExternalIP, as above.
  EXPECT_EQ(m->ExternalIP, "");

  auto e = gw->Lookup(*ctx, 40001);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->client, outer_);
  EXPECT_EQ(e->internalPort, 8080);
  EXPECT_EQ(e->description, "Tavolin HTTP");
  // The router reports the time remaining, not the time granted, so up to 99 s may have passed
  // since Add.
  EXPECT_GT(e->lease, 3500u);
  EXPECT_LE(e->lease, 3600u);

  auto d = gw->Delete(*ctx, 40001);
  ASSERT_TRUE(d) << d.error().message();
  auto gone = gw->Lookup(*ctx, 40001);
  ASSERT_FALSE(gone);
  // The exact code shows that the entry is missing, rather than that the lookup failed for some
  // other reason.
  EXPECT_EQ(gone.error().code(), 714);
}

TEST_F(MiniUPnPd, FaultsCarryTheirCodeAndDescription) {
  auto gw = discover();
  ASSERT_NE(gw, nullptr);
  auto ctx = Context::Background();
  // Add and Lookup return different result types; dropping the value and keeping the error lets
  // both fit one table.
  auto voided = [](auto r) -> Result<void> {
    if (!r) return fail(r.error());
    return {};
  };
  struct Case {
    const char* name;
    Result<void> got;
    int code;
    const char* text;
  };
  const Case cases[] = {
      {"wildcard external port", voided(gw->Add(*ctx, 0, 8080, outer_, "x", 3600)), 716,
       "Wildcard not permited in ExtPort"},  // miniupnpd's own wording, not miniupnpc's name
      {"client outside the allowed range", voided(gw->Add(*ctx, 40004, 8080, "10.200.0.5", "x", 3600)), 606,
       "Action not authorized"},
      {"lookup of an unmapped port", voided(gw->Lookup(*ctx, 40003)), 714, "NoSuchEntryInArray"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_FALSE(tc.got);
    EXPECT_EQ(tc.got.error().code(), tc.code);
    EXPECT_EQ(tc.got.error().message(), tc.text);
  }
}

TEST_F(MiniUPnPd, AMappedPortAskedForAnotherClientConflicts) {
  auto gw = discover();
  ASSERT_NE(gw, nullptr);
  auto ctx = Context::Background();
  auto first = gw->Add(*ctx, 40002, 8080, outer_, "Tavolin HTTP", 3600);
  if (!first && first.error().code() == 501 && !hasNft_) {
    GTEST_SKIP() << "miniupnpd refuses mappings here: its nftables tables cannot be made without nft";
  }
  ASSERT_TRUE(first) << first.error().message();
  std::string other = inner_.substr(0, inner_.rfind('.')) + ".3";
  auto second = gw->Add(*ctx, 40002, 8080, other, "x", 3600);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), 718);
  EXPECT_EQ(second.error().message(), "ConflictInMappingEntry");
}

// Unlike the silent peer, this router can answer before the cancel comes. The search must still
// end in an error and not return the gateways found so far.
TEST_F(MiniUPnPd, CancelDuringDiscoveryReturnsPromptly) {
  auto ctx = Context::Background()->WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx->Cancel();
  });
  auto start = Clock::now();
  auto r = searchIGD(*ctx, {outer_}, inner_ + ":1900");
  auto took = Clock::now() - start;
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(took, 1500ms);  // the search alone lasts 3 s
}

}  // namespace
}  // namespace tavolin::upnp
