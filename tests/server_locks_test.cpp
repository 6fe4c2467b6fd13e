// What the Server's locks leave free while something waits: recording a
// passed-through exchange (the store write, the table's growth) and a
// restart of the listeners (their graceful shutdown) against the requests
// and calls that come meanwhile.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "e2e/server_harness.h"
#include "server/server.h"
#include "store/store.h"
#include "test_routes.h"

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

using testing::enabledRoute;
using testing::localGet;

store::Route staticRoute(const std::string& path, std::string body) {
  return enabledRoute("Static " + path, path, "json", std::move(body));
}

// A server over a database file, and an upstream (a second server on
// loopback) answering every path; recording on.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.file("tavolin.db");
    auto st = store::Store::Open(db_);
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
    srv_ = Server::New(*st_);

    auto upStore = store::Store::Open(":memory:");
    ASSERT_TRUE(upStore.has_value());
    upStore_ = std::move(*upStore);
    ASSERT_TRUE(upStore_->SaveRoute(staticRoute("/*rest", "{\"from\":\"upstream\"}")).has_value());
    upstream_ = Server::New(*upStore_);
    ASSERT_TRUE(upstream_->Reload().has_value());
    Settings u;
    u.HTTPAddr = "127.0.0.1:0";
    server::Status us = upstream_->Apply(u);
    ASSERT_EQ(us.HTTPError, "");

    Settings s;
    s.HTTPAddr = "";
    s.UpstreamURL = "http://" + us.HTTPAddr;
    s.UpstreamRecord = true;
    srv_->Apply(s);
  }

  void TearDown() override {
    srv_->Stop();
    upstream_->Stop();
  }

  size_t routeCount() {
    auto routes = st_->ListRoutes();
    return routes ? routes->size() : 0;
  }

  e2e::TempDir dir_;
  std::string db_;
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<store::Store> upStore_;
  std::unique_ptr<Server> upstream_;
};

TEST_F(RecordTest, ARecordedRouteJoinsTheTableWithoutRebuildingTheOthers) {
  auto kept = st_->SaveRoute(staticRoute("/kept", "{\"kept\":true}"));
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(srv_->Reload().has_value());
  auto before = srv_->Dispatch(localGet("/kept"), "http");
  ASSERT_EQ(before.response.Status, 200);

  auto passed = srv_->Dispatch(localGet("/users/7"), "http");
  EXPECT_EQ(passed.entry.Source, "upstream");
  EXPECT_EQ(passed.response.Body, "{\"from\":\"upstream\"}");
  ASSERT_FALSE(passed.entry.Logs.empty());
  EXPECT_TRUE(passed.entry.Logs.back().starts_with("recorded as route ")) << passed.entry.Logs.back();

  auto again = srv_->Dispatch(localGet("/users/7"), "http");
  EXPECT_EQ(again.entry.Source, "http") << "the recorded route answers";
  EXPECT_EQ(again.response.Body, "{\"from\":\"upstream\"}");
  EXPECT_EQ(routeCount(), 2u);

  // The route that was there keeps its compiled form: its answer's header
  // map, made once per compiled route, is the same one.
  auto after = srv_->Dispatch(localGet("/kept"), "http");
  EXPECT_EQ(after.response.Body, "{\"kept\":true}");
  EXPECT_EQ(after.entry.RespHeaders.get(), before.entry.RespHeaders.get());

  // A full rebuild then lists the recorded route once, in store order.
  ASSERT_TRUE(srv_->Reload().has_value());
  EXPECT_EQ(srv_->Dispatch(localGet("/users/7"), "http").entry.Source, "http");
  EXPECT_EQ(routeCount(), 2u);
}

// Holds the database's write lock from a connection of the test's own.
class WriteLock {
 public:
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { release(); }
  void release() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

TEST_F(RecordTest, AnAlikeExchangeIsAnsweredWhileTheFirstOneIsBeingStored) {
  WriteLock lock(db_);
  auto first = std::async(std::launch::async, [&] { return srv_->Dispatch(localGet("/orders/1"), "http"); });
  // The first exchange waits in its store write (the store's one connection
  // is held) once a probe of the store does not come back at once.
  std::future<Result<std::string>> probe;
  bool storing = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !storing && std::chrono::steady_clock::now() < end;) {
    probe = std::async(std::launch::async, [&] { return st_->GetSetting("probe", ""); });
    storing = probe.wait_for(200ms) == std::future_status::timeout;
    if (!storing) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(storing) << "the first exchange never reached the store";

  auto second = std::async(std::launch::async, [&] { return srv_->Dispatch(localGet("/orders/1"), "http"); });
  // Answered before the store lets the first one go (the lock is kept for
  // at most 3 s more, well within the store's 5 s busy wait).
  bool answered = second.wait_for(3s) == std::future_status::ready;
  EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the store write ended first";
  lock.release();
  EXPECT_TRUE(answered) << "the alike exchange waited for the store write of the first";
  Server::Answer a = second.get();
  Server::Answer b = first.get();
  EXPECT_EQ(a.response.Body, "{\"from\":\"upstream\"}");
  EXPECT_TRUE(a.entry.Logs.empty() || !a.entry.Logs.back().starts_with("recorded")) << a.entry.Logs.back();
  ASSERT_FALSE(b.entry.Logs.empty());
  EXPECT_TRUE(b.entry.Logs.back().starts_with("recorded as route ")) << b.entry.Logs.back();
  EXPECT_EQ(routeCount(), 1u) << "two alike exchanges make one route";
}

TEST(ListenerStatus, AnswersWhileApplyWaitsForARequestInProgress) {
  auto opened = store::Store::Open(":memory:");
  ASSERT_TRUE(opened.has_value());
  std::unique_ptr<store::Store> st = std::move(*opened);
  auto srv = Server::New(*st);
  auto saved = st->SaveRoute(enabledRoute(
      "Slow", "/slow", "", "export default (req, ctx) => { ctx.kv.set(\"started\", true); ctx.sleep(3000); return \"late\" }"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_TRUE(srv->Reload().has_value());
  Settings s;
  s.HTTPAddr = "127.0.0.1:0";
  s.TimeoutMs = 10000;
  server::Status first = srv->Apply(s);
  ASSERT_EQ(first.HTTPError, "");

  int fd = e2e::dial(first.HTTPAddr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(e2e::sendAll(fd, "GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  bool running = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !running && std::chrono::steady_clock::now() < end;) {
    auto kv = st->KVGet(store::RouteScope(saved->ID), "started");
    running = kv && kv->has_value();
    if (!running) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(running) << "the request never reached its script";

  // A restart: the old listener waits for the request in progress (up to
  // 2 s) before it closes the connection.
  auto restart = std::async(std::launch::async, [&] { return srv->Apply(s); });
  bool stopped = false;
  for (auto end = std::chrono::steady_clock::now() + 10s; !stopped && std::chrono::steady_clock::now() < end;) {
    int probe = e2e::dial(first.HTTPAddr);
    stopped = probe < 0;
    if (probe >= 0) close(probe);
    if (!stopped) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped) << "the old listener kept accepting";

  server::Status during = srv->Status();
  EXPECT_FALSE(e2e::closedByPeer(fd, 100ms)) << "Status waited for the shutdown to close the connection";
  EXPECT_EQ(during.HTTPAddr, first.HTTPAddr) << "the last Apply's outcome until the restart ends";
  server::Status second = restart.get();
  close(fd);
  EXPECT_EQ(second.HTTPError, "");
  EXPECT_EQ(srv->Status(), second);
  srv->Stop();
}

}  // namespace
}  // namespace tavolin::server
