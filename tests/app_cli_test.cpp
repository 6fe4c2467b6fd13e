// The pieces of a headless run set up from the command line: the options,
// the routes file (its errors with their place), the replacement of the
// stored routes, and the watch on the file.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/startup.h"
#include "common/file.h"
#include "server/server.h"
#include "store/store.h"
#include "test_routes.h"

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
  EXPECT_FALSE(cl->cors);
  auto cors = parse({"--cors"});
  ASSERT_TRUE(cors.has_value());
  EXPECT_TRUE(cors->cors);
  EXPECT_FALSE(cors->pipeline());
  EXPECT_TRUE((ListenOverride{std::nullopt, std::nullopt, std::nullopt, true}).apply({}).Cors);
  EXPECT_FALSE((ListenOverride{}).apply({}).Cors);
  server::Settings on;
  on.Cors = true;
  EXPECT_TRUE((ListenOverride{}).apply(on).Cors) << "without --cors the setting stays";

  auto plain = parse({"--headless"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->pipeline()) << "a plain headless run keeps listener errors in its status";
  EXPECT_FALSE(plain->httpAddr.has_value());

  auto later = parse({"--routes=a.json", "--routes", "b.json"});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->routesFile, "b.json");
  EXPECT_TRUE(parse({"-h"})->help);

  auto control = parse({"--control-token-file", "tok", "--control-on-listener", "--journal=25", "--log", "json"});
  ASSERT_TRUE(control.has_value()) << control.error().message();
  EXPECT_EQ(control->controlTokenFile, "tok");
  EXPECT_TRUE(control->controlOnListener);
  EXPECT_EQ(control->journal, 25u);
  EXPECT_EQ(control->log, "json");
  EXPECT_FALSE(control->pipeline());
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
      {{"--cors=1"}, "--cors takes no value"},
      {{"--control-token-file"}, "--control-token-file needs a file"},
      {{"--control-token-file="}, "--control-token-file needs a file"},
      {{"--control-on-listener=1"}, "--control-on-listener takes no value"},
      {{"--journal", "0"}, "--journal needs a positive number"},
      {{"--journal", "10k"}, "--journal needs a positive number"},
      {{"--journal"}, "--journal needs a positive number"},
      {{"--log"}, "--log needs text, json or off"},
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
      {"{\"routes\": [{\"type\": \"json\", \"status\": 99999999999}]}",
       ": not a Tavolin export: routes[0]: invalid status 99999999999 (want 100-999)"},
      {"\xEF\xBB\xBF{\"routes\": [", ":1:12: invalid JSON: incomplete JSON"},
      {"\xEF\xBB\xBF \n", ": empty file"},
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

  auto marked = ReadRoutesFile(write("r.json", "\xEF\xBB\xBF{\"routes\": [{\"name\": \"a\"}]}"));
  ASSERT_TRUE(marked.has_value()) << "a byte-order mark is skipped: " << marked.error().message();
  EXPECT_EQ(marked->Routes.size(), 1u);
}

