// build/tavolin's port forwarding as a user meets it: the binary runs in a
// network namespace whose only link leads to a fake home router in a second
// namespace, both made by the test. The router answers PCP or NAT-PMP on
// port 5351 and records every request; the page's bridge (reached from
// inside the first namespace) shows the forwarding state. Nothing leaves the
// two namespaces: the binary's namespace has no route except via the fake.

#include <gtest/gtest.h>
#include <sched.h>
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <regex>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

/// Two namespaces joined by a veth pair: "host" (10.178.N.2, default route
/// via the router) and "router" (10.178.N.1). Both ends live inside the
/// namespaces, so nothing is added to the machine's own; deleting the
/// namespaces removes the pair.
class Network {
 public:
  Network() {
    std::string id = std::to_string(getpid());
    std::string net = "10.178." + std::to_string(getpid() % 250 + 1);
    host_ = "tvfwh" + id;
    router_ = "tvfwr" + id;
    hostIP_ = net + ".2";
    routerIP_ = net + ".1";
  }
  ~Network() {
    if (made_) {
      sh("ip netns del " + host_);
      sh("ip netns del " + router_);
    }
  }

  /// Empty on success, else the step that failed.
  std::string make() {
    made_ = true;
    const std::string steps[] = {
        "ip netns add " + host_,
        "ip netns add " + router_,
        "ip -n " + host_ + " link add lan0 type veth peer name rtr0 netns " + router_,
        "ip -n " + host_ + " addr add " + hostIP_ + "/24 dev lan0",
        "ip -n " + router_ + " addr add " + routerIP_ + "/24 dev rtr0",
        "ip -n " + host_ + " link set lo up",
        "ip -n " + host_ + " link set lan0 up",
        "ip -n " + router_ + " link set rtr0 up",
        "ip -n " + host_ + " route add default via " + routerIP_,
    };
    for (const std::string& s : steps) {
      if (sh(s) != 0) return s;
    }
    return {};
  }

  const std::string& host() const { return host_; }
  const std::string& router() const { return router_; }
  const std::string& hostIP() const { return hostIP_; }
  const std::string& routerIP() const { return routerIP_; }

 private:
  bool made_ = false;
  std::string host_, router_, hostIP_, routerIP_;
};

/// Moves the calling thread into a named network namespace for its
/// lifetime and back again afterwards; processes spawned meanwhile start
/// there.
class InNamespace {
 public:
  explicit InNamespace(const std::string& name) {
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNamespace() {
    if (entered_) setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

constexpr const char* kExternalIP = "203.0.113.7";

/// One request the router received.
struct Request {
  std::string proto;  // "PCP" or "NAT-PMP"
  int op = 0;         // 0 announce / address, 1 PCP MAP, 2 NAT-PMP map TCP
  int intPort = 0;
  int extPort = 0;    // the suggested external port
  uint32_t lifetime = 0;
  std::string nonce;  // PCP MAP only
  std::chrono::steady_clock::time_point at;
};

/// A home router that speaks one of PCP or NAT-PMP on 5351 in its
/// namespace, served by a thread of its own that has moved there.
class FakeRouter {
 public:
  struct Config {
    std::string proto = "PCP";  // the protocol it speaks; the other is refused
    int result = 0;             // the result code of every mapping request
    uint32_t lease = 4;         // the most lifetime it grants
    int assignPort = 0;         // the external port it grants; 0: the suggested one
  };

  FakeRouter(const Network& net, Config cfg) : cfg_(std::move(cfg)) {
    std::promise<bool> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, &net, &ready] {
      InNamespace in(net.router());
      fd_ = in.entered() ? socket(AF_INET, SOCK_DGRAM, 0) : -1;
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(5351);
      inet_pton(AF_INET, net.routerIP().c_str(), &sa.sin_addr);
      bool ok = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      ready.set_value(ok);
      if (ok) serve();
    });
    ok_ = up.get();
  }
  ~FakeRouter() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }

  bool ok() const { return ok_; }

  std::vector<Request> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  /// The mapping requests (PCP MAP or NAT-PMP map TCP) so far.
  std::vector<Request> mappings() {
    std::vector<Request> out;
    for (const Request& r : requests()) {
      if (r.op != 0) out.push_back(r);
    }
    return out;
  }

