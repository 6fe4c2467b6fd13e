// The forwarding manager against fake gateways in this process: planning,
// discovery with retries, mapping rules (725, 718, another granted port),
// renewal and retry timing, stopping, and the texts it shows.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "upnp/manager.h"

namespace tavolin::upnp {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// One gateway call, as the fake saw it.
struct Call {
  // The fake writes one of these two words, and ports() and the order checks compare them as plain
  // text.
  std::string op;  // "add", "delete"
  uint16_t ext = 0;
  uint16_t internal = 0;
  std::string client;
  std::string description;
  uint32_t lease = 0;
  // Taken on entry to the call, before the answer is worked out, so the renewal test can measure
  // the gap between two passes from it.
  Clock::time_point at;
};

// A router that grants what it is asked unless `onAdd` says otherwise, and
// records every call. Its calls honour the context like a real one.
class FakeGateway final : public Gateway {
 public:
  std::string name = "Fake router (PCP)";
  std::optional<std::string> local = "192.168.1.50";
  // Replaced by tests that need a failure or an IPv6 address. It runs on the manager's thread, so
  // it has to be set before Apply.
  std::function<Result<std::string>()> onExternalIP = [] { return std::string("203.0.113.7"); };
  // Given the call (and how many adds came before it); unset grants it.
  std::function<Result<Mapping>(const Call&, int)> onAdd;

  // The call is recorded under the lock, but the answer is worked out after the lock is gone. A
  // hook may therefore call calls() or ports() without blocking on the same mutex. The index n
  // starts at 0, so the first add hands 0 to onAdd.
  Result<Mapping> Add(const Context& ctx, uint16_t ext, uint16_t internal, const std::string& client,
                      const std::string& description, uint32_t lease) override {
    Call c{"add", ext, internal, client, description, lease, Clock::now()};
    int n = 0;
    {
      std::lock_guard lock(mu_);
      n = adds_++;
      calls_.push_back(c);
    }
    // Checked after recording, so an add made with a cancelled context still shows up in the list
    // even though nothing is granted.
    if (ctx.Done()) return fail(ctx.Err());
    if (onAdd) return onAdd(c, n);
    return Mapping{ext, lease, ""};
  }
  // Succeeds whatever the context says. The fields that a removal does not have are stored as zero
  // or empty, so only op, ext and at carry meaning in such a record.
  Result<void> Delete(const Context&, uint16_t ext) override {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{"delete", ext, 0, "", "", 0, Clock::now()});
    return {};
  }
  Result<std::string> ExternalIP(const Context&) override { return onExternalIP(); }
  std::optional<std::string> LocalIP() override { return local; }
  std::string Name() override { return name; }

  // Returns a copy, because the manager's thread may append while the test walks the list.
  std::vector<Call> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Keeps the order in which the calls came. The lock is taken inside calls(), so this method must
  // not hold mu_ itself: the mutex is not recursive.
  std::vector<uint16_t> ports(const std::string& op) {
    std::vector<uint16_t> out;
    for (const Call& c : calls()) {
      if (c.op == op) out.push_back(c.ext);
    }
    return out;
  }

 private:
  // Guards calls_ and adds_, which the manager's thread writes and the test thread reads.
  std::mutex mu_;
  std::vector<Call> calls_;
  int adds_ = 0;
};

using Gateways = std::vector<std::shared_ptr<Gateway>>;

