// The App's operations through the registry, as the page calls them:
// route editing with its problems, key/value state, the log, replay and the
// composer, settings, export and import, bad calls, and the event hub.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "common/text.h"
#include "server/server.h"
#include "store/store.h"
#include "test_authority.h"

namespace tavolin::app {
namespace {

namespace json = boost::json;

// Dialogs that answer with prepared paths and remember what they were asked.
class FakeDialogs final : public Dialogs {
 public:
  // Doubles as the cancel switch: while it is empty the dialog answers "", which the operations
  // take as a cancelled dialog and still count as success.
  std::string savePath;
  std::string openPath;
  // Holds one text per dialog in the order they were opened, such as "save:Export
  // routes:tavolin-routes.json". Tests compare the whole vector, so a dialog too many fails them
  // as surely as a wrong title.
  std::vector<std::string> asked;

  // The question is recorded before the answer is given, so a cancelled dialog shows up in asked
  // too.
  Result<std::string> SaveFile(const SaveDialog& d) override {
    asked.push_back("save:" + d.Title + ":" + d.ProposedName);
    return savePath;
  }
  // Records only the first filter's name and pattern. Further filters of a dialog have to be
  // checked on the dialog constant itself, as the HAR import test does.
  Result<std::string> OpenFile(const OpenDialog& d) override {
    asked.push_back("open:" + d.Title + ":" + d.FilterName + ":" + d.FilterPattern);
    return openPath;
  }
};

// Gives each test its own store, server, App and registry, and calls operations by name with JSON
// arguments, the way the page does. Tests that need facts an operation does not show reach past
// the registry to st, srv or app directly. Derived fixtures swap the store or server under the
// same App and registry.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An in-memory database, so no routes or settings carry over from one test to the next.
    st = std::move(*store::Store::Open(":memory:"));
    srv = server::Server::New(*st);
    // The path is only a value handed to the App here; the store it works on is the in-memory one
    // opened above.
    app = std::make_unique<App>(*st, *srv, "/data/tavolin.db");
    RegisterOperations(reg, *app);
    // mkdtemp writes the chosen name over the X's in place, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavolin-app-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override {
    // The server stops before the directory goes, because AppFileTest keeps its database file in
    // there.
    srv->Stop();
    std::filesystem::remove_all(dir);
  }

  // The single way into the registry for this fixture. A fresh context is built for each call, and
  // it points at the fixture's dialogs, so changing savePath or openPath between two calls is
  // enough to steer the next one.
  Result<json::value> call(const std::string& op, json::array args = {}) {
    CallContext ctx{&dialogs};
    return reg.Call(op, args, ctx);
  }
  // For calls that must succeed. A failure is reported with the operation's name and message but
  // does not end the test; the caller then gets a null value, and reading a member of it with at()
  // throws, which ends the test there.
  json::value ok(const std::string& op, json::array args = {}) {
    auto r = call(op, std::move(args));
    EXPECT_TRUE(r.has_value()) << op << ": " << (r ? "" : r.error().message());
    return r ? *r : json::value();
  }
  // For calls that must fail; returns the message to compare. If the call succeeds after all, the
  // result is printed and "" comes back, so a comparison with the expected text fails as well.
  std::string err(const std::string& op, json::array args = {}) {
    auto r = call(op, std::move(args));
    EXPECT_FALSE(r.has_value()) << op << " succeeded: " << (r ? json::serialize(*r) : "");
    return r ? "" : r.error().message();
  }
  size_t routeCount() { return ok("ListRoutes").as_array().size(); }

  // A route as the page would send it. It has no "id", so SaveRoute stores a new one. An empty
  // type means a script route; for the other types "script" holds the response body. Status 0
  // leaves the choice to the App, which stores 200 for a static route.
  static json::object route(std::string type, std::string script, int64_t status = 0, std::string path = "/x") {
    return json::object{{"name", "r"}, {"path", path},     {"script", script},
                        {"type", type}, {"status", status}, {"enabled", true}};
  }

  // Members are destroyed from the bottom up, so the App goes before the server and the server
  // before the store that each was built on. Keep this order when adding members.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<App> app;
  // The operations are registered once, against *app. A fixture that needs another store or server
  // must therefore detach and attach the same App; a new App would leave these operations bound to
  // the old one.
  Registry reg;
  FakeDialogs dialogs;
  std::string dir;
};

// Reads in binary mode so that exports can be compared byte for byte. A file that cannot be opened
// gives "", so tests compare the content with something that is not empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// This App is built from a path alone, with neither store nor server attached. GetInfo must still
// answer, with default settings and an idle status, while operations on routes return an error.
TEST(AppInfo, BeforeStartUpAnswersDefaults) {
  App app("/somewhere/tavolin.db");
  Registry reg;
  RegisterOperations(reg, app);
  // This context carries no dialogs; the operations called here open none.
  CallContext ctx;
  auto info = reg.Call("GetInfo", {}, ctx);
  ASSERT_TRUE(info.has_value());
  const json::object& o = info->as_object();
  EXPECT_EQ(o.at("settings").at("httpAddr"), "127.0.0.1:8787");
  EXPECT_EQ(o.at("settings").at("timeoutMs"), 10000);
  EXPECT_EQ(o.at("settings").at("httpsAddr"), "");
  // Compared as a whole object, so a status member added later has to be added here too.
  EXPECT_EQ(o.at("status"), (json::object{{"httpAddr", ""}, {"httpsAddr", ""}, {"httpError", ""}, {"httpsError", ""}}));
  EXPECT_EQ(o.at("upnp").at("state"), "off");
  EXPECT_EQ(o.at("dbPath"), "/somewhere/tavolin.db");
  EXPECT_EQ(o.at("routesFile"), "") << "no routes file";
  EXPECT_EQ(o.at("settings").at("cors"), false);
  app.SetRoutesFile("ci/routes.json");
  // Uses the registry filled before SetRoutesFile ran: the operation reads the App's current value
  // on each call and keeps no copy from registration.
  EXPECT_EQ(reg.Call("GetInfo", {}, ctx)->at("routesFile"), "ci/routes.json");
  // Operations that need the database say so instead of crashing.
  EXPECT_FALSE(reg.Call("ListRoutes", {}, ctx).has_value());
}

// Pins the script that new routes start with. NewRouteAndDelete relies on the same length, so a
// change to the text means changing 552 in both tests.
TEST(AppDefaultScript, IsTheReference) {
  App app;
  std::string s = app.DefaultScript();
  EXPECT_EQ(s.size(), 552u);
  // The first line is 50 characters plus its line feed, hence 51.
  EXPECT_EQ(s.substr(0, 51), "// Runs for every request that matches this route.\n");
  EXPECT_NE(s.find("// Saving (Ctrl-S) makes the new version live immediately.\n"), std::string::npos);
  EXPECT_NE(s.find("\n// req:  method, host,"), std::string::npos);
  EXPECT_NE(s.find("\n//       fetch(url, {method, headers, body}), sleep(ms), route\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("}\n\nexport default (req, ctx) => {\n  return { status: 200, json: { ok: true, path: req.path } }\n}\n"));
}

TEST(LineCol, CountsBytes) {
  struct Case {
    std::string text;
    size_t offset;
    int64_t line, col;
  };
  const std::vector<Case> cases = {
      {"", 0, 1, 1},         {"abc", 0, 1, 1},      {"abc", 2, 1, 3},       {"ab\ncd", 3, 2, 1},
      {"ab\ncd", 4, 2, 2},   {"ab\ncd", 99, 2, 3},  {"\n\n", 2, 3, 1},      {"\xC3\xA9x", 2, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " @" + std::to_string(c.offset));
    auto [line, col] = lineCol(c.text, c.offset);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(col, c.col);
  }
}

// White space around the path is cut and a missing leading slash is added, so "users" becomes
// "/users" and "" becomes "/". Only saving does this; an import keeps the path as the file has it.
TEST_F(AppTest, SaveRouteNormalisesThePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"}, {"users", "/users"}, {"users/x", "/users/x"}, {"  /a  ", "/a"}, {"/b/:id", "/b/:id"}};
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE("path '" + in + "'");
    json::value saved = ok("SaveRoute", {route("text", "hi", 0, in)});
    EXPECT_EQ(saved.at("route").at("path"), json::value(want));
    EXPECT_TRUE(saved.at("error").is_null());
    EXPECT_GT(saved.at("route").at("id").as_int64(), 0);
  }
}

