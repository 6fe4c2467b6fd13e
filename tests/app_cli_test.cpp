// The pieces of a headless run set up from the command line: the options,
// the routes file (its errors with their place), the replacement of the
// stored routes, and the watch on the file.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "common/file.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::app {
namespace {

using namespace std::chrono_literals;

Result<CommandLine> parse(std::vector<const char*> args) { return ParseCommandLine(args); }

TEST(CommandLineTest, ReadsEveryOption) {
  auto cl = parse({"--headless", "--routes", "ci/routes.json", "--http=127.0.0.1:0", "--https", "", "--ephemeral"});
  ASSERT_TRUE(cl.has_value()) << cl.error().message();
  EXPECT_TRUE(cl->headless);
  EXPECT_EQ(cl->routesFile, "ci/routes.json");
  EXPECT_EQ(cl->httpAddr, "127.0.0.1:0");
  EXPECT_EQ(cl->httpsAddr, "") << "an empty address turns the listener off";
  EXPECT_TRUE(cl->ephemeral);
  EXPECT_TRUE(cl->pipeline());

  auto plain = parse({"--headless"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->pipeline()) << "a plain headless run keeps listener errors in its status";
  EXPECT_FALSE(plain->httpAddr.has_value());

  auto later = parse({"--routes=a.json", "--routes", "b.json"});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->routesFile, "b.json");
  EXPECT_TRUE(parse({"-h"})->help);
}

TEST(CommandLineTest, Refusals) {
  struct Case {
    std::vector<const char*> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"routes.json"}, "unexpected argument routes.json"},
      {{"--routes"}, "--routes needs a file"},
      {{"--routes="}, "--routes needs a file"},
      {{"--routes", "--headless"}, "--routes needs a file"},
      {{"--http"}, "--http needs an address"},
      {{"--https"}, "--https needs an address"},
      {{"--headless=yes"}, "--headless takes no value"},
      {{"--ephemeral=1"}, "--ephemeral takes no value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto cl = parse(c.args);
    ASSERT_FALSE(cl.has_value());
    EXPECT_EQ(cl.error().message(), c.error);
  }
}

class RoutesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavolin-cli-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir + "/" + name;
    EXPECT_TRUE(writeFile(path, text).has_value());
    return path;
  }

  std::string dir;
};

TEST_F(RoutesFileTest, ErrorsNameTheFileAndThePlace) {
  struct Case {
    std::string text;
    std::string error;  // after "<dir>/r.json"
  };
  const Case cases[] = {
      {"{\n  \"routes\": [\n    {\"name\": \"a\",}\n  ]\n}", ":3:18: invalid JSON: syntax error"},
      {"{\"routes\": [] } x", ":1:17: invalid JSON: extra data after the JSON value"},
      {"{\"routes\": [", ":1:12: invalid JSON: incomplete JSON"},
      {" \n", ": empty file"},
      {"[]", ": not a Tavolin export: expected an object with the members \"tavolin\" and \"routes\""},
      {"{\"routes\": [{\"status\": \"200\"}]}", ": not a Tavolin export: routes[0]: route.status: expected an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = write("r.json", c.text);
    auto routes = ReadRoutesFile(path);
    ASSERT_FALSE(routes.has_value());
    EXPECT_EQ(routes.error().message(), path + c.error);
  }
  auto missing = ReadRoutesFile(dir + "/none.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir + "/none.json: no such file or directory");
}

TEST_F(RoutesFileTest, ReplaceRoutesServesTheFileAlone) {
  auto st = std::move(*store::Store::Open(":memory:"));
  auto srv = server::Server::New(*st);
  App app(*st, *srv, ":memory:");
  store::Route old;
  old.Name = "old";
  old.Path = "/old";
  old.Type = "text";
  old.Script = "old";
  old.Enabled = true;
  auto kept = st->SaveRoute(old);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(st->KVSet(store::RouteScope(kept->ID), "k", "1").has_value());
  ASSERT_TRUE(st->KVSet(store::kSharedScope, "s", "2").has_value());
  ASSERT_TRUE(srv->Reload().has_value());

  auto routes = ReadRoutesFile(write("r.json", R"({"routes": [
    {"id": 7, "name": "b", "path": "/b", "type": "text", "script": "bee", "enabled": true},
    {"id": 7, "name": "a", "path": "/a", "type": "json", "script": "{}", "status": 201, "enabled": true}]})"));
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  auto n = ReplaceRoutes(*st, *srv, std::move(*routes));
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2u);

  auto list = st->ListRoutes();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "b") << "the file's order";
  EXPECT_EQ((*list)[1].Name, "a");
  EXPECT_NE((*list)[0].ID, (*list)[1].ID) << "ids from the file are not kept";
  EXPECT_EQ(st->KVAll(store::RouteScope(kept->ID))->size(), 0u) << "the replaced route's state goes with it";
  EXPECT_EQ(st->KVAll(store::kSharedScope)->size(), 1u) << "shared state stays";

  struct Case {
    std::string url;
    int status;
  };
  for (const Case& c : {Case{"http://localhost/b", 200}, Case{"http://localhost/a", 201},
                        Case{"http://localhost/old", 404}}) {
    SCOPED_TRACE(c.url);
    auto e = app.SendRequest({"GET", c.url, "", ""});
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Status, c.status);
  }
}