// A manager with quick retries whose published statuses are recorded.
class ManagerTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeGateway> gw = std::make_shared<FakeGateway>();
  // Declared before the mutex and the lists its callbacks use, so it is destroyed after them.
  // TearDown has to stop it while they still exist.
  Manager m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Status> seen;
  // Guarded by mu, like seen. Tests read it directly once no retry is due any more.
  std::vector<int> retries;  // the attempt numbers RetryDelay was asked for
  std::atomic<int> discoveries{0};

  void SetUp() override {
    // The default discovery succeeds at once with the single fake. The counter lets a test show
    // that no discovery took place.
    m.Discover = [this](const Context&) -> Result<Gateways> {
      ++discoveries;
      return Gateways{gw};
    };
    // A real wait of 10 ms keeps failing passes apart yet short. The recorded numbers show how the
    // manager counts its failures.
    m.RetryDelay = [this](int n) {
      std::lock_guard lock(mu);
      retries.push_back(n);
      return Clock::duration(10ms);
    };
    // Runs on whichever thread publishes. The status is copied under the lock and the waiters are
    // woken after it is released, so they do not wake up only to block on mu.
    m.OnChange = [this](const Status& s) {
      {
        std::lock_guard lock(mu);
        seen.push_back(s);
      }
      cv.notify_all();
    };
  }
  // Ends the worker before the fixture's members go away, since the callbacks installed in SetUp
  // reach them through this.
  void TearDown() override { m.Stop(); }

  // The first published status (from index `from` on) that `pred` accepts.
  Status waitFor(const std::function<bool(const Status&)>& pred, size_t from = 0,
                 Clock::duration limit = 5s) {
    // The predicate runs with mu held, so it must not call published(), which locks the same
    // mutex. Reading the gateway is fine, as that has its own. The scan restarts at `from` on each
    // wakeup, so a status published before the wait began is found too.
    std::unique_lock lock(mu);
    std::optional<Status> hit;
    cv.wait_for(lock, limit, [&] {
      for (size_t i = from; i < seen.size(); ++i) {
        if (pred(seen[i])) {
          hit = seen[i];
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(hit.has_value()) << "no such status was published";
    // On a timeout the expectation above has already failed the test, and the default status lets
    // the caller carry on without reading an empty optional.
    return hit.value_or(Status{});
  }
  // Pass the current size of the published list as `from` to skip statuses of an earlier Apply
  // that had the same state.
  Status waitState(const std::string& state, size_t from = 0) {
    return waitFor([&](const Status& s) { return s.State == state; }, from);
  }
  Status afterFirstPass() {
    // Only a pass names the gateway.
    return waitFor([](const Status& s) { return !s.Gateway.empty(); });
  }
  std::vector<Status> published() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// The scheme follows from the name: "HTTPS" gives https and any other name gives http.
Forward fwd(std::string name, std::string listen, int64_t ext, bool autoPort = false) {
  return Forward{name, name == "HTTPS" ? "https" : "http", std::move(listen), ext, autoPort};
}

// Eight of the thirteen forwards are refused while planning and five are mapped, which makes the
// state "partial". A refused forward keeps its place in the list, so results are compared by
// index.
TEST_F(ManagerTest, PlanningChecksEachForwardAndSendsOnlyTheGoodOnes) {
  struct Case {
    Forward f;
    std::string error;       // "" when it is mapped
    std::string internalIP;  // where it is mapped to
    int64_t internalPort;
  };
  const std::vector<Case> cases = {
      {fwd("HTTPS", "", 8443), "HTTPS listener is not running", "", 0},
      {fwd("HTTP", "nonsense", 8080), "cannot read listener address nonsense", "", 0},
      {fwd("HTTP", "0.0.0.0:http", 8080), "cannot read listener address 0.0.0.0:http", "", 0},
      {fwd("HTTP", "::1:8080", 8080), "cannot read listener address ::1:8080", "", 0},
      {fwd("HTTP", "0.0.0.0:8080", 0), "external port must be 1-65535", "", 0},
      {fwd("HTTP", "0.0.0.0:8080", 70000, true), "external port must be 1-65535", "", 0},
      {fwd("HTTP", "127.0.0.1:8787", 8080),
       "HTTP listens on 127.0.0.1:8787, which the router cannot reach; listen on 0.0.0.0:8787 instead", "", 8787},
      {fwd("HTTPS", "[::1]:8443", 8080),
       "HTTPS listens on [::1]:8443, which the router cannot reach; listen on 0.0.0.0:8443 instead", "", 8443},
      {fwd("HTTP", "0.0.0.0:8443", 30001), "", "192.168.1.50", 8443},
      {fwd("HTTP", "[::]:8444", 30002), "", "192.168.1.50", 8444},
      {fwd("HTTP", ":8445", 30003), "", "192.168.1.50", 8445},
      {fwd("HTTP", "workbench.local:8446", 30004), "", "192.168.1.50", 8446},
      {fwd("HTTPS", "192.168.1.20:8447", 30005), "", "192.168.1.20", 8447},
  };
  std::vector<Forward> list;
  for (const Case& c : cases) list.push_back(c.f);
  m.Apply(list);

  // Planning errors are already in this first status, before any router has been found, and the
  // loop below checks them there as well as after the pass.
  Status first = waitState("discovering");
  ASSERT_EQ(first.Forwards->size(), cases.size());
  Status done = afterFirstPass();
  EXPECT_EQ(done.State, "partial");
  ASSERT_EQ(done.Forwards->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.f.ListenAddr + " -> " + std::to_string(c.f.ExternalPort));
    const ForwardStatus& fs = (*done.Forwards)[i];
    EXPECT_EQ((*first.Forwards)[i].Error, c.error);
    EXPECT_EQ(fs.Name, c.f.Name);
    EXPECT_EQ(fs.Scheme, c.f.Scheme);
    EXPECT_EQ(fs.ExternalPort, c.f.ExternalPort);
    EXPECT_EQ(fs.Error, c.error);
    EXPECT_EQ(fs.Active, c.error.empty());
    EXPECT_EQ(fs.InternalIP, c.internalIP);
    EXPECT_EQ(fs.InternalPort, c.internalPort);
    if (c.error.empty()) {
      EXPECT_EQ(fs.URL, c.f.Scheme + "://203.0.113.7:" + std::to_string(c.f.ExternalPort));
    }
  }
  // Adds arrive in list order, so index 0 is the forward on 30001 and index 4 is the HTTPS one on
  // 30005.
  std::vector<Call> adds = gw->calls();
  ASSERT_EQ(adds.size(), 5u) << "only the good forwards reach the router";
  EXPECT_EQ(adds[0].ext, 30001);
  EXPECT_EQ(adds[0].internal, 8443);
  EXPECT_EQ(adds[0].description, "Tavolin HTTP");
  EXPECT_EQ(adds[4].description, "Tavolin HTTPS");
  // The default lease in seconds, as this test leaves m.Lease alone.
  EXPECT_EQ(adds[4].lease, 3600u);
  EXPECT_EQ(done.Gateway, "Fake router (PCP)");
  EXPECT_EQ(done.ExternalIP, "203.0.113.7");
  EXPECT_EQ(done.Warning, "");
}

// The router is still discovered, since afterFirstPass waits for its name, but with no forward
// left to map the pass ends in "error" without an add or a delete.
TEST_F(ManagerTest, OnlyALoopbackForwardEndsInError) {
  m.Apply({fwd("HTTP", "127.0.0.1:8787", 8080)});
  EXPECT_EQ(afterFirstPass().State, "error");
  EXPECT_TRUE(gw->calls().empty());
}

TEST_F(ManagerTest, DiscoveryRetriesShowFailuresFromTheSecondOnAndUseTheFirstGateway) {
  auto second = std::make_shared<FakeGateway>();
  second->name = "Second router";
  m.Discover = [&, this](const Context& ctx) -> Result<Gateways> {
    // Takes the old value, so the four discoveries see 0, 1, 2 and 3: two failures, one empty
    // result and then two gateways.
    int n = discoveries++;
    // Discovery gets its own limit below the worker's.
    EXPECT_LE(ctx.Deadline(), Clock::now() + 10s);
    if (n == 0) return fail("first failure");
    if (n == 1) return fail("second failure");
    if (n == 2) return Gateways{};
    return Gateways{gw, second};
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  Status done = afterFirstPass();
  EXPECT_EQ(done.State, "active");
  EXPECT_EQ(done.Gateway, "Fake router (PCP)");
  EXPECT_EQ(done.Error, "");

  std::vector<std::string> states;
  std::vector<std::string> errors;
  // Three discoveries fail but two errors appear. The first failure publishes nothing and leaves
  // "discovering" standing, which gives discovering, error, error, active.
  ASSERT_EQ(published().size(), 4u);
  for (const Status& s : published()) {
    states.push_back(s.State);
    errors.push_back(s.Error);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"discovering", "error", "error", "active"}));
  EXPECT_EQ(errors[1], "second failure");
  // Finding no gateway is not an Error from Discover, so the manager supplies its own text for an
  // empty list.
  EXPECT_EQ(errors[2],
            "no router answered PCP, NAT-PMP or UPnP on this network: check that port mapping (UPnP / NAT-PMP) is "
            "enabled on the router (some networks block it); still looking");
  EXPECT_EQ((*published()[1].Forwards).size(), 1u) << "an error status still carries the forwards";
  // The silent first failure counts too: it asks for delay 0, the second for 1 and the empty
  // result for 2.
  EXPECT_EQ(retries, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(second->calls().empty());
}

TEST_F(ManagerTest, ExternalAddressWarningsAndTheAddressAMappingReports) {
  // The router refuses to tell its address, so the one way left to learn it is the answer to an
  // add.
  gw->onExternalIP = [] { return Result<std::string>(fail(Error::withCode("Action Failed", 501))); };
  // Add 0 brings no address and add 1 brings 100.64.1.2. The two forwards of one pass thus show
  // the state before and after the address became known.
  gw->onAdd = [](const Call& c, int n) -> Result<Mapping> {
    if (n == 0) return Mapping{c.ext, 7200, ""};
    return Mapping{c.ext, 7200, "100.64.1.2"};
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000), fwd("HTTPS", "0.0.0.0:8443", 30001)});
  Status done = afterFirstPass();
  EXPECT_EQ(done.State, "active") << "a missing address only warns";
  EXPECT_EQ(done.ExternalIP, "100.64.1.2");
  // Once the mapping has supplied an address, the warning is about that address and no longer
  // about the failed query.
  EXPECT_EQ(done.Warning, externalWarning("100.64.1.2"));
  EXPECT_EQ((*done.Forwards)[0].URL, "") << "mapped before the address was known";
  EXPECT_EQ((*done.Forwards)[1].URL, "https://100.64.1.2:30001");

}

// Here the adds bring no address either, so the failure's own text ends up in the warning. The
// mapping still counts as active, but no URL can be built.
TEST_F(ManagerTest, ExternalAddressThatIsNotReportedGivesAWarning) {
  gw->onExternalIP = [] { return Result<std::string>(fail("no answer from the router")); };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  Status done = afterFirstPass();
  EXPECT_EQ(done.State, "active");
  EXPECT_EQ(done.ExternalIP, "");
  EXPECT_EQ(done.Warning, "router did not report its external address: no answer from the router");
  EXPECT_EQ((*done.Forwards)[0].URL, "");
}

// Without the brackets the colons of the address could not be told from the one before the port.
TEST_F(ManagerTest, IPv6ExternalAddressGoesInBrackets) {
  gw->onExternalIP = [] { return std::string("2001:db8::7"); };
  m.Apply({fwd("HTTPS", "0.0.0.0:8443", 30000)});
  EXPECT_EQ((*afterFirstPass().Forwards)[0].URL, "https://[2001:db8::7]:30000");
}

TEST(ExternalWarning, NotPublicAddresses) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.255", true}, {"192.168.1.1", true},
      {"100.64.1.2", true},    {"100.127.255.1", true}, {"127.0.0.1", true},      {"169.254.3.4", true},
      {"0.0.0.0", true},       {"::", true},           {"::1", true},            {"fe80::1", true},
      {"fc00::1", true},       {"fd12:3456::1", true}, {"::ffff:10.0.0.1", true}, {"203.0.113.7", false},
      {"172.32.0.1", false},   {"100.128.0.1", false}, {"8.8.8.8", false},       {"2001:db8::1", false},
      {"", false},             {"router", false},      {"10.1.2", false},        {"1.2.3.4.5", false},
  };
  for (const auto& [addr, warns] : cases) {
    SCOPED_TRACE(addr);
    if (warns) {
      EXPECT_EQ(externalWarning(addr), "the router's external address " + addr +
                                           " is not public: there is another NAT (e.g. your ISP's) in front of "
                                           "it, so the forward will not be reachable from the internet");
    } else {
      EXPECT_EQ(externalWarning(addr), "");
    }
  }
}