// A body that does not parse or a status out of range does not fail the call. The route is stored,
// and the problem comes back beside it in "error" with a message and a position, so that
// unfinished work is kept.
TEST_F(AppTest, SaveRouteProblems) {
  struct Case {
    std::string name;
    std::string type;
    std::string body;
    int64_t status;
    std::string message;  // "" = no problem; a prefix otherwise
    // Both count from 1. A column of 0 means that only the line is known, as with the XML cases; 0
    // for both means that the problem has no place in the body, as with a bad status.
    int64_t line, col;
  };
  // In "second line" the text before x is two spaces, a quote, the two bytes of é, a quote, a
  // colon and a space: eight bytes, so x is at column 9. "body before status" has two problems and
  // shows that the body's is the one reported. Script routes are compiled, but their status is not
  // checked.
  const std::vector<Case> cases = {
      {"blank json", "json", "   ", 0, "", 0, 0},
      {"json value", "json", " {\"a\": [1, 2, {\"b\": null}]} ", 0, "", 0, 0},
      {"duplicate members", "json", "{\"a\":1,\"a\":2}", 0, "", 0, 0},
      {"lone brace", "json", "{", 0, "invalid JSON: ", 1, 1},
      // The error sits in the middle of line 2; "é" before it counts twice.
      {"second line", "json", "{\n  \"\xC3\xA9\": x\n}", 0, "invalid JSON: ", 2, 9},
      {"two values", "json", "1 2", 0, "invalid JSON: ", 1, 3},
      {"xml mismatched", "xml", "<a>\n<b></a>\n", 0, "invalid XML: ", 2, 0},
      {"xml empty", "xml", "", 0, "", 0, 0},
      {"xml two roots and text", "xml", "<a/>text<b>x</b>", 0, "", 0, 0},
      {"xml declaration", "xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE a>\n<a>&amp;</a>", 0, "", 0, 0},
      {"xml undefined entity", "xml", "<a>&nbsp;</a>", 0, "invalid XML: ", 1, 0},
      {"text anything", "text", "{<", 0, "", 0, 0},
      {"status 0", "text", "ok", 0, "", 0, 0},
      {"status 99", "text", "ok", 99, "invalid status 99 (want 100-999)", 0, 0},
      {"status 1000", "json", "{}", 1000, "invalid status 1000 (want 100-999)", 0, 0},
      {"status 100", "text", "ok", 100, "", 0, 0},
      {"status 999", "text", "ok", 999, "", 0, 0},
      {"body before status", "json", "{", 5000, "invalid JSON: ", 1, 1},
      {"script compiles", "", "export default () => 'hi'", 0, "", 0, 0},
      {"script status unchecked", "", "export default () => 'hi'", 5, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes pile up over the cases, so each one is measured against the count just before it.
    size_t before = routeCount();
    json::value saved = ok("SaveRoute", {route(c.type, c.body, c.status)});
    EXPECT_EQ(routeCount(), before + 1) << "the route is stored whatever its problem";
    const json::value& p = saved.at("error");
    if (c.message.empty()) {
      EXPECT_TRUE(p.is_null()) << json::serialize(p);
      continue;
    }
    ASSERT_TRUE(p.is_object());
    std::string msg(p.at("message").as_string());
    EXPECT_TRUE(msg.starts_with(c.message)) << msg;
    EXPECT_EQ(p.at("line"), c.line) << msg;
    EXPECT_EQ(p.at("column"), c.col) << msg;
  }
  // A static route with status 0 is stored with 200.
  json::value s = ok("SaveRoute", {route("text", "ok", 0)});
  EXPECT_EQ(s.at("route").at("status"), 200);
}

// The route is saved although its script does not compile, and it goes live in that state: a
// request that matches it gets a 500 under the route's own name, and not a 404 as if the route
// were missing.
TEST_F(AppTest, BrokenScriptIsStoredAndServedWithItsError) {
  // A process whose only compiles failed crashes in SpiderMonkey's exit
  // (engine: reported); one good compile keeps this test about the shell.
  ASSERT_TRUE(ok("CheckScript", {"export default () => 1"}).is_null());
  // The parenthesis and the brace are never closed. The test asks only for some line above 0 and
  // some message, since the exact wording and place belong to the script engine.
  json::value saved = ok("SaveRoute", {route("", "export default (req => {\n  return 1\n", 0, "/broken")});
  const json::value& p = saved.at("error");
  ASSERT_TRUE(p.is_object());
  EXPECT_GT(p.at("line").as_int64(), 0);
  EXPECT_FALSE(p.at("message").as_string().empty());
  // Live: the server answers it with its compile-error response.
  server::ComposeRequest c{"GET", "http://localhost/broken", "", ""};
  auto e = app->SendRequest(c);
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->RouteName, "r");
  EXPECT_EQ(e->Status, 500);
}

// The other half of SaveRouteProblems: here the call itself fails and nothing is stored. Type
// names are case-sensitive, so "JSON" is unknown.
TEST_F(AppTest, SaveRouteRefusals) {
  EXPECT_EQ(err("SaveRoute", {route("JSON", "{}")}), "unknown response type \"JSON\"");
  EXPECT_EQ(routeCount(), 0u);
  json::value saved = ok("SaveRoute", {route("text", "a")});
  int64_t id = saved.at("route").at("id").as_int64();
  ok("DeleteRoute", {id});
  json::object again = route("text", "b");
  // A route sent with an id is an update. As the row is gone, the save is refused; it must not
  // bring the route back under its old id.
  again["id"] = id;
  EXPECT_EQ(err("SaveRoute", {again}), "route not found");
  EXPECT_EQ(routeCount(), 0u);
}

// Headers and delay are checked before storing, and a bad one refuses the whole save, unlike a bad
// body. The line-break case matters most: sent as it stands, "a\r\nX-B: b" would put a second
// header into the response.
TEST_F(AppTest, SaveRouteRefusesHeadersTheListenerCannotSend) {
  struct Case {
    json::array headers;
    int64_t delay;
    std::string error;
  };
  // The last case is one above the limit: 600000 ms is still accepted, 600001 is not.
  const std::vector<Case> cases = {
      {{json::object{{"name", "Content-Length"}, {"value", "3"}}}, 0, "header \"Content-Length\" is set by the listener"},
      {{json::object{{"name", "Bad Name"}, {"value", "x"}}}, 0,
       "header name \"Bad Name\" is not a token (letters, digits and !#$%&'*+-.^_`|~)"},
      {{json::object{{"name", "X-A"}, {"value", "a\r\nX-B: b"}}}, 0, "header \"X-A\": the value holds a line break or NUL"},
      {{}, 600001, "delay 600001 ms is out of range (0-600000)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    json::object r = route("text", "t");
    r["headers"] = c.headers;
    r["delayMs"] = c.delay;
    EXPECT_EQ(err("SaveRoute", {r}), c.error);
  }
  EXPECT_EQ(routeCount(), 0u) << "nothing is stored";

  // Good ones are stored and served; a script route keeps none.
  json::object page = route("text", "<p>hi</p>", 0, "/page");
  // "Content-Type" is allowed in the list and takes the place of the one the text type would give.
  // The response is compared with a vector of one element, so a second value sent beside it would
  // fail the test.
  page["headers"] = json::array{json::object{{"name", "Content-Type"}, {"value", "text/html"}},
                                json::object{{"name", "X-A"}, {"value", "1"}}};
  page["delayMs"] = 10;
  json::value saved = ok("SaveRoute", {page});
  EXPECT_EQ(saved.at("route").at("headers"), page["headers"]);
  EXPECT_EQ(saved.at("route").at("delayMs"), 10);
  auto e = app->SendRequest({"GET", "http://localhost/page", "", ""});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->RespHeaders->at("Content-Type"), std::vector<std::string>{"text/html"});
  EXPECT_EQ(e->RespHeaders->at("X-A"), std::vector<std::string>{"1"});
  json::object script = route("", "export default () => 'ok'", 0, "/s");
  // A static route with this header is refused, as the import test for headers shows. For a script
  // route the save succeeds and the list is dropped, so the stored route has no "headers" member
  // at all.
  script["headers"] = json::array{json::object{{"name", "Connection"}, {"value", "close"}}};
  json::value s = ok("SaveRoute", {script});
  EXPECT_FALSE(s.at("route").as_object().contains("headers"));
}