  /// Waits up to `timeout` for at least `n` mapping requests.
  bool waitMappings(size_t n, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (mappings().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  static int u16(const uint8_t* p) { return p[0] << 8 | p[1]; }
  static uint32_t u32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  }
  static void put16(uint8_t* p, int v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
  }
  static void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<int>(v >> 16));
    put16(p + 2, static_cast<int>(v & 0xffff));
  }
  static void putExternal(uint8_t* p) { inet_pton(AF_INET, kExternalIP, p); }

  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t in[1100];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 2) continue;
      std::vector<uint8_t> out = answer(in, static_cast<size_t>(n));
      if (!out.empty()) sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  void record(Request r) {
    r.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
  }

  uint32_t granted(uint32_t asked) const { return cfg_.result != 0 ? 0 : std::min(asked, cfg_.lease); }

  std::vector<uint8_t> answer(const uint8_t* in, size_t n) {
    const bool pcp = cfg_.proto == "PCP";
    if (in[0] == 2 && n >= 24) {
      int op = in[1] & 0x7f;
      if (!pcp) return {0, static_cast<uint8_t>(128 + op), 0, 1, 0, 0, 0, 0};  // unsupported version
      if (op == 0) {
        record({"PCP", 0, 0, 0, u32(in + 4), {}, {}});
        std::vector<uint8_t> out(24, 0);
        out[0] = 2;
        out[1] = 128;
        return out;
      }
      if (op != 1 || n < 60) return {};
      Request r{"PCP", 1, u16(in + 40), u16(in + 42), u32(in + 4), std::string(in + 24, in + 36), {}};
      record(r);
      std::vector<uint8_t> out(in, in + 60);
      out[1] = 129;
      out[3] = static_cast<uint8_t>(cfg_.result);
      put32(out.data() + 4, granted(r.lifetime));
      put32(out.data() + 8, 1);
      std::fill(out.begin() + 12, out.begin() + 24, 0);
      if (cfg_.assignPort != 0 && r.lifetime != 0) put16(out.data() + 42, cfg_.assignPort);
      if (cfg_.result == 0) putExternal(out.data() + 56);
      return out;
    }
    if (in[0] != 0) return {};
    if (pcp) return {2, static_cast<uint8_t>(128 + in[1]), 0, 1, 0, 0, 0, 0};  // unsupported version
    if (in[1] == 0) {
      record({"NAT-PMP", 0, 0, 0, 0, {}, {}});
      std::vector<uint8_t> out(12, 0);
      out[1] = 128;
      put32(out.data() + 4, 1);
      putExternal(out.data() + 8);
      return out;
    }
    if (in[1] != 2 || n < 12) return {};
    Request r{"NAT-PMP", 2, u16(in + 4), u16(in + 6), u32(in + 8), {}, {}};
    record(r);
    std::vector<uint8_t> out(16, 0);
    out[1] = 130;
    put16(out.data() + 2, cfg_.result);
    put32(out.data() + 4, 1);
    put16(out.data() + 8, r.intPort);
    int ext = r.extPort;
    if (cfg_.assignPort != 0 && r.lifetime != 0) ext = cfg_.assignPort;
    if (cfg_.result == 0) put16(out.data() + 10, ext);
    put32(out.data() + 12, granted(r.lifetime));
    return out;
  }

  Config cfg_;
  std::thread thread_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<Request> requests_;
};

size_t deletions(const std::vector<Request>& maps) {
  return static_cast<size_t>(std::count_if(maps.begin(), maps.end(), [](const Request& r) { return r.lifetime == 0; }));
}

class ForwardingBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (sh("ip netns list") != 0) GTEST_SKIP() << "ip netns is not available";
    std::string failed = net_.make();
    ASSERT_EQ(failed, "") << "could not set up the namespaces";
  }

  // The binary first, then the router, then the namespaces (the members'
  // order does the rest).
  void TearDown() override {
    proc_.reset();
    router_.reset();
  }

  std::string db() const { return dir_.file("data/tavolin.db"); }

  /// A database forwarding HTTP (listening on 0.0.0.0:0) to router port
  /// `port`, chosen by the program when `autoPort`.
  void prepare(int port, bool autoPort) {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    const std::pair<const char*, std::string> settings[] = {
        {"http_addr", "0.0.0.0:0"},
        {"upnp_http", "1"},
        {"upnp_http_port", std::to_string(port)},
        {"upnp_http_port_auto", autoPort ? "1" : "0"},
    };
    for (const auto& [k, v] : settings) ASSERT_TRUE((*st)->SetSetting(k, v).has_value()) << k;
    ASSERT_TRUE((*st)->Close().has_value());
  }

  void startRouter(FakeRouter::Config cfg) {
    router_ = std::make_unique<FakeRouter>(net_, std::move(cfg));
    ASSERT_TRUE(router_->ok()) << "the fake router could not bind 5351";
  }

  /// Starts build/tavolin inside the host namespace, with the bridge on
  /// that namespace's loopback; `port_` is its HTTP listener's port.
  void start() {
    std::map<std::string, std::string> env{
        {"TAVOLIN_DB", db()}, {"HOME", dir_.path()}, {"TAVOLIN_BRIDGE_ADDR", "127.0.0.1:0"}};
    {
      InNamespace in(net_.host());
      ASSERT_TRUE(in.entered()) << "cannot enter " << net_.host();
      proc_ = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env),
                                        dir_.file("stderr.txt"),
                                        std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    }
    auto line = proc_->waitLine("http: listening on 0.0.0.0:");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
    auto page = proc_->waitLine("page: ", 5s);
    std::smatch m;
    ASSERT_TRUE(page && std::regex_search(*page, m, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)"))) << *page;
    page_ = m[0];
  }

  /// GetInfo's "upnp", asked over the bridge from inside the host namespace.
  json::value upnp() {
    std::string out = run("ip netns exec " + net_.host() +
                          " curl -s -S --max-time 5 -X POST --data '{\"op\":\"GetInfo\",\"args\":[]}' '" + page_ +
                          "api/call'");
    boost::system::error_code ec;
    json::value v = json::parse(out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("result")) return json::value(out);
    return v.at("result").at("upnp");
  }

  /// Polls GetInfo until "upnp"'s state is `state` (up to `timeout`); the
  /// last status seen.
  json::value waitState(const std::string& state, std::chrono::milliseconds timeout = 8s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    json::value u;
    for (;;) {
      u = upnp();
      if (u.is_object() && u.at("state") == state.c_str()) return u;
      if (std::chrono::steady_clock::now() > end) return u;
      std::this_thread::sleep_for(100ms);
    }
  }

  static const json::object& firstForward(const json::value& u) {
    static const json::object none;
    if (!u.is_object() || !u.at("forwards").is_array() || u.at("forwards").as_array().empty()) return none;
    return u.at("forwards").as_array()[0].as_object();
  }

  void stopBinary() {
    proc_->signal(SIGTERM);
    EXPECT_EQ(proc_->wait(), 0) << "stderr: " << readFile(dir_.file("stderr.txt"));
  }

  Network net_;
  TempDir dir_;
  std::unique_ptr<FakeRouter> router_;
  std::unique_ptr<Process> proc_;
  int port_ = 0;
  std::string page_;
};

TEST_F(ForwardingBinary, APCPMappingIsRenewedAtHalfTheLeaseAndRemovedAtExit) {
  prepare(18080, false);
  startRouter({.proto = "PCP", .lease = 4});
  start();

  json::value u = waitState("active");
  ASSERT_TRUE(u.is_object()) << u;
  EXPECT_EQ(u.at("state"), "active") << u;
  EXPECT_EQ(u.at("gateway"), (net_.routerIP() + " (PCP)").c_str()) << u;
  EXPECT_EQ(u.at("externalIp"), kExternalIP) << u;
  EXPECT_EQ(u.at("warning"), "") << u;
  const json::object& f = firstForward(u);
  ASSERT_FALSE(f.empty()) << u;
  EXPECT_EQ(f.at("name"), "HTTP");
  EXPECT_EQ(f.at("externalPort"), 18080);
  EXPECT_EQ(f.at("internalPort"), port_);
  EXPECT_EQ(f.at("internalIp"), net_.hostIP().c_str());
  EXPECT_EQ(f.at("url"), (std::string("http://") + kExternalIP + ":18080").c_str());
  EXPECT_EQ(f.at("active"), true);
  EXPECT_EQ(f.at("error"), "");

  // The 4 s lease granted: renewed about 2 s after the first mapping.
  ASSERT_TRUE(router_->waitMappings(2, 5s));
  auto maps = router_->mappings();
  EXPECT_EQ(maps[0].lifetime, 3600u) << "the hour asked for";
  double gap = std::chrono::duration<double>(maps[1].at - maps[0].at).count();
  EXPECT_GT(gap, 1.5);
  EXPECT_LT(gap, 3.5);
  for (const Request& r : maps) {
    EXPECT_EQ(r.extPort, 18080);
    EXPECT_EQ(r.intPort, port_);
    EXPECT_GT(r.lifetime, 0u);
  }

  // SIGTERM: the mapping is deleted (same nonce, lifetime 0) before exit.
  stopBinary();
  maps = router_->mappings();
  ASSERT_EQ(deletions(maps), 1u);
  const Request& del = maps.back();
  EXPECT_EQ(del.lifetime, 0u);
  EXPECT_EQ(del.extPort, 18080);
  EXPECT_EQ(del.intPort, port_);
  EXPECT_EQ(del.nonce, maps[0].nonce);
  EXPECT_EQ(maps[1].nonce, maps[0].nonce);
  EXPECT_EQ(del.nonce.size(), 12u);
}