TEST_F(ManagerTest, PermanentLeasesOnlyAfter725AndNoRenewal) {
  gw->onAdd = [](const Call& c, int) -> Result<Mapping> {
    // Refuses any limited lease with 725, so a mapping succeeds once the manager asks again with
    // lease 0.
    if (c.lease != 0) return fail(Error::withCode("OnlyPermanentLeasesSupported", 725));
    return Mapping{c.ext, 0, ""};
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000), fwd("HTTPS", "0.0.0.0:8443", 30001)});
  EXPECT_EQ(afterFirstPass().State, "active");
  // Leaves time for an unwanted renewal to show. A wait of half a zero lease would be over at once
  // and would add further calls to the list.
  std::this_thread::sleep_for(300ms);
  std::vector<uint32_t> leases;
  for (const Call& c : gw->calls()) leases.push_back(c.lease);
  EXPECT_EQ(leases, (std::vector<uint32_t>{3600, 0, 0})) << "the second forward asks for 0 at once; no renewal";
}

TEST(ManagerPorts, TakenPortsAreReplacedOnlyWithAutoPort) {
  struct Case {
    std::string name;
    bool autoPort;
    // Counted from 0. With 2, adds 0 and 1 (ports 8080 and 40001) are refused and add 2 gets
    // 40002.
    int freeAfter;  // the add that succeeds; -1 when all are taken
    std::vector<uint16_t> tried;
    std::string error;
    int64_t port;  // reported external port
  };
  const std::string taken = "the router already forwards this external port to another device";
  // With autoPort the wanted port is followed by at most five picked ones, six adds in all. When
  // these are used up, the reported port is the last one tried, 40005, and not the 8080 that was
  // asked for.
  const std::vector<Case> cases = {
      {"auto, all taken", true, -1, {8080, 40001, 40002, 40003, 40004, 40005}, taken, 40005},
      {"auto, third free", true, 2, {8080, 40001, 40002}, "", 40002},
      {"typed port", false, -1, {8080}, taken, 8080},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = std::make_shared<FakeGateway>();
    g->onAdd = [&c](const Call& call, int n) -> Result<Mapping> {
      if (c.freeAfter < 0 || n < c.freeAfter) return fail(Error::withCode("ConflictInMappingEntry", 718));
      return Mapping{call.ext, 3600, ""};
    };
    // Declared before the manager, whose last report comes as it is destroyed.
    std::mutex seenMu;
    std::condition_variable seenCv;
    std::optional<Status> pass;
    // PickPort increments before returning, so the first pick is 40001 and the tried ports can be
    // predicted.
    int next = 40000;
    Manager mgr;
    mgr.Discover = [g](const Context&) -> Result<Gateways> { return Gateways{g}; };
    mgr.PickPort = [&next] { return ++next; };
    // An hour's wait keeps a second pass from adding calls while the first one is being checked.
    mgr.RetryDelay = [](int) { return Clock::duration(1h); };
    mgr.OnChange = [&](const Status& s) {
      if (s.State == "discovering") return;
      std::lock_guard lock(seenMu);
      // Keeps the first result, so a later report cannot replace the status under test.
      if (!pass) pass = s;
      seenCv.notify_all();
    };
    mgr.Apply({fwd("HTTP", "0.0.0.0:8080", 8080, c.autoPort)});
    // Held to the end of the iteration. As it is declared after mgr it is released before mgr is
    // destroyed, whose last report needs this mutex.
    std::unique_lock lock(seenMu);
    ASSERT_TRUE(seenCv.wait_for(lock, 5s, [&] { return pass.has_value(); }));
    const ForwardStatus& fs = (*pass->Forwards)[0];
    EXPECT_EQ(g->ports("add"), c.tried);
    EXPECT_EQ(fs.Error, c.error);
    EXPECT_EQ(fs.Active, c.error.empty());
    EXPECT_EQ(fs.ExternalPort, c.port);
  }
}