// No reload or restart stands between the two calls, so SaveRoute itself must have put the route
// into the table that answers requests.
TEST_F(AppTest, SavedRouteIsLiveAtOnce) {
  ok("SaveRoute", {route("json", "{\"v\":1}", 201, "/live")});
  auto e = app->SendRequest({"GET", "http://localhost/live", "", ""});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Status, 201);
  EXPECT_EQ(e->RespBody, "{\"v\":1}");
}

// NewRoute takes no arguments and stores the route right away. Two calls give two routes with the
// same name and path but different ids, listed in the order they were made.
TEST_F(AppTest, NewRouteAndDelete) {
  json::value a = ok("NewRoute");
  json::value b = ok("NewRoute");
  for (const json::value* r : {&a, &b}) {
    EXPECT_EQ(r->at("name"), "New route");
    EXPECT_EQ(r->at("path"), "/new");
    EXPECT_EQ(r->at("type"), "");
    EXPECT_EQ(r->at("enabled"), true);
    EXPECT_EQ(r->at("script").as_string().size(), 552u);
  }
  json::array list = ok("ListRoutes").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), a.at("id"));
  EXPECT_EQ(list[1].at("id"), b.at("id"));
  EXPECT_TRUE(ok("DeleteRoute", {a.at("id")}).is_null());
  EXPECT_TRUE(ok("DeleteRoute", {987654}).is_null()) << "a missing id is no error";
  EXPECT_EQ(routeCount(), 1u);
}

// State is kept per scope: one for each route id and one shared by all routes. Values are the text
// of a JSON document, so the string x is stored with its quotes, as "\"x\"".
TEST_F(AppTest, KeyValueState) {
  json::value r = ok("NewRoute");
  int64_t id = r.at("id").as_int64();
  EXPECT_EQ(ok("GetKV", {id}), json::object());
  EXPECT_EQ(ok("GetSharedKV"), json::object());
  // Written straight to the store, in the place where GetKV must look for this route. "b" is set
  // before "a" so that the order of the answer can be checked below.
  ASSERT_TRUE(st->KVSet(store::RouteScope(id), "b", "2").has_value());
  ASSERT_TRUE(st->KVSet(store::RouteScope(id), "a", "\"x\"").has_value());
  ASSERT_TRUE(st->KVSet(store::kSharedScope, "s", "1").has_value());
  json::value kv = ok("GetKV", {id});
  // Compared as text because the equality of JSON objects ignores the order of members; this way
  // the test also shows that the keys come back sorted.
  EXPECT_EQ(json::serialize(kv), R"({"a":"\"x\"","b":"2"})");
  EXPECT_EQ(ok("GetSharedKV"), (json::object{{"s", "1"}}));
  ok("ClearKV", {id});
  ok("ClearSharedKV");
  EXPECT_EQ(ok("GetKV", {id}), json::object());
  EXPECT_EQ(ok("GetSharedKV"), json::object());
  ok("ClearKV", {id});  // clearing an empty scope succeeds
}

// Follows edits made on the page through to a running script: SetKV and SetSharedKV store text,
// and the script then sees parsed values through ctx.kv and ctx.shared.
TEST_F(AppTest, KeyValueEditsReachTheScripts) {
  json::value saved = ok("SaveRoute", {route("", "export default (req, ctx) => ({ json: [ctx.kv.all(), "
                                                  "ctx.shared.all()] })", 0, "/state")});
  int64_t id = saved.at("route").at("id").as_int64();
  // The text is stored as typed, without the white space around it.
  ok("SetKV", {id, "doc", " {\"a\": [1, 2.50],\n \"é\": null}\n"});
  ok("SetKV", {id, "n", "5"});
  ok("SetKV", {id, "n", "6"});  // replaces
  // A key of one space is kept as it is. Only the empty key is refused when setting, and keys are
  // not trimmed the way values are.
  ok("SetKV", {id, " ", "\"sp\""});
  ok("SetSharedKV", {"s", "true"});
  // The text between the outer white space is untouched: 2.50 keeps its zero and the line feed
  // inside the object stays.
  EXPECT_EQ(ok("GetKV", {id}),
            (json::object{{" ", "\"sp\""}, {"doc", "{\"a\": [1, 2.50],\n \"é\": null}"}, {"n", "6"}}));
  EXPECT_EQ(ok("GetSharedKV"), (json::object{{"s", "true"}}));

  // Runs the script anew on each call, so it shows the state at that moment. The answer is parsed
  // so that spacing and member order do not matter.
  auto answer = [&] {
    json::value e = ok("SendRequest", {json::object{{"method", "GET"}, {"url", "http://localhost/state"}}});
    EXPECT_EQ(e.at("status"), 200) << json::serialize(e);
    return json::parse(e.at("respBody").as_string());
  };
  // The script works with numbers rather than text, so the stored 2.50 comes out as 2.5.
  EXPECT_EQ(answer(), json::parse(R"([{" ":"sp","doc":{"a":[1,2.5],"é":null},"n":6},{"s":true}])"));

  ok("DeleteKV", {id, "doc"});
  ok("DeleteKV", {id, "never-set"});  // a missing key is no error
  ok("DeleteSharedKV", {"s"});
  ok("DeleteSharedKV", {"never-set"});
  EXPECT_EQ(answer(), json::parse(R"([{" ":"sp","n":6},{}])"));

  // A script may set the empty key; the page can still remove it.
  ASSERT_TRUE(st->KVSet(store::RouteScope(id), "", "1").has_value());
  // SetKV refuses an empty key but DeleteKV must accept one, or an entry that a script made under
  // it could not be removed from the page.
  ok("DeleteKV", {id, ""});
  EXPECT_EQ(ok("GetKV", {id}), (json::object{{" ", "\"sp\""}, {"n", "6"}}));

  // Values nest as deep as scripts make them.
  std::string deep = std::string(200, '[') + std::string(200, ']');
  // 200 nested arrays are far beyond the 32 levels that Boost.JSON parses by default, so a check
  // of the value with default options would refuse this text.
  ok("SetSharedKV", {"deep", deep});
  EXPECT_EQ(ok("GetSharedKV").at("deep"), json::value(deep));
}

