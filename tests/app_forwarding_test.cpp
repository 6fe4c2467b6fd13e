// The shell's forwarding hookup: start-up installs the manager's change
// handler, applying the listeners hands the marked ones to the manager,
// Info's "upnp" is the manager's status, auto-chosen ports are stored, and
// shutdown removes the forwards first. The router is a fake in this
// process; the listeners bind on port 0 and nothing is sent anywhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/startup.h"
#include "upnp/manager.h"

namespace tavolin::app {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Grants every mapping one port above the one asked for (as a PCP router
// may) and records the removals.
class ShiftingGateway final : public upnp::Gateway {
 public:
  // Guards both lists, since the manager's worker may call the gateway while a test reads them.
  std::mutex mu;
  std::vector<uint16_t> asked;
  std::vector<uint16_t> deleted;

  Result<upnp::Mapping> Add(const upnp::Context&, uint16_t ext, uint16_t, const std::string&, const std::string&,
                            uint32_t lease) override {
    std::lock_guard lock(mu);
    asked.push_back(ext);
    // A request for port 30000 is answered with 30001, so a test can tell the granted port from
    // the requested one.
    return upnp::Mapping{uint16_t(ext + 1), lease, "203.0.113.7"};
  }
  Result<void> Delete(const upnp::Context&, uint16_t ext) override {
    std::lock_guard lock(mu);
    // Recording the port shows whether the removal names the granted port or the one first asked
    // for.
    deleted.push_back(ext);
    return {};
  }
  Result<std::string> ExternalIP(const upnp::Context&) override { return std::string("203.0.113.7"); }
  std::optional<std::string> LocalIP() override { return "192.168.1.50"; }
  std::string Name() override { return "Fake router (PCP)"; }
};

class ForwardingHookupTest : public ::testing::Test {
 protected:
  std::string dir;
  // Members are destroyed in reverse order: the app goes before the core it was built on, and the
  // manager before the gateway, the counter and the hub that its callbacks use.
  EventHub hub;
  // Subscribing during construction, before SetUp runs start-up, means that events published by
  // start-up are seen too.
  std::shared_ptr<Subscription> sub = hub.Subscribe();
  std::shared_ptr<ShiftingGateway> gw = std::make_shared<ShiftingGateway>();
  std::atomic<int> discoveries{0};
  upnp::Manager m;
  std::unique_ptr<Core> core;
  std::unique_ptr<App> app;

  void SetUp() override {
    char tmpl[] = "/tmp/tavolin-forwarding-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("TAVOLIN_DB", (dir + "/tavolin.db").c_str(), 1);
    // Set before start-up, so that every search by this manager finds the fake gateway alone and
    // is counted.
    m.Discover = [this](const upnp::Context&) -> Result<std::vector<std::shared_ptr<upnp::Gateway>>> {
      ++discoveries;
      return std::vector<std::shared_ptr<upnp::Gateway>>{gw};
    };
    StartupHooks hooks;
    hooks.upnp = &m;
    // Each status becomes an event on the hub, which is how the tests observe what the manager
    // reports.
    hooks.onUPnP = [this](const upnp::Status& s) { hub.Publish("upnp", upnp::ToJSON(s)); };
    auto started = startup(hooks);
    ASSERT_TRUE(started.has_value()) << started.error().message();
    core = std::move(*started);
    // Never the default 8787, which something else on this machine may hold.
    ASSERT_TRUE(core->st->SetSetting("http_addr", "127.0.0.1:0").has_value());
    app = std::make_unique<App>(*core->st, *core->srv, core->dbPath);
    hookForwarding(*app, m);
  }
  void TearDown() override {
    // The core is null when start-up failed or a test has already shut it down and reset it.
    // Otherwise it is stopped before the directory with its database goes.
    if (core) shutdown(*core);
    ::unsetenv("TAVOLIN_DB");
    std::filesystem::remove_all(dir);
  }

  // The "upnp" events so far, as JSON.
  std::vector<json::object> upnpEvents() {
    std::vector<json::object> out;
    for (const Event& e : sub->Take()) {
      if (e.Name == "upnp") out.push_back(json::parse(e.JSON()).as_object());
    }
    return out;
  }
};

TEST_F(ForwardingHookupTest, ForwardingOffStartsNoWorker) {
  // Before the listeners are applied "forwards" is null; afterwards it is an empty array. The two
  // must stay distinct.
  json::object preset = app->GetInfo().UPnP.as_object();
  EXPECT_EQ(json::serialize(preset),
            R"({"state":"off","gateway":"","externalIp":"","error":"","warning":"","forwards":null})");

  applyListeners(*core->srv, m);
  json::object off = app->GetInfo().UPnP.as_object();
  EXPECT_EQ(off["state"], "off");
  EXPECT_EQ(off["forwards"], json::array()) << "applied: an empty list, no longer the preset";
  std::vector<json::object> events = upnpEvents();
  // Exactly one event: applying reports once even with forwarding off, and start-up has published
  // nothing before it.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], off);
  // There is no event to wait for when nothing should happen, so a worker started by mistake gets
  // 50 ms to show itself.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(discoveries, 0);
}

TEST_F(ForwardingHookupTest, AutoPortThatTheRouterChangedIsStoredAndReported) {
  server::Settings s = app->GetInfo().settings;
  s.HTTPAddr = "0.0.0.0:0";  // the router must reach it; bound only, never sent to
  s.UPnPHTTP = true;
  s.UPnPHTTPPort = 0;  // SaveSettings picks one
  auto applied = app->ApplySettings(s);
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  int64_t picked = applied->settings.UPnPHTTPPort;
  ASSERT_TRUE(applied->settings.UPnPHTTPPortAuto);

  json::object active;
  // Polls for about 5 seconds at most (500 rounds of 10 ms), because the mapping is made on
  // another thread after ApplySettings.
  for (int i = 0; i < 500 && active.empty(); ++i) {
    for (json::object& e : upnpEvents()) {
      if (e["state"] == "active") active = e;
    }
    if (active.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(active.empty()) << "no active report reached the hub";
  int64_t asked = 0;
  {
    // The first request is copied under the gateway's lock, as the worker may still be adding to
    // the list.
    std::lock_guard lock(gw->mu);
    ASSERT_FALSE(gw->asked.empty());
    asked = gw->asked.front();
  }
  // The forwarding worker may store the router's port before the answer to
  // Apply reads the settings back.
  EXPECT_TRUE(picked == asked || picked == asked + 1) << picked << " after asking for " << asked;
  // With 30000 asked for, both the reported port and the URL must say 30001, the port the router
  // really opened.
  const json::object& f = active["forwards"].as_array().at(0).as_object();
  EXPECT_EQ(f.at("name"), "HTTP");
  EXPECT_EQ(f.at("externalPort"), asked + 1);
  EXPECT_EQ(f.at("url").as_string(), "http://203.0.113.7:" + std::to_string(asked + 1));
  // The stored setting follows the router too, replacing the port that was picked when the
  // settings were saved.
  EXPECT_EQ(core->srv->LoadSettings().UPnPHTTPPort, asked + 1);
  EXPECT_EQ(app->GetInfo().UPnP.as_object().at("state"), "active");

  // Shut down here instead of in TearDown, so that the removal can be checked: one only, and for
  // the granted port.
  shutdown(*core);
  {
    std::lock_guard lock(gw->mu);
    EXPECT_EQ(gw->deleted, std::vector<uint16_t>{uint16_t(asked + 1)});
  }
  EXPECT_EQ(m.Status().State, "off");
  // Leaves the core null, so TearDown does not shut it down a second time.
  core.reset();
}

TEST(ForwardingHookup, ChangeHandlerStoresOnlyActiveAutoPorts) {
  auto st = std::move(*store::Store::Open(":memory:"));
  auto srv = server::Server::New(*st);
  server::Settings s = srv->LoadSettings();
  s.UPnPHTTP = true;
  s.UPnPHTTPPort = 30000;
  // Only HTTP is marked automatic, so one status with both entries tests the port that may be
  // replaced and the one that may not.
  s.UPnPHTTPPortAuto = true;
  s.UPnPHTTPS = true;
  s.UPnPHTTPSPort = 8443;  // typed by the user
  ASSERT_TRUE(srv->SaveSettings(s).has_value());
  int emitted = 0;
  auto handler = upnpChangeHandler(*srv, [&](const upnp::Status&) { ++emitted; });

  // The ports differ from the stored ones, so storing an inactive entry would be noticed: HTTP
  // would move from 30000 to 31000.
  upnp::Status inactive{"error", "", "", "", "", std::vector<upnp::ForwardStatus>{
      {"HTTP", "http", 31000, 8080, "", "", false, "refused"}, {"HTTPS", "https", 9443, 8443, "", "", false, "x"}}};
  handler(inactive);
  EXPECT_EQ(srv->LoadSettings().UPnPHTTPPort, 30000) << "inactive entries are skipped";

  // The same ports, now active: HTTP is stored as 31000, while HTTPS keeps 8443 although the
  // router reports 9443.
  upnp::Status active{"active", "", "", "", "", std::vector<upnp::ForwardStatus>{
      {"HTTP", "http", 31000, 8080, "", "", true, ""}, {"HTTPS", "https", 9443, 8443, "", "", true, ""}}};
  handler(active);
  EXPECT_EQ(srv->LoadSettings().UPnPHTTPPort, 31000);
  EXPECT_EQ(srv->LoadSettings().UPnPHTTPSPort, 8443) << "a typed port is never overwritten";
  // The callback runs once for each status, including the one from which nothing was stored.
  EXPECT_EQ(emitted, 2);
  // This status has no list of forwards at all, which the handler must accept and still pass on.
  handler(upnp::Status{});  // the preset, without a list
  EXPECT_EQ(emitted, 3);
  srv->Stop();
}

TEST(ForwardingHookup, ForwardsFromTheSettingsAndTheBoundAddresses) {
  server::Settings s;
  s.UPnPHTTP = true;
  s.UPnPHTTPPort = 30000;
  s.UPnPHTTPPortAuto = true;
  s.UPnPHTTPS = true;
  s.UPnPHTTPSPort = 8443;
  // HTTP is bound, while HTTPS has no address and carries an error, as after a failed bind.
  server::Status st{"0.0.0.0:8787", "", "", "address in use"};
  std::vector<upnp::Forward> got = forwardsFor(s, st);
  // Both marked listeners yield an entry, HTTP first; the checks below depend on that order.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "HTTP");
  EXPECT_EQ(got[0].Scheme, "http");
  EXPECT_EQ(got[0].ListenAddr, "0.0.0.0:8787");
  EXPECT_EQ(got[0].ExternalPort, 30000);
  EXPECT_TRUE(got[0].AutoPort);
  EXPECT_EQ(got[1].Name, "HTTPS");
  EXPECT_EQ(got[1].Scheme, "https");
  EXPECT_EQ(got[1].ListenAddr, "") << "a listener that failed is forwarded with no address";
  EXPECT_EQ(got[1].ExternalPort, 8443);
  EXPECT_FALSE(got[1].AutoPort);
  // The ports and the bound address stay set, so the two switches alone decide that nothing is
  // forwarded.
  s.UPnPHTTP = s.UPnPHTTPS = false;
  EXPECT_TRUE(forwardsFor(s, st).empty());
}

}  // namespace
}  // namespace tavolin::app