TEST(ManagerPorts, AnotherGrantedPortIsKeptWithAutoAndGivenBackWithout) {
  for (bool autoPort : {true, false}) {
    SCOPED_TRACE(autoPort ? "auto" : "typed");
    auto g = std::make_shared<FakeGateway>();
    // Grants a port 100 above the wanted one: 30000 is asked for and 30100 is given, as a router
    // may do instead of refusing.
    g->onAdd = [](const Call& c, int) -> Result<Mapping> { return Mapping{uint16_t(c.ext + 100), 3600, ""}; };
    std::mutex seenMu;
    std::condition_variable seenCv;
    std::optional<Status> pass;
    Manager mgr;
    mgr.Discover = [g](const Context&) -> Result<Gateways> { return Gateways{g}; };
    mgr.RetryDelay = [](int) { return Clock::duration(1h); };
    mgr.OnChange = [&](const Status& s) {
      std::lock_guard lock(seenMu);
      if (s.State != "discovering" && !pass) pass = s;
      seenCv.notify_all();
    };
    mgr.Apply({fwd("HTTP", "0.0.0.0:8080", 30000, autoPort)});
    {
      // The inner block frees the mutex before mgr.Stop() below. Stop publishes through OnChange,
      // which would otherwise wait for this thread.
      std::unique_lock lock(seenMu);
      ASSERT_TRUE(seenCv.wait_for(lock, 5s, [&] { return pass.has_value(); }));
    }
    const ForwardStatus& fs = (*pass->Forwards)[0];
    if (autoPort) {
      EXPECT_TRUE(fs.Active);
      EXPECT_EQ(fs.ExternalPort, 30100);
      EXPECT_EQ(fs.URL, "http://203.0.113.7:30100");
      EXPECT_TRUE(g->ports("delete").empty());
      // The removal has to name the granted port. A delete for 30000 would leave 30100 open on the
      // router.
      mgr.Stop();
      EXPECT_EQ(g->ports("delete"), std::vector<uint16_t>{30100}) << "the port in use is removed";
    } else {
      EXPECT_FALSE(fs.Active);
      EXPECT_EQ(fs.ExternalPort, 30000);
      EXPECT_EQ(fs.Error, "the router already forwards this external port to another device");
      // The unwanted mapping is already gone when the pass is published, without waiting for Stop.
      // The user sees the same text as for a taken port.
      EXPECT_EQ(g->ports("delete"), std::vector<uint16_t>{30100});
    }
  }
}