// Both scopes start with "k" set to 1, and the refused calls aim mostly at that key. The checks at
// the end show that no refusal changed, removed or added a value.
TEST_F(AppTest, KeyValueEditsRefuseWhatIsNotJSON) {
  int64_t id = ok("NewRoute").at("id").as_int64();
  ok("SetKV", {id, "k", "1"});
  ok("SetSharedKV", {"k", "1"});
  struct Case {
    std::string op;
    json::array args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SetKV", {id, "k", "{\"a\": }"}, "value is not JSON: syntax error at line 1 column 7"},
      {"SetKV", {id, "k", "[1,\n  2,,]"}, "value is not JSON: syntax error at line 2 column 5"},
      {"SetKV", {id, "k", "abc"}, "value is not JSON: syntax error at line 1 column 1"},
      {"SetKV", {id, "k", "'single'"}, "value is not JSON: syntax error at line 1 column 1"},
      {"SetKV", {id, "k", "1 2"}, "value is not JSON: extra data after the JSON value at line 1 column 3"},
      {"SetKV", {id, "k", "{\"a\": 1"}, "value is not JSON: incomplete JSON at line 1 column 7"},
      {"SetKV", {id, "k", ""}, "value is not JSON: the text is empty"},
      {"SetKV", {id, "k", " \n\t"}, "value is not JSON: the text is empty"},
      {"SetKV", {id, "", "1"}, "key is empty"},
      {"SetKV", {id + 100, "k", "1"}, "route not found"},
      {"SetSharedKV", {"k", "nope"}, "value is not JSON: syntax error at line 1 column 1"},
      {"SetSharedKV", {"", "1"}, "key is empty"},
      {"SetKV", {id, "k"}, "SetKV: want 3 arguments, got 2"},
      {"SetKV", {id, "k", 5}, "SetKV: argument 3: expected a string"},
      {"SetKV", {"1", "k", "5"}, "SetKV: argument 1: expected an integer"},
      {"DeleteKV", {id}, "DeleteKV: want 2 arguments, got 1"},
      {"SetSharedKV", {"k", nullptr}, "SetSharedKV: argument 2: expected a string"},
      {"DeleteSharedKV", {7}, "DeleteSharedKV: argument 1: expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + json::serialize(c.args));
    EXPECT_EQ(err(c.op, c.args), c.error);
  }
  EXPECT_EQ(ok("GetKV", {id}), (json::object{{"k", "1"}}));
  EXPECT_EQ(ok("GetSharedKV"), (json::object{{"k", "1"}}));
  EXPECT_EQ(ok("GetKV", {id + 100}), json::object()) << "no state for the missing route";
}

// Walks one request through the parts that share the log: the composer makes an entry, Replay
// repeats it by its id, the hub passes both on, and ClearLog takes away what Replay needs.
TEST_F(AppTest, LogReplayComposerAndEvents) {
  EventHub hub;
  // Subscribed before the first request, so that both entries land in this queue.
  auto sub = hub.Subscribe();
  // Connects the server's log to the hub. The App does not do this here, so without it the
  // subscriber would receive nothing.
  srv->OnEntry([&hub](const std::shared_ptr<const server::Entry>& e) { hub.PublishEntry(e); });
  EXPECT_EQ(ok("GetLog"), json::array());
  ok("SaveRoute", {route("text", "pong", 0, "/ping")});
  json::value e = ok("SendRequest", {json::object{{"method", "GET"}, {"url", "http://localhost/ping"}}});
  EXPECT_EQ(e.at("source"), "composer");
  EXPECT_EQ(e.at("status"), 200);
  // Replay finds the request by its log id and adds an entry of its own, marked "replay"; the
  // first entry stays, so the log then holds two.
  json::value again = ok("Replay", {e.at("id")});
  EXPECT_EQ(again.at("source"), "replay");
  EXPECT_EQ(ok("GetLog").as_array().size(), 2u);

  std::vector<Event> got = sub->Take();
  // Exactly two, one for each request: saving the route publishes no event.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "request");
  EXPECT_EQ(json::parse(got[1].JSON()).at("source"), "replay");

  // The composer wants a whole URL, as a path alone gives no host to match routes against.
  EXPECT_EQ(err("SendRequest", {json::object{{"method", "GET"}, {"url", "/ping"}}}),
            "URL needs a host, e.g. http://localhost/path");
  ok("ClearLog");
  EXPECT_EQ(ok("GetLog"), json::array());
  // A replay needs the logged request itself, so an id the page still shows stops working once the
  // log is cleared.
  EXPECT_EQ(err("Replay", {e.at("id")}), "request is no longer in the log");
}

// Both checks store nothing and answer null when all is well, or an object with message, line and
// column. An unknown type is such a problem here, whereas SaveRoute fails the call for it.
TEST_F(AppTest, CheckOperations) {
  EXPECT_TRUE(ok("CheckScript", {"export default () => 1"}).is_null());
  json::value p = ok("CheckScript", {"export default (req => {"});
  ASSERT_TRUE(p.is_object());
  EXPECT_GT(p.at("line").as_int64(), 0);
  EXPECT_EQ(ok("CheckResponse", {"yaml", "a: 1"}),
            (json::object{{"message", "unknown response type \"yaml\""}, {"line", 0}, {"column", 0}}));
  EXPECT_TRUE(ok("CheckResponse", {"json", "[1]"}).is_null());
  // The closing bracket after the comma is the fourth byte of "[1,]".
  EXPECT_EQ(ok("CheckResponse", {"json", "[1,]"}).at("column"), 4);
}

// The page's arguments are checked before an operation does any work. Routes and settings are
// compared as text before and after the whole table of bad calls.
TEST_F(AppTest, BadCallsChangeNothing) {
  struct Case {
    std::string op;
    json::array args;
    std::string error;
  };
  // The cases cover the name, which is case-sensitive, then the number of arguments, then the type
  // of each one. SaveRoute with a good route and a stray second argument must be refused for the
  // count before the route is stored. Errors inside an object name the member, as in route.status.
  const std::vector<Case> cases = {
      {"DropTables", {}, "unknown operation \"DropTables\""},
      {"getinfo", {}, "unknown operation \"getinfo\""},
      {"ListRoutes", {1}, "ListRoutes: want 0 arguments, got 1"},
      {"SaveRoute", {}, "SaveRoute: want 1 argument, got 0"},
      {"SaveRoute", {route("text", "a"), 2}, "SaveRoute: want 1 argument, got 2"},
      {"SaveRoute", {"route"}, "SaveRoute: argument 1: route: expected an object"},
      {"SaveRoute", {json::object{{"status", "200"}}}, "SaveRoute: argument 1: route.status: expected an integer"},
      {"DeleteRoute", {"1"}, "DeleteRoute: argument 1: expected an integer"},
      {"DeleteRoute", {1.5}, "DeleteRoute: argument 1: expected an integer"},
      {"DeleteRoute", {nullptr}, "DeleteRoute: argument 1: expected an integer"},
      {"CheckResponse", {"json"}, "CheckResponse: want 2 arguments, got 1"},
      {"CheckResponse", {"json", 5}, "CheckResponse: argument 2: expected a string"},
      {"ApplySettings", {json::object{{"timeoutMs", "x"}}}, "ApplySettings: argument 1: settings.timeoutMs: expected a number"},
  };
  json::value saved = ok("SaveRoute", {route("text", "keep")});
  std::string before = json::serialize(ok("ListRoutes"));
  std::string settingsBefore = json::serialize(ok("GetInfo").at("settings"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " " + json::serialize(c.args));
    EXPECT_EQ(err(c.op, c.args), c.error);
  }
  EXPECT_EQ(json::serialize(ok("ListRoutes")), before);
  EXPECT_EQ(json::serialize(ok("GetInfo").at("settings")), settingsBefore);
  // A double that holds an integer is an id (the page's numbers are doubles).
  EXPECT_TRUE(ok("DeleteRoute", {static_cast<double>(saved.at("route").at("id").as_int64())}).is_null());
  // The route saved at the start is gone, which shows that the id sent as a double reached the
  // right row.
  EXPECT_EQ(routeCount(), 0u);
}

// Settings are applied as a whole: either they are stored and the listeners follow them, or the
// call fails and both stay as they were.
TEST_F(AppTest, ApplySettings) {
  // Starts from the current settings, so the listen address is the one member that differs.
  json::object s = server::ToJSON(srv->LoadSettings());
  s["httpAddr"] = "  127.0.0.1:0  ";
  json::value info = ok("ApplySettings", {s});
  // The blanks around the address are cut before it is stored. Port 0 asks the system for a free
  // port: the setting keeps the 0, while the status shows the port that was really bound.
  EXPECT_EQ(info.at("settings").at("httpAddr"), "127.0.0.1:0");
  std::string bound(info.at("status").at("httpAddr").as_string());
  EXPECT_TRUE(bound.starts_with("127.0.0.1:")) << bound;
  EXPECT_NE(bound, "127.0.0.1:0");
  EXPECT_EQ(srv->LoadSettings().HTTPAddr, "127.0.0.1:0");

  json::object bad = s;
  bad["upnpHttps"] = true;
  // Ports end at 65535. The message must contain the number that was refused.
  bad["upnpHttpsPort"] = 70000;
  std::string e = err("ApplySettings", {bad});
  EXPECT_NE(e.find("70000"), std::string::npos) << e;
  // The bad settings still ask for port 0, so listeners that had been restarted would most likely
  // have a different port by now.
  EXPECT_EQ(srv->Status().HTTPAddr, bound) << "the listeners stay as they were";
  EXPECT_FALSE(srv->LoadSettings().UPnPHTTPS);
}