// Counts the watch's calls.
struct Calls {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;

  void add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  // Waits until there are at least `want` calls or `timeout` passed.
  int waitFor(int want, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return n >= want; });
    return n;
  }
};

TEST_F(RoutesFileTest, WatchSeesWritesAndRenamesOnceSettled) {
  std::string path = write("r.json", "{}");
  Calls calls;
  // A settling time well above the writes' spacing, so that a loaded
  // machine's late wake-up does not split one save in two.
  auto watch = FileWatch::Start(path, 400ms, [&] { calls.add(); });
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  // A save in several writes is one change.
  for (int i = 0; i < 5; ++i) {
    write("r.json", "{\"routes\": []}");
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(calls.waitFor(1, 5s), 1);

  // An editor's save: a new file renamed over the old one.
  std::string tmp = write(".r.json.swp", "{}");
  std::filesystem::rename(tmp, path);
  EXPECT_EQ(calls.waitFor(2, 5s), 2);

  // Other files of the directory are not the watched one.
  write("other.json", "{}");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(calls.waitFor(3, 0ms), 2);

  watch->reset();
  write("r.json", "{}");
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(calls.waitFor(3, 0ms), 2) << "no call after the watch is gone";

  auto missing = FileWatch::Start(dir + "/no/r.json", 100ms, [] {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "watch " + dir + "/no: no such file or directory");
}

// A file bind-mounted into a container is edited through the host's path:
// the events reach the file, not the directory the watch is in. A hard
// link in another directory is the same case without a container.
TEST_F(RoutesFileTest, WatchSeesWritesThroughAnotherNameOfTheFile) {
  std::string path = write("r.json", "{}");
  std::filesystem::create_directories(dir + "/host");
  std::filesystem::create_hard_link(path, dir + "/host/r.json");
  Calls calls;
  auto watch = FileWatch::Start(path, 100ms, [&] { calls.add(); });
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  std::ofstream(dir + "/host/r.json", std::ios::trunc) << "{\"routes\": []}";
  EXPECT_EQ(calls.waitFor(1, 5s), 1);

  // A new file renamed over the watched name is followed too.
  std::string tmp = write(".r.json.new", "{}");
  std::filesystem::rename(tmp, path);
  EXPECT_EQ(calls.waitFor(2, 5s), 2);
  std::filesystem::create_hard_link(path, dir + "/host/r2.json");
  std::ofstream(dir + "/host/r2.json", std::ios::trunc) << "{\"routes\": [ ]}";
  EXPECT_EQ(calls.waitFor(3, 5s), 3);
}

}  // namespace
}  // namespace tavolin::app