TEST_F(ManagerTest, RenewsAtHalfTheShortestGrantedLease) {
  m.Lease = 10s;
  // The router shortens the 10 s it is asked for to 3 s for the first forward and 1 s for the
  // second.
  gw->onAdd = [](const Call& c, int) -> Result<Mapping> { return Mapping{c.ext, c.ext == 30000 ? 3u : 1u, ""}; };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000), fwd("HTTPS", "0.0.0.0:8443", 30001)});
  waitState("active");
  // The first active status is accepted as soon as four adds are recorded, meaning that the second
  // pass has renewed both forwards.
  waitFor([&](const Status& s) { return s.State == "active" && gw->calls().size() >= 4; });
  std::vector<Call> calls = gw->calls();
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].lease, 10u);
  // From the last add of the first pass to the first add of the second. Half of 1 s is 500 ms, and
  // the lower bound allows 50 ms less.
  auto gap = calls[2].at - calls[1].at;
  EXPECT_GE(gap, 450ms);
  EXPECT_LT(gap, 2s) << "half of the 1 s lease, not of 3 s or 10 s";
  EXPECT_EQ(calls[2].ext, 30000) << "renewals keep the ports";
  // Waiting for a renewal does not go through RetryDelay, which is for failures.
  EXPECT_TRUE(retries.empty());
}