TEST_F(ForwardingBinary, ARefusedMappingShowsTheRoutersReasonAndIsNotDeleted) {
  struct Case {
    const char* proto;
    const char* error;
  };
  const Case cases[] = {
      {"PCP", "the router refused the mapping (PCP: not authorized (port mapping may be disabled on the router))"},
      {"NAT-PMP",
       "the router refused the mapping (NAT-PMP: not authorized (port mapping may be disabled on the router))"},
  };
  prepare(18080, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proto);
    startRouter({.proto = c.proto, .result = 2});
    start();
    json::value u = waitState("error");
    ASSERT_TRUE(u.is_object()) << u;
    EXPECT_EQ(u.at("state"), "error") << u;
    EXPECT_EQ(u.at("gateway"), (net_.routerIP() + " (" + c.proto + ")").c_str()) << u;
    const json::object& f = firstForward(u);
    ASSERT_FALSE(f.empty()) << u;
    EXPECT_EQ(f.at("active"), false);
    EXPECT_EQ(f.at("url"), "");
    EXPECT_EQ(f.at("error"), c.error);

    stopBinary();
    // Nothing was mapped, so nothing is deleted.
    auto maps = router_->mappings();
    ASSERT_FALSE(maps.empty());
    for (const Request& r : maps) EXPECT_GT(r.lifetime, 0u);
    proc_.reset();
    router_.reset();
  }
}

TEST_F(ForwardingBinary, AnAutoPortTakesTheRoutersPortAndKeepsIt) {
  prepare(18080, true);
  startRouter({.proto = "NAT-PMP", .lease = 4, .assignPort = 23456});
  start();

  json::value u = waitState("active");
  ASSERT_TRUE(u.is_object()) << u;
  EXPECT_EQ(u.at("state"), "active") << u;
  EXPECT_EQ(u.at("gateway"), (net_.routerIP() + " (NAT-PMP)").c_str()) << u;
  const json::object& f = firstForward(u);
  ASSERT_FALSE(f.empty()) << u;
  EXPECT_EQ(f.at("externalPort"), 23456);
  EXPECT_EQ(f.at("url"), (std::string("http://") + kExternalIP + ":23456").c_str());

  // The settings hold the router's port (written as the status goes out).
  auto end = std::chrono::steady_clock::now() + 3s;
  while (setting(db(), "upnp_http_port") != "23456" && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(setting(db(), "upnp_http_port"), "23456");
  EXPECT_EQ(setting(db(), "upnp_http_port_auto"), "1");

  // The renewal asks for the port in use, not the first one.
  ASSERT_TRUE(router_->waitMappings(2, 5s));
  auto maps = router_->mappings();
  EXPECT_EQ(maps[0].extPort, 18080);
  EXPECT_EQ(maps[1].extPort, 23456);

  // NAT-PMP deletes with lifetime 0 and no suggested port.
  stopBinary();
  maps = router_->mappings();
  ASSERT_EQ(deletions(maps), 1u);
  EXPECT_EQ(maps.back().lifetime, 0u);
  EXPECT_EQ(maps.back().extPort, 0);
  EXPECT_EQ(maps.back().intPort, port_);
}

TEST_F(ForwardingBinary, AFixedPortIsNotTradedForTheOneTheRouterOffers) {
  prepare(18080, false);
  startRouter({.proto = "PCP", .lease = 4, .assignPort = 23456});
  start();

  json::value u = waitState("error");
  ASSERT_TRUE(u.is_object()) << u;
  EXPECT_EQ(u.at("state"), "error") << u;
  const json::object& f = firstForward(u);
  ASSERT_FALSE(f.empty()) << u;
  EXPECT_EQ(f.at("externalPort"), 18080);
  EXPECT_EQ(f.at("active"), false);
  EXPECT_EQ(f.at("error"), "the router already forwards this external port to another device");

  // The offered port is given back at once; the typed one stays.
  auto maps = router_->mappings();
  ASSERT_GE(maps.size(), 2u);
  EXPECT_EQ(maps[0].extPort, 18080);
  EXPECT_GT(maps[0].lifetime, 0u);
  EXPECT_EQ(maps[1].extPort, 23456);
  EXPECT_EQ(maps[1].lifetime, 0u);
  EXPECT_EQ(setting(db(), "upnp_http_port"), "18080");

  // Nothing is left to delete at exit: every deletion (also those of a
  // retry) gives back the offered port.
  stopBinary();
  for (const Request& r : router_->mappings()) {
    if (r.lifetime == 0) {
      EXPECT_EQ(r.extPort, 23456);
    }
  }
}

}  // namespace
}  // namespace tavolin::e2e