// An import adds routes after the existing ones and never replaces any, even when the file holds
// the very ids that are in the store.
TEST_F(AppTest, ExportThenImportDoublesTheRoutes) {
  json::object a = route("", "export default () => '<b>&amp;</b>'", 0, "/a");
  a["name"] = "A \xE2\x80\xA8 sep";
  // A bearer login uses the token only. The user name is sent along to show that fields of other
  // login types do not reach the file.
  a["auth"] = json::object{{"type", "bearer"}, {"token", "t0k"}, {"username", "ignored"}};
  json::value first = ok("SaveRoute", {a});
  ok("SaveRoute", {route("json", "{\"x\":\">\"}", 201, "/b")});
  int64_t firstID = first.at("route").at("id").as_int64();
  // Gives the first route some state, so that the check on its copy below can show that state does
  // not travel with an export.
  ASSERT_TRUE(st->KVSet(store::RouteScope(firstID), "k", "1").has_value());

  dialogs.savePath = dir + "/out.json";
  EXPECT_EQ(ok("ExportRoutes"), json::value(dialogs.savePath));
  std::string text = readFile(dialogs.savePath);
  EXPECT_TRUE(text.starts_with("{\n  \"tavolin\": 1,\n  \"routes\": [\n    {\n      \"id\": ")) << text;
  EXPECT_TRUE(text.ends_with("\n  ]\n}")) << "no final line feed";
  EXPECT_NE(text.find("\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e"), std::string::npos) << text;
  EXPECT_NE(text.find("A \\u2028 sep"), std::string::npos);
  EXPECT_NE(text.find("\"token\": \"t0k\""), std::string::npos);
  EXPECT_EQ(text.find("ignored"), std::string::npos) << "only the fields of the auth type";
  EXPECT_EQ(text.find('<'), std::string::npos);
  struct stat sb {};
  ASSERT_EQ(::stat(dialogs.savePath.c_str(), &sb), 0);
  // The mask drops the file type and leaves the permission bits: the owner may write, everyone may
  // read.
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  dialogs.openPath = dialogs.savePath;
  // For Tavolin's own format the answer is the bare number of routes; other formats answer with an
  // object.
  EXPECT_EQ(ok("ImportRoutes"), 2);
  json::array list = ok("ListRoutes").as_array();
  ASSERT_EQ(list.size(), 4u);
  // The list is in position order, so the originals are at 0 and 1 and their copies at 2 and 3.
  // Each copy must stand after the last original.
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const json::object& orig = list[i].as_object();
    const json::object& copy = list[i + 2].as_object();
    EXPECT_NE(copy.at("id"), orig.at("id"));
    EXPECT_GT(copy.at("position").as_int64(), list[1].at("position").as_int64());
    // Only members that a copy shares with its original are compared; the id and the position
    // differ by design.
    for (const char* k : {"name", "path", "script", "type", "status", "enabled", "auth"}) {
      EXPECT_EQ(copy.at(k), orig.at(k)) << k;
    }
  }
  EXPECT_EQ(ok("GetKV", {list[2].at("id")}), json::object()) << "copies start without state";
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"save:Export routes:tavolin-routes.json",
                                                     "open:Import routes:Tavolin export (*.json):*.json"}));
  // The copies are live.
  auto e = app->SendRequest({"GET", "http://localhost/b", "", ""});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Status, 201);
}

// Routes without headers or a delay export exactly as they always did;
// those with them gain the two members after "status", and an import
// brings them back.
TEST_F(AppTest, ExportWithoutHeadersIsUnchangedAndHeadersRoundTrip) {
  // Given to encodeExport directly, without a store, so that the id, the position and the time are
  // fixed and the whole text can be compared.
  store::Route plain;
  plain.ID = 4;
  plain.Name = "Hello";
  plain.Method = "GET";
  plain.Path = "/hello/:name";
  plain.Type = "json";
  plain.Status = 200;
  plain.Script = "{\"hi\": \"<you>\"}";
  plain.Enabled = true;
  // The fields are given by position: the type comes first and the token fourth. The empty ones
  // are left out of the export, which writes only "type" and "token".
  plain.auth = {"bearer", "", "", "t", "", ""};
  plain.Position = 0;
  plain.UpdatedAt = 1700000000000;
  // An exact comparison, since indentation and member order are part of the format. An empty host
  // is still written as "", but an empty header list and a delay of 0 leave no trace.
  EXPECT_EQ(encodeExport({plain}),
            "{\n"
            "  \"tavolin\": 1,\n"
            "  \"routes\": [\n"
            "    {\n"
            "      \"id\": 4,\n"
            "      \"name\": \"Hello\",\n"
            "      \"host\": \"\",\n"
            "      \"method\": \"GET\",\n"
            "      \"path\": \"/hello/:name\",\n"
            "      \"script\": \"{\\\"hi\\\": \\\"\\u003cyou\\u003e\\\"}\",\n"
            "      \"type\": \"json\",\n"
            "      \"status\": 200,\n"
            "      \"enabled\": true,\n"
            "      \"auth\": {\n"
            "        \"type\": \"bearer\",\n"
            "        \"token\": \"t\"\n"
            "      },\n"
            "      \"position\": 0,\n"
            "      \"updatedAt\": 1700000000000\n"
            "    }\n"
            "  ]\n"
            "}");

  store::Route moved = plain;
  moved.Type = "text";
  moved.Status = 302;
  moved.Script = "";
  moved.auth = {};
  // The first value holds an &, so the header list has to go through the same escaping as the
  // other texts.
  moved.Headers = {{"Location", "/next?a=1&b=2"}, {"Set-Cookie", "s=1"}};
  moved.DelayMs = 250;
  std::string text = encodeExport({moved});
  EXPECT_NE(text.find("      \"status\": 302,\n"
                      "      \"headers\": [\n"
                      "        {\n"
                      "          \"name\": \"Location\",\n"
                      "          \"value\": \"/next?a=1\\u0026b=2\"\n"
                      "        },\n"
                      "        {\n"
                      "          \"name\": \"Set-Cookie\",\n"
                      "          \"value\": \"s=1\"\n"
                      "        }\n"
                      "      ],\n"
                      "      \"delayMs\": 250,\n"
                      "      \"enabled\": true,\n"),
            std::string::npos)
      << text;
  auto back = decodeExport(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  // Decoding keeps the id, position and time found in the file; it is the import operation that
  // later gives the routes new ids.
  EXPECT_EQ((*back)[0], moved);

  // Through the operations: exported from the store, imported as new routes.
  moved.ID = 0;
  // With id 0 the store adds a new route. The list therefore holds this one first and its imported
  // copy second.
  ASSERT_TRUE(st->SaveRoute(moved).has_value());
  dialogs.savePath = dir + "/headers.json";
  ok("ExportRoutes");
  dialogs.openPath = dialogs.savePath;
  EXPECT_EQ(ok("ImportRoutes"), 1);
  json::array list = ok("ListRoutes").as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].at("headers"), list[0].at("headers"));
  EXPECT_EQ(list[1].at("delayMs"), 250);

  // A file whose headers the editor refuses is refused as a whole.
  std::string bad = R"({"routes": [{"type": "text"}, {"type": "text", "headers": [{"name": "Connection", "value": "x"}]}]})";
  // The first route is good and the second is not. The decoder gives back an error and no routes,
  // and it names the culprit counting from 0, so routes[1] is the second.
  auto refused = decodeExport(bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "routes[1]: header \"Connection\" is set by the listener");
}