TEST_F(ManagerTest, FailingForwardIsRetriedWhileTheOtherStays) {
  gw->onAdd = [](const Call& c, int n) -> Result<Mapping> {
    // The HTTPS add fails in the first two passes (adds 1 and 3).
    if (c.ext == 30001 && n < 4) return fail(Error::withCode("ExternalPortOnlySupportsWildcard", 726));
    return Mapping{c.ext, 3600, ""};
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000), fwd("HTTPS", "0.0.0.0:8443", 30001)});
  waitState("active");
  std::vector<std::string> states;
  for (const Status& s : published()) {
    states.push_back(s.State);
    if (s.State != "discovering") {
      // The failing neighbour must not take the working forward down, not even between passes.
      EXPECT_TRUE((*s.Forwards)[0].Active);
    }
  }
  EXPECT_EQ(states, (std::vector<std::string>{"discovering", "partial", "partial", "active"}));
  EXPECT_EQ((*published()[1].Forwards)[1].Error,
            "the router refused the mapping (UPnP error 726 ExternalPortOnlySupportsWildcard)");
  EXPECT_EQ(retries, (std::vector<int>{0, 1})) << "consecutive failed passes count up; success ends the retries";
}

TEST_F(ManagerTest, StopDuringDiscoveryEndsWithoutOff) {
  std::atomic<bool> entered{false};
  m.Discover = [&](const Context& ctx) -> Result<Gateways> {
    // Tells the test thread that the worker is inside discovery, so Stop has something to
    // interrupt. The wait that follows ends early when the context is cancelled.
    entered = true;
    (void)ctx.Wait(30s);
    return fail(ctx.Err());
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  waitState("discovering");
  while (!entered) std::this_thread::sleep_for(1ms);
  auto t0 = Clock::now();
  m.Stop();
  EXPECT_LT(Clock::now() - t0, 5s);  // not the discovery's 30 s
  std::vector<Status> all = published();
  // No pass was completed, so there was nothing to remove and "off" is not published; the stored
  // status stays at "discovering".
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(m.Status().State, "discovering");
  // A discovery that ends because of Stop is not treated as a failure to be retried.
  EXPECT_TRUE(retries.empty());
}

TEST_F(ManagerTest, StopAfterThePassRemovesActiveMappingsAndPublishesOff) {
  gw->onAdd = [](const Call& c, int) -> Result<Mapping> {
    // Leaves one active and one failed forward, so the removals can show that the failed one is
    // left out.
    if (c.ext == 30001) return fail("refused");
    return Mapping{c.ext, 3600, ""};
  };
  m.RetryDelay = [](int) { return Clock::duration(1h); };  // a retry wait, cut short by Stop
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000), fwd("HTTPS", "0.0.0.0:8443", 30001)});
  EXPECT_EQ(afterFirstPass().State, "partial");
  auto t0 = Clock::now();
  m.Stop();
  EXPECT_LT(Clock::now() - t0, 5s);  // not the retry's hour
  EXPECT_EQ(gw->ports("delete"), std::vector<uint16_t>{30000});
  Status off = m.Status();
  // After a stop the forwards are an empty list that is present, unlike the unset one of a new
  // manager.
  EXPECT_EQ(off, (Status{"off", "", "", "", "", std::vector<ForwardStatus>{}}));
  EXPECT_EQ(published().back(), off);
}

TEST_F(ManagerTest, ApplyReplacesTheRunningWorkerAfterItsRemovals) {
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  waitState("active");
  // Marks where the second Apply's statuses begin, since the first one has also published
  // "active".
  size_t before = published().size();
  m.Apply({fwd("HTTPS", "0.0.0.0:8443", 30001)});
  Status next = waitState("active", before);
  EXPECT_EQ((*next.Forwards)[0].Name, "HTTPS");
  std::vector<std::string> order;
  for (const Call& c : gw->calls()) order.push_back(c.op + " " + std::to_string(c.ext));
  // The old mapping is removed before the new one is requested. In the reverse order, a new list
  // that reuses a port could clash with its own old mapping.
  EXPECT_EQ(order, (std::vector<std::string>{"add 30000", "delete 30000", "add 30001"}));
  std::vector<std::string> states;
  for (size_t i = before; i < published().size(); ++i) states.push_back(published()[i].State);
  // The "off" comes from the worker being replaced, followed by the two statuses of the new one.
  EXPECT_EQ(states, (std::vector<std::string>{"off", "discovering", "active"}));
}