// A hand-written file: routes without "enabled" answer, and every route is
// checked as the editor checks it, each problem named by its place; the
// routes load all the same.
TEST_F(RoutesFileTest, ChecksEveryRouteAsTheEditorDoes) {
  std::string path = write("r.json", R"({"tavolin": 1, "routes": [
  {"name": "Ok", "path": "/ok", "type": "text", "script": "fine"},
  {"name": "Off", "path": "/off", "type": "text", "script": "x", "enabled": false},
  {"name": "Orders", "path": "/orders",
   "script": "export default (req) => {\n  return {"},
  {"name": "Bad json", "path": "/j", "type": "json", "script": "{\"a\": }", "Enabled": true},
  {"name": "Weird", "path": "users", "type": "html", "script": "export default () => 'x'"},
  {"path": "/locked", "type": "text", "auth": {"type": "basic"}},
  {"name": "Feed", "path": "/feed", "type": "xml", "script": "<a><b></a>", "enabled": null}
]})");
  auto file = ReadRoutesFile(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  ASSERT_EQ(file->Routes.size(), 7u);
  std::vector<bool> enabled;
  for (const store::Route& r : file->Routes) enabled.push_back(r.Enabled);
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, true, true, true, true, true}));
  EXPECT_EQ(file->Disabled, 1u);
  EXPECT_EQ(file->WithProblems, 5u);
  ASSERT_EQ(file->Problems.size(), 6u);
  EXPECT_TRUE(file->Problems[0].starts_with(path + ":5:14: route \"Orders\": script does not compile: "))
      << file->Problems[0];
  EXPECT_TRUE(file->Problems[0].ends_with(" of the script)")) << file->Problems[0];
  const std::vector<std::string> rest = {
      path + ":6:64: route \"Bad json\": body: invalid JSON: syntax error (line 1, column 7 of the body)",
      path + ":7:46: route \"Weird\": unknown response type \"html\": the route is stored as a script route",
      path + ":7:29: route \"Weird\": path \"users\" does not begin with \"/\" (the editor saves it as \"/users\")",
      path + ":8:47: route 6: Basic auth has no username or password configured: every request gets a 500",
  };
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(file->Problems[1 + i], rest[i]);
  EXPECT_TRUE(file->Problems[5].starts_with(path + ":9:62: route \"Feed\": body: invalid XML: ")) << file->Problems[5];
  EXPECT_EQ(RoutesSummary(*file, 7, "ci/routes.json"), "routes: 7 from ci/routes.json (1 disabled, 5 with problems)");

  // An export, which always writes "enabled", reads as it always did.
  auto exported = ReadRoutesFile(write("e.json", R"({"routes": [{"path": "/a", "type": "text", "enabled": false}]})"));
  ASSERT_TRUE(exported.has_value());
  EXPECT_FALSE(exported->Routes[0].Enabled);
  EXPECT_TRUE(exported->Problems.empty());
}