// A route whose texts hold bytes that are not UTF-8 (a recorded Latin-1
// path, a Latin-1 document's names) is exported as valid UTF-8 and imports
// to the same bytes.
TEST_F(AppTest, BytesThatAreNotUTF8SurviveExportAndImport) {
  // In order: a lone Latin-1 é, a first byte without its second, an overlong form, an encoded
  // surrogate, two bytes that never occur in UTF-8, and a valid é followed by a stray byte. The
  // last shows that the valid part of a text is left alone.
  const std::vector<std::string> bytes = {"\xE9", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xFF\xFE", "\xC3\xA9\xE9"};
  for (const std::string& b : bytes) {
    store::Route r;
    r.Name = "caf" + b;
    r.Path = "/caf" + b;
    r.Host = b + ".lan";
    r.Type = "text";
    r.Script = "body " + b;
    r.Enabled = true;
    r.auth = store::Auth{"bearer", "", "", "t0k" + b, "", ""};
    ASSERT_TRUE(st->SaveRoute(r).has_value());
  }
  dialogs.savePath = dir + "/out.json";
  ok("ExportRoutes");
  std::string text = readFile(dialogs.savePath);
  EXPECT_TRUE(isValidUTF8(text)) << text;
  EXPECT_NE(text.find(R"("path": "/caf\udce9")"), std::string::npos) << text;
  dialogs.openPath = dialogs.savePath;
  EXPECT_EQ(ok("ImportRoutes"), static_cast<int64_t>(bytes.size()));
  // Read from the store and not through ListRoutes of the page, so that the raw bytes are compared
  // with no JSON in between.
  std::vector<store::Route> all = st->ListRoutes().value();
  ASSERT_EQ(all.size(), 2 * bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    SCOPED_TRACE(i);
    // The six originals come first, so the copy of route i is at 6 + i.
    const store::Route& copy = all[bytes.size() + i];
    EXPECT_EQ(copy.Name, "caf" + bytes[i]);
    EXPECT_EQ(copy.Path, "/caf" + bytes[i]);
    EXPECT_EQ(copy.Host, bytes[i] + ".lan");
    EXPECT_EQ(copy.Script, "body " + bytes[i]);
    EXPECT_EQ(copy.auth.Token, "t0k" + bytes[i]);
  }
}

// With no routes the list is written as [] on one line; it is neither null nor left out, so the
// file can be imported again.
TEST_F(AppTest, ExportOfNoRoutes) {
  dialogs.savePath = dir + "/empty.json";
  ok("ExportRoutes");
  EXPECT_EQ(readFile(dialogs.savePath), "{\n  \"tavolin\": 1,\n  \"routes\": []\n}");
}

// Both paths of the fake dialogs are still empty. Cancelling is no error: the export answers ""
// where a path would stand, and the import answers 0 routes.
TEST_F(AppTest, CancelledDialogs) {
  EXPECT_EQ(ok("ExportRoutes"), json::value(""));
  EXPECT_EQ(ok("ImportRoutes"), 0);
}

// The CA operations over a server whose authority is made in the test, or
// whose authority source fails.
class AppCATest : public AppTest {
 protected:
  // Rebuilds the server with a CA source under the test's control. The source is an option given
  // when the server is made, so the server has to be replaced; the App stays, because the
  // registry's operations are bound to it. Call it first in a test.
  void useAuthority(bool failing) {
    server::Server::Options o;
    // Copies the failing flag, as the source may be called after useAuthority has returned, and
    // reads auth through this at the time of the call.
    o.createCA = [this, failing]() -> Result<certs::Created> {
      if (failing) return fail("creating the CA key: the key store is locked");
      return certs::Created{auth, auth->CertPEM(), ""};
    };
    srv->Stop();
    // The App must let go of the old server before the assignment below destroys it.
    app->Detach();
    srv = server::Server::New(*st, std::move(o));
    app->Attach(*st, *srv, "/data/tavolin.db");
  }

  // Shared with the server, so the test can compare the exported certificate with the real one and
  // set installError while the server is using it.
  std::shared_ptr<testing::TestAuthority> auth = std::make_shared<testing::TestAuthority>();
};

// The page must be able to show why there is no CA, so GetCAState succeeds and carries the reason
// in "error". The two operations that need the CA fail with that same text.
TEST_F(AppCATest, StateOfAnAuthorityThatCannotBeMade) {
  useAuthority(true);
  json::value state = ok("GetCAState");
  EXPECT_EQ(json::serialize(state),
            R"({"trusted":false,"canInstall":true,"error":"creating the CA key: the key store is locked"})");
  EXPECT_EQ(err("ExportCA"), "creating the CA key: the key store is locked");
  EXPECT_EQ(err("InstallCA"), "creating the CA key: the key store is locked");
  // ExportCA fetches the CA before it asks for a path, so nobody picks a file for an export that
  // cannot happen.
  EXPECT_TRUE(dialogs.asked.empty());
}

// Exports over a file that already exists, with other content and tighter permissions, and checks
// that the result holds the certificate and no private key.
TEST_F(AppCATest, ExportWritesTheCertificateOnly) {
  useAuthority(false);
  EXPECT_EQ(ok("ExportCA"), json::value(""));  // cancelled
  dialogs.savePath = dir + "/ca.pem";
  {
    // The block closes the stream, so this text is on disk before the permissions are changed and
    // the export runs.
    std::ofstream old(dialogs.savePath);
    old << "an older, longer file that must not shine through";
  }
  ::chmod(dialogs.savePath.c_str(), 0600);
  EXPECT_EQ(ok("ExportCA"), json::value(dialogs.savePath));
  EXPECT_EQ(dialogs.asked, (std::vector<std::string>{"save:Save Tavolin CA certificate:tavolin-ca.pem",
                                                     "save:Save Tavolin CA certificate:tavolin-ca.pem"}));
  std::string pem = readFile(dialogs.savePath);
  EXPECT_EQ(pem, auth->CertPEM());
  // Searching backwards from position 0 can only match at the very start, so this is a test of the
  // prefix.
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  size_t blocks = 0;
  // Counts the PEM blocks of any kind. The search goes on one byte after the last match, or it
  // would find the same block forever.
  for (size_t at = pem.find("-----BEGIN "); at != std::string::npos; at = pem.find("-----BEGIN ", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 1u);
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(dialogs.savePath.c_str(), &info), 0);
  // The file was made 0600 above. Opening and truncating it would have kept that mode, so the
  // export must set 0644 itself.
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  dialogs.savePath = dir + "/no/such/dir/ca.pem";
  EXPECT_EQ(err("ExportCA"), "open " + dialogs.savePath + ": no such file or directory");
}

// Goes through a failed and then a successful install on one authority. The failure is passed on
// word for word, and the later GetCAState shows that the new trust is more than a part of
// InstallCA's answer.
TEST_F(AppCATest, InstallReportsTheStateAfterwardsOrTheTrustError) {
  useAuthority(false);
  EXPECT_EQ(json::serialize(ok("GetCAState")), R"({"trusted":false,"canInstall":true,"error":""})");
  auth->installError = "trusting the CA failed: update-ca-certificates exited with status 1";
  EXPECT_EQ(err("InstallCA"), "trusting the CA failed: update-ca-certificates exited with status 1");
  auth->installError.clear();
  EXPECT_EQ(json::serialize(ok("InstallCA")), R"({"trusted":true,"canInstall":true,"error":""})");
  EXPECT_EQ(json::serialize(ok("GetCAState")), R"({"trusted":true,"canInstall":true,"error":""})");
  EXPECT_EQ(err("GetCAState", json::array{1}), "GetCAState: want 0 arguments, got 1");
}

// A file is decoded completely before the first route is stored, so an error in its second route
// leaves nothing of the first behind.
TEST_F(AppTest, ImportOfOddFiles) {
  struct Case {
    std::string name;
    std::string file;
    std::string error;  // prefix; "" = success
    size_t added;
  };
  // The "odd routes" case shows that member names match in any letter case, as in "ROUTES" and
  // "Name". A file without routes is a valid import of none. The status 99999999999 does not fit
  // 32 bits, and the message must still show it in full. A byte-order mark at the start is
  // skipped.
  const std::vector<Case> cases = {
      {"array", "[]", "not a Tavolin export: ", 0},
      {"routes a string", R"({"tavolin":1,"routes":"x"})", "not a Tavolin export: ", 0},
      {"not JSON", "hello", "not a Tavolin export: ", 0},
      {"route with a bad member", R"({"routes":[{"name":"ok"},{"status":"200"}]})", "not a Tavolin export: ", 0},
      {"only tavolin", R"({"tavolin":1})", "", 0},
      {"empty object", "{}", "", 0},
      {"tavolin not looked at", R"({"tavolin":"two","routes":[]})", "", 0},
      {"odd routes", R"({"ROUTES":[{"Name":"y","type":"yaml","status":404,"path":"nolead","enabled":true},
                                   {"name":"z","type":"text","path":"/z"}]})", "", 2},
      {"status the editor refuses", R"({"routes":[{"name":"ok","type":"text"},{"type":"json","status":99999999999}]})",
       "not a Tavolin export: routes[1]: invalid status 99999999999", 0},
      {"status below 100", R"({"routes":[{"type":"text","status":99}]})", "not a Tavolin export: routes[0]: invalid status 99", 0},
      {"byte-order mark", "\xEF\xBB\xBF{\"routes\":[{\"name\":\"bom\",\"type\":\"text\",\"status\":999}]}", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/in.json";
    // The temporary stream closes at the end of the statement, so the file is complete before it
    // is imported. Each case overwrites the one before.
    std::ofstream(path, std::ios::binary) << c.file;
    dialogs.openPath = path;
    size_t before = routeCount();
    auto r = call("ImportRoutes");
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, static_cast<int64_t>(c.added));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
      EXPECT_GT(r.error().message().size(), c.error.size()) << "the decoder's message follows";
    }
    EXPECT_EQ(routeCount(), before + c.added);
  }
  json::array list = ok("ListRoutes").as_array();
  // Two routes from "odd routes" and one from the file with the byte-order mark, in the order of
  // the cases.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].at("name"), "bom");
  EXPECT_EQ(list[0].at("name"), "y");
  EXPECT_EQ(list[0].at("type"), "") << "an unknown type becomes a script route";
  // The file said 404, but a script route has no fixed status, so the number goes together with
  // the unknown type.
  EXPECT_EQ(list[0].at("status"), 0);
  EXPECT_EQ(list[0].at("path"), "nolead") << "import adds no leading slash";
  EXPECT_EQ(list[1].at("enabled"), false) << "a route without enabled arrives disabled";
  // A static route without a status gets 200, as it does when saved on the page.
  EXPECT_EQ(list[1].at("status"), 200);

  dialogs.openPath = dir + "/missing.json";
  EXPECT_FALSE(call("ImportRoutes").has_value());
}