TEST_F(ManagerTest, EmptyListPublishesOffWithoutAWorker) {
  Status preset = m.Status();
  EXPECT_EQ(preset.State, "off");
  EXPECT_FALSE(preset.Forwards.has_value());
  m.Apply({});
  // Read without waiting, which works because Apply publishes the empty result before it returns.
  ASSERT_EQ(published().size(), 1u);
  EXPECT_EQ(published()[0], (Status{"off", "", "", "", "", std::vector<ForwardStatus>{}}));
  EXPECT_EQ(discoveries, 0);
}

// A router whose Add ignores the context until it is let go (or 30 s pass).
class HangingGateway final : public Gateway {
 public:
  // Public, so that the test can wait on the same mutex and condition variable for `entered`.
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool released = false;
  std::atomic<int> deletes{0};

  Result<Mapping> Add(const Context&, uint16_t ext, uint16_t, const std::string&, const std::string&,
                      uint32_t lease) override {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    // The wait gives up the lock, which lets the test read `entered` and call release() while the
    // add hangs.
    cv.wait_for(lock, 30s, [this] { return released; });
    // Granted even if the manager has been stopped meanwhile, which leaves the old worker with a
    // mapping to remove.
    return Mapping{ext, lease, ""};
  }
  Result<void> Delete(const Context&, uint16_t) override {
    ++deletes;
    return {};
  }
  Result<std::string> ExternalIP(const Context&) override { return std::string("203.0.113.7"); }
  std::optional<std::string> LocalIP() override { return "192.168.1.50"; }
  std::string Name() override { return "Hanging router"; }

  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

TEST_F(ManagerTest, StopGivesUpAfterEightSecondsAndTheLateOffIsDropped) {
  auto hang = std::make_shared<HangingGateway>();
  m.Discover = [hang](const Context&) -> Result<Gateways> { return Gateways{hang}; };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  {
    // Stop must meet a worker that is already stuck in Add. Before that point the cancelled
    // context could end it at once and the eight seconds would not be seen.
    std::unique_lock lock(hang->mu);
    ASSERT_TRUE(hang->cv.wait_for(lock, 5s, [&] { return hang->entered; }));
  }
  auto t0 = Clock::now();
  m.Stop();
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 7900ms);
  EXPECT_LT(took, 9s);

  // The next worker reports; the old one, let go now, maps, removes its
  // mapping and would publish "off".
  m.Discover = [this](const Context&) -> Result<Gateways> { return Gateways{gw}; };
  size_t before = published().size();
  m.Apply({fwd("HTTPS", "0.0.0.0:8443", 30001)});
  waitState("active", before);
  hang->release();
  // Polls for up to about half a second and goes on as soon as the old worker has made its delete.
  for (int i = 0; i < 500 && hang->deletes == 0; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(hang->deletes, 1) << "the old worker still removes what it mapped";
  // An "off" from the old worker would come after its delete, so this gives it time to appear
  // before the status is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(m.Status().State, "active");
  EXPECT_EQ(published().back().State, "active");
}

// A report that is slow to return (the shell's writes the settings): Stop
// gives up on its worker after 8 s and does not wait for the report.
TEST(ManagerStop, DoesNotWaitForASlowReport) {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  // Shared with the callback, because the worker that Stop gives up on may still be inside the
  // report when the test's own variables are gone.
  auto gate = std::make_shared<Gate>();
  auto release = [gate] {
    std::lock_guard lock(gate->mu);
    gate->released = true;
    gate->cv.notify_all();
  };
  Manager m;
  m.Discover = [](const Context&) -> Result<Gateways> { return Gateways{std::make_shared<FakeGateway>()}; };
  m.OnChange = [gate](const Status&) {
    std::unique_lock lock(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    // Holds the publishing thread until the gate opens. The wait frees the mutex, so the test can
    // see `entered` meanwhile.
    gate->cv.wait_for(lock, 30s, [&] { return gate->released; });
  };
  m.Apply({fwd("HTTP", "0.0.0.0:8080", 30000)});
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 5s, [&] { return gate->entered; }));
  }
  // Lets the report go after 20 s, so that a Stop that waits for it ends.
  std::thread late([gate, release] {
    std::unique_lock lock(gate->mu);
    if (!gate->cv.wait_for(lock, 20s, [&] { return gate->released; })) {
      // release() locks the same mutex, which is not recursive, so it has to be freed first.
      lock.unlock();
      release();
    }
  });
  auto t0 = Clock::now();
  m.Stop();
  auto took = Clock::now() - t0;
  bool reportEnded = false;
  {
    std::lock_guard lock(gate->mu);
    // Read before this test opens the gate itself. A true value means that the helper thread had
    // to do it after 20 s, so Stop was waiting for the report.
    reportEnded = gate->released;
  }
  // Frees both the blocked report and the helper thread, so the join below does not last the full
  // 20 s.
  release();
  late.join();
  EXPECT_FALSE(reportEnded) << "Stop waited for the report";
  // Eight seconds of waiting plus slack, and still well under the 20 s after which the helper
  // would open the gate.
  EXPECT_LT(took, 15s);
  EXPECT_EQ(m.Status().State, "discovering") << "the report was stored before it was made";
}