// Runs `cmd` through the shell; its standard output and error.
std::string shell(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The README's JSON examples that are routes files.
std::vector<std::string> readmeRouteFiles() {
  auto text = readFile(std::string(TAVOLIN_SOURCE_DIR) + "/README.md");
  std::vector<std::string> out;
  if (!text) return out;
  for (size_t at = 0; (at = text->find("```json\n", at)) != std::string::npos;) {
    at += 8;
    size_t end = text->find("\n```", at);
    if (end == std::string::npos) break;
    std::string block = text->substr(at, end - at + 1);
    if (block.find("\"routes\"") != std::string::npos) out.push_back(std::move(block));
    at = end;
  }
  return out;
}

// Every export, the README's examples and files a real validator (Python's
// jsonschema, Debian's python3-jsonschema) holds to docs/routes.schema.json;
// files the editor would refuse are refused by it too.
TEST_F(RoutesFileTest, TheSchemaAcceptsExportsAndTheREADMEsExamplesAndRefusesWhatTheEditorRefuses) {
  const std::string schema = std::string(TAVOLIN_SOURCE_DIR) + "/docs/routes.schema.json";
  std::string python;
  for (const char* candidate : {"python3", "/usr/bin/python3"}) {
    if (shell(std::string(candidate) + " -c 'import jsonschema; print(\"yes\")'") == "yes\n") {
      python = candidate;
      break;
    }
  }
  ASSERT_FALSE(python.empty()) << "no python3 with jsonschema (scripts/install-deps.sh installs python3-jsonschema)";
  std::string validator = write("validate.py", R"PY(
import json, sys
from jsonschema import Draft202012Validator
schema = json.load(open(sys.argv[1]))
Draft202012Validator.check_schema(schema)
v = Draft202012Validator(schema)
for path in sys.argv[2:]:
    errors = sorted(v.iter_errors(json.load(open(path))), key=lambda e: list(e.absolute_path))
    print("ok" if not errors else "invalid " + "/".join(str(p) for p in errors[0].absolute_path))
)PY");

  // What exports hold: every kind of route, auth, headers and a delay, and
  // the seeded Hello route as a store gives it back.
  auto st = std::move(*store::Store::Open(":memory:"));
  std::vector<store::Route> routes;
  auto add = [&](store::Route r) { routes.push_back(*st->SaveRoute(std::move(r))); };
  add(helloRoute());
  store::Route r;
  r.Name = "Items";
  r.Method = "GET, POST";
  r.Host = "*.shop.lan";
  r.Path = "/v1/items/:id";
  r.Type = "json";
  r.Status = 201;
  r.Script = "{\"id\": 1}";
  r.Enabled = true;
  r.auth = {"apikey", "", "", "", "X-API-Key", "k"};
  add(r);
  r.Type = "text";
  r.Status = 302;
  r.Script = "<a href=\"/next\">next</a>";
  r.Headers = {{"Location", "/next"}, {"Content-Type", "text/html"}, {"Set-Cookie", "a=1; Path=/"}};
  r.DelayMs = 600000;
  r.auth = {"basic", "u", "p", "", "", ""};
  r.Enabled = false;
  add(r);
  r.Type = "xml";
  r.Status = 0;
  r.Headers = {};
  r.DelayMs = 0;
  r.Script = "<a/>";
  r.auth = {"bearer", "", "", "t", "", ""};
  add(r);
  std::vector<std::string> files = {write("empty.json", encodeExport({})), write("export.json", encodeExport(routes))};
  std::vector<std::string> readme = readmeRouteFiles();
  ASSERT_FALSE(readme.empty()) << "the README shows a routes file";
  for (size_t i = 0; i < readme.size(); ++i) {
    files.push_back(write("readme" + std::to_string(i) + ".json", readme[i]));
    // And Tavolin reads each as a routes file without a problem.
    auto read = ReadRoutesFile(files.back());
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_TRUE(read->Problems.empty()) << read->Problems.front();
  }
  // What the editor refuses, and a misspelt member.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"routes": [{"type": "text", "headers": [{"name": "Connection", "value": "close"}]}]})", "routes/0/headers/0/name"},
      {R"({"routes": [{"type": "text", "headers": [{"name": "X A", "value": ""}]}]})", "routes/0/headers/0/name"},
      {R"({"routes": [{"type": "text", "headers": [{"name": "X-A", "value": "a\nb"}]}]})", "routes/0/headers/0/value"},
      {R"({"routes": [{"type": "json", "delayMs": 600001}]})", "routes/0/delayMs"},
      {R"({"routes": [{"type": "json", "status": 1000}]})", "routes/0/status"},
      {R"({"routes": [{"type": "", "headers": [{"name": "X-A", "value": "1"}]}]})", "routes/0/headers"},
      {R"({"routes": [{"type": "html"}]})", "routes/0/type"},
      {R"({"routes": [{"path": "/a", "enable": true}]})", "routes/0"},
      {R"({"routes": [{"path": "users"}]})", "routes/0/path"},
  };
  std::string want;
  for (size_t i = 0; i < files.size(); ++i) want += "ok\n";
  for (size_t i = 0; i < std::size(refused); ++i) {
    files.push_back(write("refused" + std::to_string(i) + ".json", refused[i].first));
    want += "invalid " + refused[i].second + "\n";
  }
  std::string cmd = python + " " + validator + " " + schema;
  for (const std::string& f : files) cmd += " " + f;
  EXPECT_EQ(shell(cmd), want);
}

TEST_F(RoutesFileTest, ReplaceRoutesServesTheFileAlone) {
  auto st = std::move(*store::Store::Open(":memory:"));
  auto srv = server::Server::New(*st);
  App app(*st, *srv, ":memory:");
  store::Route old = testing::enabledRoute("old", "/old", "text", "old");
  auto kept = st->SaveRoute(old);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(st->KVSet(store::RouteScope(kept->ID), "k", "1").has_value());
  ASSERT_TRUE(st->KVSet(store::kSharedScope, "s", "2").has_value());
  ASSERT_TRUE(srv->Reload().has_value());

  auto routes = ReadRoutesFile(write("r.json", R"({"routes": [
    {"id": 7, "name": "b", "path": "/b", "type": "text", "script": "bee", "enabled": true},
    {"id": 7, "name": "a", "path": "/a", "type": "json", "script": "{}", "status": 201, "enabled": true}]})"));
  ASSERT_TRUE(routes.has_value()) << routes.error().message();
  auto n = ReplaceRoutes(*st, *srv, std::move(routes->Routes));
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