// The same operations over a database file, which the test can also reach
// with plain SQL.
class AppFileTest : public AppTest {
 protected:
  // The base set-up runs first, because it makes the directory, the App and the registry. Its
  // in-memory store is then swapped for one on a file in that directory.
  void SetUp() override {
    AppTest::SetUp();
    srv->Stop();
    app->Detach();
    // The server was built on the old store, so it has to be gone before that store is replaced
    // below.
    srv.reset();
    db = dir + "/tavolin.db";
    st = std::move(*store::Store::Open(db));
    srv = server::Server::New(*st);
    app->Attach(*st, *srv, db);
  }

  // Works through a connection of its own, opened and closed for each call, so what it does
  // reaches the store only through the database file. It returns nothing because ASSERT_EQ needs a
  // void function.
  void sql(const std::string& text) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* msg = nullptr;
    EXPECT_EQ(sqlite3_exec(h, text.c_str(), nullptr, nullptr, &msg), SQLITE_OK) << (msg ? msg : "");
    sqlite3_free(msg);
    sqlite3_close(h);
  }

  // Writes the text to the import file and points the open dialog at it, so that the next
  // ImportRoutes call reads it.
  std::string importFile(const std::string& text) {
    std::string path = dir + "/in.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    dialogs.openPath = path;
    return path;
  }

  std::string db;
};

// Decoding protects only against bad files. When the database refuses a row, the routes before it
// stay, the rest are not tried, and the call fails with the database's own message.
TEST_F(AppFileTest, AFailingRouteEndsTheImportWithTheRoutesBeforeItStored) {
  ok("SaveRoute", {route("text", "first", 0, "/first")});
  // The trigger lets other names through and aborts the insert of "bad", the third route in the
  // file, with the message "refused".
  sql("CREATE TRIGGER refuse BEFORE INSERT ON routes WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  importFile(R"({"routes": [
    {"name": "a", "path": "/a", "type": "text", "script": "A", "enabled": true},
    {"name": "b", "path": "/b", "type": "text", "script": "B", "enabled": true},
    {"name": "bad", "path": "/bad", "type": "text", "enabled": true},
    {"name": "c", "path": "/c", "type": "text", "script": "C", "enabled": true}]})");
  EXPECT_EQ(err("ImportRoutes"), "refused");
  std::vector<std::string> names;
  json::value list = ok("ListRoutes");
  for (const json::value& r : list.as_array()) names.emplace_back(r.at("name").as_string());
  // "r" is the name that route() gives the one saved at the start; "a" and "b" went in before the
  // refusal, and "c" comes after it.
  EXPECT_EQ(names, (std::vector<std::string>{"r", "a", "b"}));
  // They serve from the next rebuild of the table.
  EXPECT_EQ(app->SendRequest({"GET", "http://localhost/a", "", ""})->Status, 404);
  // Called only because it makes the server rebuild its route table from the store.
  ok("NewRoute");
  EXPECT_EQ(app->SendRequest({"GET", "http://localhost/a", "", ""})->Status, 200);
}

// Each insert once looked for the last position over the whole table and
// committed alone; an import of many routes took time in the square of
// their number (50,000 took minutes). bench/import_bench measures it.
TEST_F(AppFileTest, ImportOfManyRoutesIsOneTransaction) {
  constexpr int kRoutes = 50000;
  std::string text = R"({"routes": [)";
  // Builds the array by hand, with a comma before each element but the first. The paths run from
  // /n/0 to /n/49999.
  for (int i = 0; i < kRoutes; ++i) {
    text += (i ? ",\n" : "") + std::string(R"({"name": "n", "type": "text", "enabled": true, "path": "/n/)") +
            std::to_string(i) + "\"}";
  }
  importFile(text + "]}");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ok("ImportRoutes"), kRoutes);
  auto took = std::chrono::steady_clock::now() - start;
  // A wide limit, so that a slow machine passes while a return to one search and one commit per
  // route, which took minutes, does not.
  EXPECT_LT(took, std::chrono::seconds(60)) << "a second or two is usual";
  EXPECT_EQ(routeCount(), static_cast<size_t>(kRoutes));
  // The last route of the file answers, so the whole import has reached the live table.
  EXPECT_EQ(app->SendRequest({"GET", "http://localhost/n/49999", "", ""})->Status, 200);
}