TEST(Describe, TextsByCode) {
  // Errors without a UPnP code keep their own message. 718 and 724 get a sentence of their own,
  // while 501, 606 and 726 to 729 are worded as a refusal. Other codes, such as 714 and 725, show
  // just the number and the router's text.
  const std::vector<std::pair<Error, std::string>> cases = {
      {Error::make("pcp: the router answered NOT_AUTHORIZED"), "pcp: the router answered NOT_AUTHORIZED"},
      {Error::make("the router already forwards this external port to another device", kExternalPortTaken),
       "the router already forwards this external port to another device"},
      {Error::withCode("ConflictInMappingEntry", 718), "the router already forwards this external port to another device"},
      {Error::withCode("SamePortValuesRequired", 724), "the router requires the external port to equal the listener port"},
      {Error::withCode("Action Failed", 501), "the router refused the mapping (UPnP error 501 Action Failed)"},
      {Error::withCode("Not Authorized", 606), "the router refused the mapping (UPnP error 606 Not Authorized)"},
      {Error::withCode("RemoteHostOnlySupportsWildcard", 726),
       "the router refused the mapping (UPnP error 726 RemoteHostOnlySupportsWildcard)"},
      {Error::withCode("x", 727), "the router refused the mapping (UPnP error 727 x)"},
      {Error::withCode("x", 728), "the router refused the mapping (UPnP error 728 x)"},
      {Error::withCode("x", 729), "the router refused the mapping (UPnP error 729 x)"},
      {Error::withCode("NoSuchEntryInArray", 714), "UPnP error 714: NoSuchEntryInArray"},
      {Error::withCode("OnlyPermanentLeasesSupported", 725), "UPnP error 725: OnlyPermanentLeasesSupported"},
  };
  for (const auto& [err, text] : cases) {
    SCOPED_TRACE(err.message());
    EXPECT_EQ(describe(err), text);
  }
}

TEST(Constants, RandomPortAndRetryDelays) {
  // Repeated draws make a value outside the range likely to show; both ends, 20000 and 60999, are
  // allowed.
  for (int i = 0; i < 2000; ++i) {
    int64_t p = RandomPort();
    ASSERT_GE(p, 20000);
    ASSERT_LE(p, 60999);
  }
  EXPECT_EQ(defaultRetryDelay(0), 2s);
  EXPECT_EQ(defaultRetryDelay(1), 5s);
  // The delay stops growing here: attempt 2 and the later attempt 9 both wait 30 s.
  EXPECT_EQ(defaultRetryDelay(2), 30s);
  EXPECT_EQ(defaultRetryDelay(9), 30s);
}

TEST(StatusJSON, KeysInOrderAndTheMissingListIsNull) {
  Status preset;
  // A list that was never set is written as null, which a reader can tell from the empty list
  // published after a stop.
  EXPECT_EQ(json::serialize(ToJSON(preset)),
            R"({"state":"off","gateway":"","externalIp":"","error":"","warning":"","forwards":null})");
  // Both structs are filled by position, so a change in the order of their fields would shift
  // these values. The external port 30000 comes before the internal 8080.
  Status s{"partial", "Fake", "203.0.113.7", "", "w", std::vector<ForwardStatus>{
      {"HTTP", "http", 30000, 8080, "192.168.1.50", "http://203.0.113.7:30000", true, ""}}};
  EXPECT_EQ(json::serialize(ToJSON(s)),
            R"({"state":"partial","gateway":"Fake","externalIp":"203.0.113.7","error":"","warning":"w",)"
            R"("forwards":[{"name":"HTTP","scheme":"http","externalPort":30000,"internalPort":8080,)"
            R"("internalIp":"192.168.1.50","url":"http://203.0.113.7:30000","active":true,"error":""}]})");
}

}  // namespace
}  // namespace tavolin::upnp