// A replacement that fails part way changes nothing: not the stored
// routes, not their state, not the table.
TEST_F(RoutesFileTest, AFailedReplacementLeavesTheOldRoutes) {
  const std::string db = dir + "/tavolin.db";
  auto st = std::move(*store::Store::Open(db));
  auto srv = server::Server::New(*st);
  App app(*st, *srv, db);
  store::Route old = testing::enabledRoute("old", "/old", "text", "");
  auto kept = st->SaveRoute(old);
  ASSERT_TRUE(kept.has_value());
  ASSERT_TRUE(st->KVSet(store::RouteScope(kept->ID), "k", "1").has_value());
  ASSERT_TRUE(srv->Reload().has_value());
  // Deleting the old route's state fails.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(h, "CREATE TRIGGER refuse BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'refused'); END;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(h);

  store::Route next = old;
  next.Name = "new";
  next.Path = "/new";
  auto n = ReplaceRoutes(*st, *srv, {next});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "refused");
  auto list = st->ListRoutes();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].Name, "old");
  EXPECT_EQ(st->KVGet(store::RouteScope(kept->ID), "k").value(), "1");
  EXPECT_EQ(app.SendRequest({"GET", "http://localhost/old", "", ""})->Status, 200);
  EXPECT_EQ(app.SendRequest({"GET", "http://localhost/new", "", ""})->Status, 404);
  srv->Stop();
}

// The watch's clock, moved by hand, and its calls counted: what the watch
// asks before each sleep is recorded, so a test waits for the watch to act
// instead of for real time.
class ProbeClock final : public WatchClock {
 public:
  ProbeClock() : wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~ProbeClock() override { ::close(wake_); }

  TimePoint Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  int SleepFor(std::optional<TimePoint> due) override {
    std::lock_guard lock(mu_);
    if (beforeSleep_) std::exchange(beforeSleep_, nullptr)();
    ++sleeps_;
    latest_ = due;
    cv_.notify_all();
    return due && *due <= now_ ? 0 : -1;
  }
  int WakeFD() override { return wake_; }

  // Runs `fn` on the watch's thread when it next goes to sleep.
  void BeforeNextSleep(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    beforeSleep_ = std::move(fn);
  }

  // The watch's callback.
  void Called() {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
  }
  int Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Moves the time to each due time the watch sleeps for, until it has
  // called `want` times (for up to 10 s of real time); the calls then.
  int SettleUntil(int want) {
    std::unique_lock lock(mu_);
    auto end = std::chrono::steady_clock::now() + 10s;
    while (calls_ < want) {
      bool woke = cv_.wait_until(lock, end, [&] { return calls_ >= want || (latest_ && *latest_ > now_); });
      if (!woke || calls_ >= want) break;
      now_ = *latest_;
      uint64_t one = 1;
      EXPECT_EQ(::write(wake_, &one, sizeof one), 8);
    }
    return calls_;
  }

  // The number of sleeps so far, once the watch sleeps with nothing to
  // settle.
  size_t WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return sleeps_ > 0 && !latest_; });
    return sleeps_;
  }
  // Waits for a sleep after the first `n`; whether a change was settling
  // at it (nullopt: no sleep within 10 s).
  std::optional<bool> SettlingAfter(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return sleeps_ > n; })) return std::nullopt;
    return latest_.has_value();
  }

 private:
  int wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  TimePoint now_{};
  size_t sleeps_ = 0;
  std::optional<TimePoint> latest_;
  int calls_ = 0;
  std::function<void()> beforeSleep_;
};