// Files in other formats hold things that cannot become routes. The answer is then an object with
// the format, the number imported and a reason for each item left out, in place of the bare count.
TEST_F(AppTest, ImportOfOpenAPIAndHARReportsWhatItSkipped) {
  // The recording is copied into the test's directory, so the import works on a file that is
  // removed afterwards.
  std::filesystem::copy_file(std::string(TAVOLIN_SOURCE_DIR) + "/tests/testdata/import/recording.har", dir + "/rec.har");
  dialogs.openPath = dir + "/rec.har";
  json::value r = ok("ImportRoutes");
  ASSERT_TRUE(r.is_object()) << json::serialize(r);
  EXPECT_EQ(r.at("format"), "har");
  EXPECT_EQ(r.at("imported"), 4);
  ASSERT_EQ(r.at("skipped").as_array().size(), 5u);
  EXPECT_EQ(r.at("skipped").at(2), (json::object{{"item", "GET https://shop.example.com/download"},
                                                {"reason", "binary body (4 bytes)"}}));
  EXPECT_EQ(routeCount(), 4u);
  // The routes are live at once, on any host.
  auto e = app->SendRequest({"GET", "http://localhost/page%20one", "", ""});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Status, 200);
  EXPECT_EQ(dialogs.asked.back(), "open:Import routes:Tavolin export (*.json):*.json");
  // The fake dialogs note only the first filter, so the wider list of patterns is read from the
  // dialog constant.
  EXPECT_EQ(kImportRoutesDialog.MoreFilters.at(0).Patterns,
            (std::vector<std::string>{"*.json", "*.yaml", "*.yml", "*.har"}));

  // The only response described is a 500. With no 2xx response there is nothing to serve, so the
  // item is skipped, and the call succeeds with 0 imported.
  std::ofstream(dir + "/api.yaml") << "openapi: 3.0.0\npaths: {/x: {get: {responses: {'500': {description: no}}}}}\n";
  dialogs.openPath = dir + "/api.yaml";
  EXPECT_EQ(json::serialize(ok("ImportRoutes")),
            R"j({"format":"openapi","imported":0,"skipped":[{"item":"GET /x","reason":"no 2xx response"}]})j");
  EXPECT_EQ(routeCount(), 4u);
}

// With a bound of 3, request 4 pushes out 1 and request 5 pushes out 2. The second "upnp" event
// replaces the first and does not count against the bound, so four events are left. That makes
// three dropped: two requests and one status.
TEST(EventHubTest, BoundedQueuesDropTheOldest) {
  EventHub hub;
  auto slow = hub.Subscribe(3);
  auto fast = hub.Subscribe(3);
  for (int i = 1; i <= 5; ++i) {
    hub.Publish("request", json::object{{"id", i}});
    if (i == 2) hub.Publish("upnp", json::object{{"state", "discovering"}});
  }
  hub.Publish("upnp", json::object{{"state", "active"}});
  std::vector<Event> got = slow->Take();
  std::vector<std::string> seen;
  for (const auto& e : got) seen.push_back(e.Name + e.JSON());
  EXPECT_EQ(seen, (std::vector<std::string>{"request{\"id\":3}", "request{\"id\":4}", "request{\"id\":5}",
                                            "upnp{\"state\":\"active\"}"}));
  EXPECT_EQ(slow->Dropped(), 3u);  // two entries and the older status
  // Take empties the queue, so nothing is delivered twice.
  EXPECT_TRUE(slow->Take().empty());
  // The second subscriber has a queue of its own, which reading the first did not touch. A batch
  // is one JSON array of objects with "event" and "data".
  EXPECT_EQ(EncodeBatch(fast->Take()).substr(0, 40), "[{\"event\":\"request\",\"data\":{\"id\":3}},{\"e");
  hub.Unsubscribe(fast);
  EXPECT_EQ(hub.Subscribers(), 1u);
}

// Log entries go in as shared objects and not as JSON, but they obey the same bound: with room for
// two, the third pushes out the first.
TEST(EventHubTest, EntriesGoOutAsTheirJSONAndCountAgainstTheBound) {
  EventHub hub;
  auto sub = hub.Subscribe(2);
  for (int64_t id = 1; id <= 3; ++id) {
    auto e = std::make_shared<server::Entry>();
    e->ID = id;
    e->URL = "/n/" + std::to_string(id);
    hub.PublishEntry(e);
  }
  std::vector<Event> got = sub->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(sub->Dropped(), 1u);
  server::Entry second;
  second.ID = 2;
  second.URL = "/n/2";
  // The expected text comes from an entry built with the same two fields, so the test holds
  // whatever other members ToJSON writes.
  EXPECT_EQ(got[0].JSON(), json::serialize(server::ToJSON(second)));
  EXPECT_EQ(EncodeBatch(got).substr(0, 35), "[{\"event\":\"request\",\"data\":{\"id\":2,");
}

// A WebSocket connection's entry is published again as its conversation
// goes on, a streamed answer's as its parts go out: the page gets the
// newest version once, where the first stood.
TEST(EventHubTest, ANewerVersionOfAnEntryReplacesTheUndeliveredOne) {
  // The same steps run for both kinds of growing entry. Each case brings a way to make an entry at
  // a given progress and a way to read that progress back.
  struct Case {
    const char* name;
    // An entry of `id` at progress `n` (messages received, parts sent).
    std::function<std::shared_ptr<server::Entry>(int64_t id, uint64_t n)> entry;
    std::function<uint64_t(const server::Entry&)> progress;
  };
  const Case cases[] = {
      {"websocket",
       [](int64_t id, uint64_t n) {
         auto e = std::make_shared<server::Entry>();
         e->ID = id;
         auto ws = std::make_shared<server::WSLog>();
         ws->Received = n;
         e->WebSocket = std::move(ws);
         return e;
       },
       [](const server::Entry& e) { return static_cast<uint64_t>(e.WebSocket->Received); }},
      {"stream",
       [](int64_t id, uint64_t n) {
         auto e = std::make_shared<server::Entry>();
         e->ID = id;
         auto st = std::make_shared<server::StreamLog>();
         st->Sent = n;
         e->Stream = std::move(st);
         return e;
       },
       [](const server::Entry& e) { return static_cast<uint64_t>(e.Stream->Sent); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventHub hub;
    auto sub = hub.Subscribe(10);
    hub.PublishEntry(c.entry(1, 0));
    auto plain = std::make_shared<server::Entry>();
    plain->ID = 2;
    hub.PublishEntry(plain);
    // Entry 1 is published again while its first version still waits. The queue must then hold 1
    // at progress 5 and after it 2: the newer version takes the old place and does not move to the
    // end.
    hub.PublishEntry(c.entry(1, 5));
    std::vector<Event> got = sub->Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].Entry->ID, 1);
    EXPECT_EQ(c.progress(*got[0].Entry), 5u);
    EXPECT_EQ(got[1].Entry->ID, 2);
    // Replacing a waiting version is not a loss, as the newer one contains what the page needs, so
    // it is not counted as dropped.
    EXPECT_EQ(sub->Dropped(), 0u);
    // Once delivered, the next version is queued anew.
    hub.PublishEntry(c.entry(1, 6));
    // Version 5 has already been taken, so there is nothing left to replace, and version 6 must
    // arrive as an event of its own.
    ASSERT_EQ(sub->Take().size(), 1u);
  }
}

// A batch must be valid UTF-8 as a whole, or one odd byte in a single request would spoil all the
// events sent with it. Bytes are written the same way as in an export.
TEST(EventHubTest, EntriesWithBytesThatAreNotUTF8GoOutAsValidUTF8) {
  EventHub hub;
  auto sub = hub.Subscribe();
  auto e = std::make_shared<server::Entry>();
  e->ID = 1;
  e->URL = "/caf\xE9";
  e->ReqHeaders = std::make_shared<const engine::Headers>(engine::Headers{{"X-Name", {"M\xFCller"}}});
  e->Logs = {"seen \xE9"};
  hub.PublishEntry(e);
  // A plain event takes another way into the queue than an entry, so its texts are checked too.
  hub.Publish("upnp", json::object{{"error", "gateway \xE9"}});
  std::string batch = EncodeBatch(sub->Take());
  EXPECT_TRUE(isValidUTF8(batch)) << batch;
  for (const char* want : {R"("url":"/caf\udce9")", R"("X-Name":["M\udcfcller"])", R"("logs":["seen \udce9"])",
                           R"("error":"gateway \udce9")"}) {
    EXPECT_NE(batch.find(want), std::string::npos) << want << " in " << batch;
  }
}

}  // namespace
}  // namespace tavolin::app