TEST_F(RoutesFileTest, WatchSeesWritesAndRenamesOnceSettled) {
  std::string path = write("r.json", "{}");
  ProbeClock clock;
  auto watch = FileWatch::Start(path, 100ms, [&] { clock.Called(); }, clock);
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  // A save in several writes is one change: the time stands still until
  // all of them are written.
  for (int i = 0; i < 5; ++i) write("r.json", "{\"routes\": []}");
  EXPECT_EQ(clock.SettleUntil(1), 1);

  // An editor's save: a new file renamed over the old one.
  std::string tmp = write(".r.json.swp", "{}");
  std::filesystem::rename(tmp, path);
  EXPECT_EQ(clock.SettleUntil(2), 2);

  // Other files of the directory are not the watched one.
  size_t sleeps = clock.WaitIdle();
  write("other.json", "{}");
  EXPECT_EQ(clock.SettlingAfter(sleeps), std::optional<bool>(false)) << "the watch woke and has nothing to settle";
  EXPECT_EQ(clock.Calls(), 2);

  watch->reset();
  write("r.json", "{}");
  EXPECT_EQ(clock.Calls(), 2) << "no call after the watch is gone";

  auto missing = FileWatch::Start(dir + "/no/r.json", 100ms, [] {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "watch " + dir + "/no: no such file or directory");
}

// poll refuses more descriptors than the process may open: the watch's
// thread ends, saying so.
TEST_F(RoutesFileTest, WatchThatCannotPollSaysSo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes open files of their own (reports, symbols):
  // with two descriptors allowed, the process ends in the runtime.
  GTEST_SKIP() << "a descriptor limit of 2 leaves a sanitizer's runtime none";
#endif
  std::string path = write("r.json", "{}");
  std::string tmp = write(".r.json.swp", "{\"routes\": []}");
  ProbeClock clock;
  auto watch = FileWatch::Start(path, 100ms, [&] { clock.Called(); }, clock);
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  size_t sleeps = clock.WaitIdle();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  ::testing::internal::CaptureStderr();
  // Lowered on the watch's thread between its sleep and its poll, below
  // the three descriptors it polls.
  clock.BeforeNextSleep([saved] {
    rlimit two = saved;
    two.rlim_cur = 2;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &two), 0);
  });
  std::filesystem::rename(tmp, path);  // wakes the watch; needs no descriptor
  bool slept = clock.SettlingAfter(sleeps).has_value();
  watch->reset();  // joins the thread, whose poll fails whether or not it is told to stop
  EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(slept) << "the watch woke for the rename";
  EXPECT_EQ(err, "watch " + path + ": poll: invalid argument (its changes are no longer seen)\n");
}

// A file bind-mounted into a container is edited through the host's path:
// the events reach the file, not the directory the watch is in. A hard
// link in another directory is the same case without a container.
TEST_F(RoutesFileTest, WatchSeesWritesThroughAnotherNameOfTheFile) {
  std::string path = write("r.json", "{}");
  std::filesystem::create_directories(dir + "/host");
  std::filesystem::create_hard_link(path, dir + "/host/r.json");
  ProbeClock clock;
  auto watch = FileWatch::Start(path, 100ms, [&] { clock.Called(); }, clock);
  ASSERT_TRUE(watch.has_value()) << watch.error().message();

  std::ofstream(dir + "/host/r.json", std::ios::trunc) << "{\"routes\": []}";
  EXPECT_EQ(clock.SettleUntil(1), 1);

  // A new file renamed over the watched name is followed too.
  std::string tmp = write(".r.json.new", "{}");
  std::filesystem::rename(tmp, path);
  EXPECT_EQ(clock.SettleUntil(2), 2);
  std::filesystem::create_hard_link(path, dir + "/host/r2.json");
  std::ofstream(dir + "/host/r2.json", std::ios::trunc) << "{\"routes\": [ ]}";
  EXPECT_EQ(clock.SettleUntil(3), 3);
}

}  // namespace
}  // namespace tavolin::app
