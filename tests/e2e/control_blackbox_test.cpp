// Black-box tests of the control API: build/tavolin headless with a token,
// called over loopback as test code calls it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <future>

#include "e2e/server_harness.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;

// Runs the built binary as a child process and checks its control API from outside, with
// hand-written HTTP requests over loopback. An Instance launches the process and reads two
// addresses from its output: the listener, which serves the routes, and the bridge, which serves
// the control API under /__tavolin. Requests pass through call(), which parses the reply into an
// Answer; api() and get() are short forms of it. Tests typically change routes or state through
// the bridge, then look for the effect on the listener and in the journal at /v1/requests. The
// exact ids, visit numbers and counts they expect hold only for a freshly started process.
constexpr const char* kToken = "tok-3f9a1c7e55d24b08";

// Keeps the body twice: as text, for comparisons that must match byte for byte, and parsed, for
// looking up single fields.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  json::value json;  // null when the body is not JSON
};

// Builds the request text by hand, so a test decides exactly which headers go out. An empty token
// leaves out the Authorization header, which lets a test supply its own through extraHeaders; that
// string is pasted in as it is, so each header in it must end with \r\n. The target is not escaped
// either: callers write their own percent escapes.
Answer call(const std::string& addr, const std::string& method, const std::string& target,
            const std::string& body = "", const std::string& token = kToken,
            const std::string& extraHeaders = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  req += extraHeaders;
  req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  // The last argument marks a HEAD request, whose response may announce a length but carries no
  // body to read.
  HTTPResponse r = roundTrip(addr, req, method == "HEAD");
  Answer a{r.status, r.head, r.body, nullptr};
  json::error_code ec;
  // The overload with an error code reports bad JSON through ec instead of throwing, so a plain
  // text or empty body is an ordinary answer here and not a test crash.
  a.json = json::parse(r.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

// Returns an empty string when the body is not an object or has no string under "error". The
// checks come first because at() throws on a missing key, which would hide the body that a failed
// expectation prints.
std::string errorOf(const Answer& a) {
  if (!a.json.is_object() || !a.json.as_object().contains("error") || !a.json.at("error").is_string()) return "";
  return std::string(a.json.at("error").as_string());
}

// Returns -1 when there is no count, so that a missing field cannot pass for an empty journal,
// whose count is 0.
int64_t countOf(const Answer& a) {
  if (!a.json.is_object() || !a.json.as_object().contains("count")) return -1;
  return a.json.at("count").to_number<int64_t>();
}

// One run of build/tavolin: --headless --ephemeral --http 127.0.0.1:0, the
// token in the environment unless `env` says otherwise.
class Instance {
 public:
  // Port 0 lets the system pick a free port, so instances do not collide; the real addresses are
  // then read from the start-up lines. If a line does not come, its address stays empty, and the
  // constructor itself fails no test. The extra arguments follow the fixed ones, and passing an
  // empty env starts the process without a token.
  explicit Instance(std::vector<std::string> extra = {},
                    std::map<std::string, std::string> env = {{"TAVOLIN_CONTROL_TOKEN", kToken}})
      : stderrPath_(dir_.file("stderr")) {
    std::vector<std::string> args = {"--headless", "--ephemeral", "--http", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    // Names that must not reach the child from the shell that runs the tests: a token inherited
    // that way would turn on the API in a test that expects it off.
    const std::vector<std::string> unset = {"TAVOLIN_CONTROL_TOKEN", "TAVOLIN_BRIDGE_ADDR"};
    p_ = std::make_unique<Process>(args, env, stderrPath_, unset);
    // "http: listening on " is 19 characters long, so what is left is the bare host:port that
    // call() takes.
    if (auto line = p_->waitLine("http: listening on ")) http_ = line->substr(19);
    if (auto line = p_->waitLine("page: ")) {
      std::smatch m;
      if (std::regex_search(*line, m, std::regex(R"(127\.0\.0\.1:\d+)"))) bridge_ = m[0];
    }
  }
  // Waits for the child to end before the members go, so it does not outlive the directory that
  // holds its stderr. Tests that have already stopped the process themselves come through here
  // too, so signal() and wait() are then called a second time.
  ~Instance() {
    if (p_) {
      p_->signal(SIGTERM);
      p_->wait();
    }
  }

  Process& process() { return *p_; }
  const std::string& http() const { return http_; }      // the HTTP listener
  const std::string& bridge() const { return bridge_; }  // the bridge: the control API
  const TempDir& dir() const { return dir_; }
  std::string stderrText() const { return readFile(stderrPath_); }

  // Takes the path without the prefix: "/v1/routes" is sent as "/__tavolin/v1/routes". It sends
  // kToken in every case, so an instance started with another token has to be asked through
  // call().
  Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
    return call(bridge_, method, "/__tavolin" + path, body);
  }
  // The routes as the API lists them: id, name and path of each.
  std::string routes() {
    Answer a = api("GET", "/v1/routes");
    // Each route adds "name path;" without its id, in the order the API lists them, so a single
    // string comparison checks both the set and its order.
    std::string out;
    // An answer that is no object comes back in angle brackets, so the failed comparison shows
    // what the server said.
    if (!a.json.is_object()) return "<" + a.body + ">";
    for (const auto& r : a.json.at("routes").as_array()) {
      out += std::string(r.at("name").as_string()) + " " + std::string(r.at("path").as_string()) + ";";
    }
    return out;
  }

 private:
  // Must stay the first member: stderrPath_ is initialised from it, and members are initialised in
  // the order they are declared and destroyed in reverse.
  TempDir dir_;
  std::string stderrPath_;
  std::unique_ptr<Process> p_;
  std::string http_;
  std::string bridge_;
};

// Builds the JSON of a route that answers with fixed text. The serializer escapes the body, so
// quotes or braces in it cannot break the document. "enabled" is left out, and RoutesStateAndReset
// checks that such a route is served all the same.
std::string staticRoute(const std::string& name, const std::string& path, const std::string& body,
                        int status = 200) {
  json::object o;
  o["name"] = name;
  o["path"] = path;
  o["type"] = "text";
  o["script"] = body;
  o["status"] = status;
  return json::serialize(o);
}

// Sends no token, as an ordinary client of a route would, and drops the status; a test that cares
// about the status uses call().
std::string get(const std::string& addr, const std::string& path) {
  return call(addr, "GET", path, "", "").body;
}

TEST(ControlBlackbox, TokenIsNeededComparedAndNeverShown) {
  Instance tv;
  ASSERT_FALSE(tv.bridge().empty());
  Answer none = call(tv.bridge(), "GET", "/__tavolin/v1/routes", "", "");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(errorOf(none), "missing token: send the header Authorization: Bearer TOKEN");
  EXPECT_NE(none.head.find("WWW-Authenticate: Bearer"), std::string::npos) << none.head;

  // Differs from the token in its last character alone, so a comparison of the length or of a
  // leading part would wrongly accept it. The choice between x and y guarantees a change whatever
  // the token ends with; here the final 8 becomes x.
  std::string sameLength(kToken);
  sameLength.back() = sameLength.back() == 'x' ? 'y' : 'x';
  const std::vector<std::pair<std::string, std::string>> wrong = {
      {"a wrong token", "Authorization: Bearer nope\r\n"},
      {"one of the same length", "Authorization: Bearer " + sameLength + "\r\n"},
      {"the token with a prefix", "Authorization: Bearer " + std::string(kToken) + "x\r\n"},
      {"another scheme", "Authorization: Basic " + std::string(kToken) + "\r\n"},
  };
  for (const auto& [what, hdr] : wrong) {
    SCOPED_TRACE(what);
    // The empty token keeps call() from adding its own Authorization header, so hdr is the only
    // one sent.
    Answer a = call(tv.bridge(), "POST", "/__tavolin/v1/reset", "", "", hdr);
    EXPECT_EQ(a.status, 401);
    EXPECT_FALSE(errorOf(a).empty()) << a.body;
    EXPECT_EQ(a.body.find(kToken), std::string::npos);
  }
  // The scheme's name is case-insensitive in HTTP, and spaces around the token are not part of it,
  // so this header must pass.
  EXPECT_EQ(call(tv.bridge(), "GET", "/__tavolin/v1/routes", "", "",
                 "Authorization: bearer   " + std::string(kToken) + "  \r\n").status,
            200);
  EXPECT_EQ(call(tv.bridge(), "GET", "/__tavolin/health", "", "").status, 200);

  // Calls with the token, on the bridge and (refused) on the listener, leave
  // it nowhere: not in the output, the journal or the page's log.
  EXPECT_EQ(tv.api("GET", "/v1/routes").status, 200);
  // Here call() does send the token, to a listener that does not serve the API: the refusal must
  // not record it either.
  EXPECT_EQ(call(tv.http(), "GET", "/__tavolin/v1/routes").status, 404);
  // The body begins {"hello":"ana", and the ten characters {"hello":" come before the name, hence
  // 10.
  EXPECT_EQ(get(tv.http(), "/hello/ana").find("ana"), 10u);
  Answer journal = tv.api("GET", "/v1/requests");
  EXPECT_EQ(countOf(journal), 1) << journal.body;  // the /hello/ana alone
  EXPECT_EQ(journal.body.find(kToken), std::string::npos);
  std::string page = pageURL(tv.process());
  ASSERT_FALSE(page.empty());
  std::string log = bridgeCall(page, "GetLog");
  EXPECT_NE(log.find("/hello/ana"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
  // The process is ended before the output is counted, so that the zero counts below cover
  // everything it wrote, its last lines included.
  tv.process().signal(SIGTERM);
  EXPECT_EQ(tv.process().wait(), 0);
  EXPECT_EQ(tv.process().countLines("control: http://127.0.0.1:"), 1u);
  EXPECT_EQ(tv.process().countLines(kToken), 0u);
  // The token is looked for behind an indent as well, since the access log writes its detail lines
  // with four leading spaces.
  for (const char* prefix : {"", " ", "    "}) EXPECT_EQ(tv.process().countLines(prefix + std::string(kToken)), 0u);
  EXPECT_EQ(tv.stderrText().find(kToken), std::string::npos);
}

TEST(ControlBlackbox, TokenFileAndItsErrors) {
  TempDir dir;
  std::ofstream(dir.file("token")) << "from-a-file-77\n";
  {
    // With an empty env the file is the only source of a token. The file ends with a line feed,
    // yet the token is accepted without one.
    Instance tv({"--control-token-file", dir.file("token")}, {});
    EXPECT_EQ(call(tv.bridge(), "GET", "/__tavolin/v1/routes", "", "from-a-file-77").status, 200);
    EXPECT_EQ(call(tv.bridge(), "GET", "/__tavolin/v1/routes", "", kToken).status, 401);
  }
  // A lone line feed counts as empty, since the line end is not part of the token.
  std::ofstream(dir.file("empty")) << "\n";
  std::ofstream(dir.file("spaced")) << "two words\n";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir.file("empty"), "control token: " + dir.file("empty") + " is empty"},
      {dir.file("spaced"), "control token: want visible ASCII characters without spaces"},
      {dir.file("missing"), "control token: open " + dir.file("missing") + ": no such file or directory"},
  };
  for (const auto& [file, message] : cases) {
    SCOPED_TRACE(file);
    // Started without Instance, which would wait for address lines that a failed start does not
    // print. The process must exit with 1, and the message must be all that stderr holds.
    Process p({"--headless", "--ephemeral", "--http", "127.0.0.1:0", "--control-token-file", file}, {},
              dir.file("err"));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(readFile(dir.file("err")), message + "\n");
  }
}

TEST(ControlBlackbox, OffWithoutATokenButHealthAnswers) {
  Instance tv({}, {});
  // Even a request with a token gets 404 and not 401: with the API off there is no token that
  // could be right.
  Answer a = call(tv.bridge(), "GET", "/__tavolin/v1/routes", "", kToken);
  EXPECT_EQ(a.status, 404);
  EXPECT_NE(errorOf(a).find("the control API is off"), std::string::npos) << a.body;
  EXPECT_EQ(call(tv.bridge(), "GET", "/__tavolin/health", "", "").status, 200);
  EXPECT_EQ(call(tv.http(), "GET", "/__tavolin/health", "", "").status, 200);
  EXPECT_EQ(tv.process().countLines("control: "), 0u);
}

TEST(ControlBlackbox, HealthOnTheBridgeEveryListenerAndTheCommand) {
  Instance tv;
  for (const std::string& addr : {tv.bridge(), tv.http()}) {
    SCOPED_TRACE(addr);
    Answer a = call(addr, "GET", "/__tavolin/health", "", "");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.json.at("status"), "ok");
    EXPECT_EQ(a.json.at("version"), "0.1.0");
    // Both addresses must name the HTTP listener, so a caller who knows only the bridge can find
    // it.
    EXPECT_EQ(a.json.at("listeners").at("httpAddr"), json::value(tv.http()));
  }
  EXPECT_EQ(call(tv.http(), "POST", "/__tavolin/health", "", "").status, 405);
  // The reserved prefix is never a route's, nor recorded.
  EXPECT_EQ(countOf(tv.api("GET", "/v1/requests")), 0);

  // The shell echoes the exit code behind the output, so one string carries both. The three runs
  // expect 0 for a healthy server, 1 when nothing listens and 2 for an unknown option.
  std::string ok = e2e::run("'" + binaryPath() + "' health --http " + tv.http() + "; echo \"exit $?\"");
  EXPECT_NE(ok.find("\"status\":\"ok\""), std::string::npos) << ok;
  EXPECT_NE(ok.find("exit 0"), std::string::npos) << ok;
  std::string closed;
  {
    int c = holdLoopbackPort(closed);
    close(c);  // a port where nothing listens
  }
  std::string refused = e2e::run("'" + binaryPath() + "' health --http " + closed + " 2>&1; echo \"exit $?\"");
  EXPECT_NE(refused.find("health " + closed + ": connect: "), std::string::npos) << refused;
  EXPECT_NE(refused.find("exit 1"), std::string::npos) << refused;
  std::string bad = e2e::run("'" + binaryPath() + "' health --nope 2>&1; echo \"exit $?\"");
  EXPECT_NE(bad.find("exit 2"), std::string::npos) << bad;
}

TEST(ControlBlackbox, ListenerServesTheAPIOnlyWhenAskedAndThePrefixWinsThere) {
  std::string catchAll = R"({"name":"All","path":"/*","type":"text","script":"route"})";
  {
    Instance tv;
    ASSERT_EQ(tv.api("POST", "/v1/routes", catchAll).status, 201);
    Answer a = call(tv.http(), "GET", "/__tavolin/v1/routes");
    EXPECT_EQ(a.status, 404);
    EXPECT_NE(errorOf(a).find("--control-on-listener"), std::string::npos) << a.body;
    // Begins with the same letters, but its first path segment is a different one, so it belongs
    // to the route.
    EXPECT_EQ(get(tv.http(), "/__tavolinx"), "route");
    EXPECT_EQ(countOf(tv.api("GET", "/v1/requests")), 1);  // /__tavolinx alone
  }
  Instance tv({"--control-on-listener"});
  ASSERT_EQ(call(tv.http(), "POST", "/__tavolin/v1/routes", catchAll).status, 201);
  // Id 1 is the Hello route present from the start; the catch-all made just above has a later id.
  EXPECT_EQ(call(tv.http(), "GET", "/__tavolin/v1/routes/1").json.at("name"), "Hello");
  EXPECT_EQ(call(tv.http(), "GET", "/__tavolin/v1/routes", "", "").status, 401);
  // An unknown path under the prefix ends in 404 and does not fall through to the catch-all.
  EXPECT_EQ(call(tv.http(), "GET", "/__tavolin/nothing-here").status, 404);
  EXPECT_EQ(get(tv.http(), "/anything"), "route");
}

TEST(ControlBlackbox, RoutesStateAndReset) {
  Instance tv;
  ASSERT_EQ(tv.routes(), "Hello /hello/:name;");
  Answer made = tv.api("POST", "/v1/routes", staticRoute("Orders", "orders", "none yet", 201));
  ASSERT_EQ(made.status, 201) << made.body;
  // The server assigns the id; the route's own path and the expected state further down are built
  // from it.
  int64_t id = made.json.at("id").as_int64();
  EXPECT_EQ(made.json.at("path"), "/orders");    // the editor's path rule
  EXPECT_EQ(made.json.at("enabled"), true);      // a route put is a route served
  EXPECT_EQ(call(tv.http(), "POST", "/orders", "", "").status, 201);

  std::string path = "/v1/routes/" + std::to_string(id);
  EXPECT_EQ(tv.api("GET", path).json.at("name"), "Orders");
  // The replacement carries status 200 where the first version had 201, and the route must keep
  // its place in the order.
  Answer changed = tv.api("PUT", path, staticRoute("Orders", "/orders", "changed"));
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.json.at("position"), made.json.at("position"));
  EXPECT_EQ(get(tv.http(), "/orders"), "changed");

  // State: the route's ctx.kv through the Hello route, then set by hand.
  EXPECT_EQ(get(tv.http(), "/hello/ana"), R"({"hello":"ana","visits":1})");
  EXPECT_EQ(tv.api("GET", "/v1/state/routes/1").body, R"({"visits":1})");
  // The body is parsed as JSON, so the spaces around it vanish and the number 41 is stored, not a
  // text. The next visit adds one to it, which gives the 42 below.
  EXPECT_EQ(tv.api("PUT", "/v1/state/routes/1/visits", " 41 ").body, R"({"key":"visits","value":41})");
  EXPECT_EQ(get(tv.http(), "/hello/ana"), R"({"hello":"ana","visits":42})");
  // The escaped slash stays inside the key; a bare one would split the path. The answer shows the
  // key decoded, as a/b.
  EXPECT_EQ(tv.api("PUT", "/v1/state/shared/a%2Fb", R"({"x":[1,2]})").status, 200);
  EXPECT_EQ(tv.api("GET", "/v1/state/shared/a%2Fb").body, R"({"key":"a/b","value":{"x":[1,2]}})");
  // Compares the whole text, so the order matters: shared first, then the routes by id. A route
  // that has stored nothing still appears, with an empty object.
  EXPECT_EQ(tv.api("GET", "/v1/state").body,
            R"({"shared":{"a/b":{"x":[1,2]}},"routes":{"1":{"visits":42},")" + std::to_string(id) + R"(":{}}})");
  EXPECT_EQ(tv.api("DELETE", "/v1/state/shared/a%2Fb").status, 200);
  EXPECT_EQ(tv.api("GET", "/v1/state/shared").body, "{}");

  EXPECT_EQ(tv.api("DELETE", path).json.at("deleted"), id);
  EXPECT_EQ(tv.api("GET", path).status, 404);

  // Reset: the routes of the start, empty state, log and journal.
  ASSERT_EQ(tv.api("POST", "/v1/routes", staticRoute("Extra", "/extra", "x")).status, 201);
  ASSERT_EQ(tv.api("PUT", "/v1/state/shared/k", "1").status, 200);
  Answer reset = tv.api("POST", "/v1/reset");
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(tv.routes(), "Hello /hello/:name;");
  EXPECT_EQ(tv.api("GET", "/v1/state/shared").body, "{}");
  EXPECT_EQ(countOf(tv.api("GET", "/v1/requests")), 0);
  // The count had reached 42, so a 1 here proves that the route's own state was cleared along with
  // the shared one.
  EXPECT_EQ(get(tv.http(), "/hello/bo"), R"({"hello":"bo","visits":1})");
  EXPECT_EQ(get(tv.http(), "/extra").find("Tavolin: no route matches"), 0u);
}

TEST(ControlBlackbox, ResetReadsTheRoutesFileAgain) {
  TempDir dir;
  std::string file = dir.file("routes.json");
  std::ofstream(file) << R"({"routes":[{"name":"Ping","path":"/ping","type":"text","script":"pong","enabled":true}]})";
  Instance tv({"--routes", file});
  ASSERT_EQ(tv.routes(), "Ping /ping;");
  // Replaces the routes in the running process alone. Were the new set written to the file, the
  // reset below would bring back Other instead of Ping.
  ASSERT_EQ(tv.api("PUT", "/v1/routes", "[" + staticRoute("Other", "/other", "o") + "]").status, 200);
  EXPECT_EQ(tv.routes(), "Other /other;");
  EXPECT_EQ(tv.api("POST", "/v1/reset").status, 200);
  EXPECT_EQ(tv.routes(), "Ping /ping;");
  // A file that no longer reads: the reset fails and changes nothing.
  ASSERT_EQ(tv.api("PUT", "/v1/state/shared/k", "1").status, 200);
  // The temporary stream truncates the file and closes it at the end of the statement, so the
  // broken text is on disk before the reset is asked for.
  std::ofstream(file) << "{ broken";
  Answer failed = tv.api("POST", "/v1/reset");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(errorOf(failed).rfind("read routes: " + file + ":1:", 0), 0u) << failed.body;
  EXPECT_EQ(tv.api("GET", "/v1/state/shared").body, R"({"k":1})");
  EXPECT_EQ(tv.routes(), "Ping /ping;");
}

TEST(ControlBlackbox, ReplaceIsAtomic) {
  Instance tv;
  ASSERT_EQ(tv.api("PUT", "/v1/routes",
                    "[" + staticRoute("A", "/a", "a") + "," + staticRoute("B", "/b", "b") + "]")
                .status,
            200);
  ASSERT_EQ(get(tv.http(), "/a"), "a");

  // One route in three that the editor refuses: nothing changes.
  std::string bad = R"({"name":"Broken","path":"/x","script":"export default (req) => {"})";
  // Sends the set as an object with "routes", where the call above sent a bare array; both forms
  // are accepted. Only the middle route is bad: the third has the body "{", which is fine as text
  // because it is not parsed. So exactly one problem is expected, at index 1, and neither good
  // neighbour may be saved.
  Answer refused = tv.api("PUT", "/v1/routes",
                           "{\"routes\":[" + staticRoute("C", "/c", "c") + "," + bad + "," +
                               staticRoute("D", "/d", "{", 200) + "]}");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(errorOf(refused).rfind("routes[1] \"Broken\": ", 0), 0u) << refused.body;
  ASSERT_TRUE(refused.json.at("problems").is_array());
  EXPECT_EQ(refused.json.at("problems").as_array().size(), 1u);
  EXPECT_EQ(refused.json.at("problems").at(0).at("index"), 1);
  EXPECT_EQ(tv.routes(), "A /a;B /b;");
  EXPECT_EQ(get(tv.http(), "/a"), "a");

  // A good set serves as soon as the call returns, and the old one is gone.
  Answer done = tv.api("PUT", "/v1/routes", "[" + staticRoute("C", "/c", "c") + "," +
                                                 R"({"name":"D","path":"/d","type":"json","script":"{}"})" + "]");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json.at("routes").as_array().size(), 2u);
  EXPECT_EQ(get(tv.http(), "/c"), "c");
  EXPECT_EQ(get(tv.http(), "/d"), "{}");
  EXPECT_EQ(get(tv.http(), "/a").find("Tavolin: no route matches"), 0u);
}

TEST(ControlBlackbox, BadInputGetsAJSONErrorAndChangesNothing) {
  Instance tv;
  ASSERT_EQ(tv.api("PUT", "/v1/state/shared/k", "1").status, 200);
  std::string before = tv.routes();
  // An empty error accepts any message, for cases whose wording comes from the script engine; the
  // status and the JSON form are still checked.
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;  // the error's beginning
  };
  // Status 400 stands for input that cannot be read as what the call wants, 422 for a readable
  // route that the route checks refuse. Positions count from 1: in {"name": } the closing brace is
  // the tenth character, hence column 10.
  const std::vector<Case> cases = {
      {"POST", "/v1/routes", "", 400, "the body is empty: want JSON"},
      {"POST", "/v1/routes", "{\"name\": }", 400, "the body is not JSON: syntax error at line 1 column 10"},
      {"POST", "/v1/routes", "[1]", 400, "route: expected an object"},
      {"POST", "/v1/routes", R"({"path":"/x","status":"201"})", 400, "route.status: expected an integer"},
      {"POST", "/v1/routes", R"({"path":"/x","type":"yaml"})", 422, "unknown response type \"yaml\""},
      {"POST", "/v1/routes", R"({"path":"/x","type":"json","script":"{"})", 422, "invalid JSON: "},
      {"POST", "/v1/routes", R"({"path":"/x","type":"text","status":1000})", 422, "invalid status 1000 (want 100-999)"},
      {"PUT", "/v1/routes", R"({"nope":[]})", 400, "want an array of routes or an export document"},
      {"PUT", "/v1/routes", R"([{"path":"/x"}, 3])", 400, "routes[1]: expected an object"},
      {"PATCH", "/v1/routes", "", 405, "method PATCH is not allowed here (want GET, POST, PUT)"},
      {"GET", "/v1/routes/abc", "", 400, "route id \"abc\" is not a positive integer"},
      {"GET", "/v1/routes/999", "", 404, "route 999 not found"},
      {"PUT", "/v1/routes/1", R"({"id":2,"path":"/x"})", 400, "the body's id 2 is not the path's 1"},
      {"PUT", "/v1/routes/1", R"({"path":"/x","script":"syntax error("})", 422, ""},
      {"DELETE", "/v1/routes/999", "", 404, "route 999 not found"},
      {"PUT", "/v1/state/shared/k", "{bad", 400, "value is not JSON: "},
      {"PUT", "/v1/state/shared/k", "", 400, "value is not JSON: the body is empty"},
      {"PUT", "/v1/state/routes/999/k", "1", 404, "route 999 not found"},
      {"GET", "/v1/state/routes/x", "", 400, "route id \"x\" is not a positive integer"},
      {"GET", "/v1/state/shared/none", "", 404, "key \"none\" not found in shared"},
      {"POST", "/v1/state", "", 405, "method POST is not allowed here"},
      {"GET", "/v1/state/elsewhere", "", 404, "no such endpoint: "},
      {"GET", "/v1/reset", "", 405, "method GET is not allowed here (want POST)"},
      {"GET", "/v1/requests?colour=red", "", 400, "unknown parameter \"colour\""},
      {"GET", "/v1/requests?status=2x", "", 400, "status: want a code (201) or a class (4xx)"},
      {"GET", "/v1/requests?atLeast=0", "", 400, "atLeast: want 1 to "},
      {"GET", "/v1/requests?atLeast=1&timeoutMs=99999999", "", 400, "timeoutMs: want 0 to 600000"},
      {"GET", "/v1/requests?timeoutMs=5", "", 400, "timeoutMs: wants atLeast"},
      {"GET", "/v1/requests?json=order", "", 400, "json: the path \"order\" must begin with /"},
      {"GET", "/v1/requests?path=orders", "", 400, "path: want a pattern that begins with /"},
      {"GET", "/v1/requests?method=GET&method=POST", "", 400, "method: given more than once"},
      {"GET", "/v1/requests?body=%zz", "", 400, "bad percent escape in "},
      {"PUT", "/v1/requests", "", 405, "method PUT is not allowed here"},
      {"GET", "/v2/routes", "", 404, "no such endpoint: GET \"/__tavolin/v2/routes\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Answer a = tv.api(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    ASSERT_TRUE(a.json.is_object()) << a.body;
    EXPECT_EQ(errorOf(a).rfind(c.error, 0), 0u) << a.body;
    EXPECT_NE(a.head.find("Content-Type: application/json"), std::string::npos);
  }
  EXPECT_EQ(tv.routes(), before);
  // The full text shows that the refused writes left k at 1 and made no entry for route 999.
  EXPECT_EQ(tv.api("GET", "/v1/state").body, R"({"shared":{"k":1},"routes":{"1":{}}})");
}

TEST(ControlBlackbox, QueriesFilterTheJournal) {
  Instance tv;
  std::string orders = R"({"name":"Orders","path":"/orders/:id","type":"json","script":"{}","status":201})";
  ASSERT_EQ(tv.api("POST", "/v1/routes", orders).status, 201);
  // Sends to the listener without a token, so these are ordinary exchanges that the journal
  // records. The health call below goes to the bridge and must not add to the three.
  auto send = [&](const std::string& method, const std::string& target, const std::string& body,
                  const std::string& headers = "") { return call(tv.http(), method, target, body, "", headers); };
  int64_t before = 0;
  {
    Answer h = call(tv.bridge(), "GET", "/__tavolin/health", "", "");
    ASSERT_EQ(h.status, 200);
  }
  send("POST", "/orders/7?page=2&tag=a+b", R"({"order":{"id":7,"status":"paid"},"items":[{"sku":"A1"}]})",
       "X-Trace: abc\r\n");
  send("GET", "/orders/8", "");
  send("DELETE", "/nothing", "");
  Answer all = tv.api("GET", "/v1/requests");
  ASSERT_EQ(countOf(all), 3) << all.body;
  // The first entry is the oldest. Its time and id serve as the bounds of the since, until and
  // afterId cases.
  before = all.json.at("requests").at(0).at("time").as_int64();
  int64_t firstID = all.json.at("requests").at(0).at("id").as_int64();
  EXPECT_EQ(all.json.at("requests").at(0).at("url"), "/orders/7?page=2&tag=a+b");
  // Each number counts matches among the three requests sent above. "since" includes its bound and
  // "until" does not, so the oldest entry's time gives 3 and 0; "afterId" leaves out the id it
  // names, which gives 2. The sent tag=a+b is decoded to "a b", so a%20b finds it. In the json
  // cases 7.0 equals 7, paid matches with or without quotes, and a path without a value asks only
  // that it exists.
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"method=POST", 1},
      {"method=get,delete", 2},
      {"path=/orders/:id", 2},
      {"path=/orders/*", 2},
      {"path=/orders", 0},
      {"host=127.0.0.1", 3},
      {"host=*.example.com", 0},
      {"header=x-trace", 1},
      {"header=X-Trace:abc", 1},
      {"header=X-Trace:abd", 0},
      {"query=page=2", 1},
      {"query=tag=a%20b", 1},
      {"query=page&query=tag", 1},
      {"query=page=3", 0},
      {"body=%22paid%22", 1},
      {"json=/order/id=7", 1},
      {"json=/order/id=7.0", 1},
      {"json=/order/status=paid", 1},
      {"json=/items/0/sku=%22A1%22", 1},
      {"json=/order", 1},
      {"json=/order/id=8", 0},
      {"route=Orders", 2},
      {"route=2", 2},
      {"status=201", 2},
      {"status=4xx", 1},
      {"since=" + std::to_string(before), 3},
      {"until=" + std::to_string(before), 0},
      {"afterId=" + std::to_string(firstID), 2},
      {"source=http", 3},
      {"method=GET&status=201&path=/orders/8", 1},
  };
  for (const auto& [query, n] : cases) {
    SCOPED_TRACE(query);
    // countOnly leaves the list out, so the whole body can be compared.
    Answer a = tv.api("GET", "/v1/requests?countOnly=true&" + query);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"count\":" + std::to_string(n) + "}");
  }
  Answer limited = tv.api("GET", "/v1/requests?limit=1&path=/orders/*");
  // The limit shortens the list and not the count: two requests match, one is returned.
  EXPECT_EQ(countOf(limited), 2);
  EXPECT_EQ(limited.json.at("requests").as_array().size(), 1u);
  EXPECT_EQ(tv.api("DELETE", "/v1/requests").status, 200);
  EXPECT_EQ(countOf(tv.api("GET", "/v1/requests")), 0);
}

TEST(ControlBlackbox, JournalKeepsItsBoundAndSaysWhenItOverflowed) {
  Instance tv({"--journal", "3"});
  // Three exchanges fill the journal exactly, which is not yet an overflow. The two after them
  // push out /hello/0 and /hello/1, hence 2 dropped and /hello/2 as the oldest left.
  for (int i = 0; i < 3; ++i) get(tv.http(), "/hello/" + std::to_string(i));
  EXPECT_EQ(tv.api("GET", "/v1/requests?countOnly=true").body, R"({"count":3})");
  get(tv.http(), "/hello/3");
  get(tv.http(), "/hello/4");
  Answer over = tv.api("GET", "/v1/requests?path=/hello/:n");
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(errorOf(over),
            "the journal overflowed: 2 exchanges since the last reset were dropped (it keeps 3; start Tavolin "
            "with a larger --journal, or reset more often)");
  EXPECT_EQ(over.json.at("dropped"), 2);
  EXPECT_EQ(over.json.at("count"), 3);
  EXPECT_EQ(over.json.at("requests").at(0).at("url"), "/hello/2");  // the newest three stay
  EXPECT_EQ(tv.api("GET", "/v1/requests?countOnly=true").status, 507);
  // A long poll of an overflowed journal answers at once, with the overflow.
  EXPECT_EQ(tv.api("GET", "/v1/requests?atLeast=9&timeoutMs=60000").status, 507);
  // Emptying the journal also clears the overflow, so the next query answers normally again.
  EXPECT_EQ(tv.api("DELETE", "/v1/requests").status, 200);
  EXPECT_EQ(tv.api("GET", "/v1/requests?countOnly=true").body, R"({"count":0})");
}

TEST(ControlBlackbox, JournalCutsBodiesAt64KiB) {
  Instance tv;
  std::string echo = R"js({"name":"Echo","path":"/echo","script":"export default (req) => req.text()"})js";
  ASSERT_EQ(tv.api("POST", "/v1/routes", echo).status, 201);
  // 100 KiB is 102400 bytes, above the 65536 that the journal keeps of a body. The client must
  // still get the full echo: only the record is cut, in both directions.
  std::string body(100 * 1024, 'b');
  Answer echoed = call(tv.http(), "POST", "/echo", body, "");
  ASSERT_EQ(echoed.body.size(), body.size());
  Answer a = tv.api("GET", "/v1/requests?path=/echo");
  ASSERT_EQ(countOf(a), 1) << a.body.substr(0, 200);
  const auto& e = a.json.at("requests").at(0);
  EXPECT_EQ(e.at("reqBody").as_string().size(), 65536u);
  EXPECT_EQ(e.at("respBody").as_string().size(), 65536u);
  EXPECT_EQ(e.at("truncated"), true);
  EXPECT_EQ(countOf(tv.api("GET", "/v1/requests?body=bbbb")), 1);
}

TEST(ControlBlackbox, LongPollAnswersSoonAfterTheMatchingRequest) {
  using Clock = std::chrono::steady_clock;
  Instance tv;
  std::string poll = "GET /__tavolin/v1/requests?path=/hello/late&atLeast=1&timeoutMs=30000 HTTP/1.1\r\nHost: " +
                     tv.bridge() + "\r\nAuthorization: Bearer " + kToken + "\r\nConnection: close\r\n\r\n";
  // Uses a raw socket because call() would block until the poll is answered, while this test has
  // to send other requests in the meantime.
  int fd = dial(tv.bridge());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, poll));
  // Another request first: answered while the poll keeps waiting.
  EXPECT_EQ(get(tv.http(), "/hello/early").find("early"), 10u);
  EXPECT_EQ(countOf(tv.api("GET", "/v1/requests")), 1);
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 makes poll() ask only whether bytes are readable now, so the result 0 means
  // that no answer has come yet.
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the poll answered before its request came";
  auto sent = Clock::now();
  EXPECT_EQ(get(tv.http(), "/hello/late").find("late"), 10u);
  auto answered = Clock::now();
  std::string buffer;
  // The read gives up after 20 s, before the 30 s of the request run out, so an answer caused by
  // the server's own timeout would not arrive in time to pass.
  HTTPResponse r = readResponse(fd, buffer, false, 20s);
  auto woke = Clock::now();
  close(fd);
  EXPECT_EQ(r.status, 200) << r.body;
  json::value v = json::parse(r.body);
  EXPECT_EQ(v.at("count"), 1);
  EXPECT_EQ(v.at("requests").at(0).at("url"), "/hello/late");
  // Well within the 30 s it may wait: the match wakes it (about a
  // millisecond here; the bound allows for a loaded machine and sanitizers).
  EXPECT_LT(woke - answered, 2s);
  EXPECT_LT(woke - sent, 3s);
}

TEST(ControlBlackbox, LongPollTimesOutWith408AndTheCount) {
  using Clock = std::chrono::steady_clock;
  Instance tv;
  get(tv.http(), "/hello/one");
  auto start = Clock::now();
  // One request matches and two are wanted, so this call can only end by its timeout. The lower
  // bound on the time shows that it did wait.
  Answer a = tv.api("GET", "/v1/requests?path=/hello/:n&atLeast=2&timeoutMs=300");
  auto took = Clock::now() - start;
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(errorOf(a), "timed out after 300 ms: 1 of 2 requests matched");
  EXPECT_EQ(countOf(a), 1);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
  // Enough already there: at once.
  Answer now = tv.api("GET", "/v1/requests?path=/hello/:n&atLeast=1&timeoutMs=60000&countOnly=true");
  EXPECT_EQ(now.status, 200);
  EXPECT_EQ(now.body, R"({"count":1})");
  // Several waiting at once, each answered by its own match.
  auto waitFor = [&](const std::string& name) {
    // launch::async gives each poll a thread of its own. The name is copied because the lambda
    // outlives the parameter; tv is held by reference, so both results are fetched before the test
    // ends.
    return std::async(std::launch::async, [&tv, name] {
      return tv.api("GET", "/v1/requests?countOnly=true&atLeast=1&timeoutMs=30000&path=/hello/" + name).status;
    });
  };
  // The requests are sent in the opposite order to the polls, so each poll must react to its own
  // path. It does not matter whether a poll or its request arrives first, since entries already in
  // the journal count too.
  auto x = waitFor("x"), y = waitFor("y");
  get(tv.http(), "/hello/y");
  get(tv.http(), "/hello/x");
  EXPECT_EQ(x.get(), 200);
  EXPECT_EQ(y.get(), 200);
}

TEST(ControlBlackbox, AccessLogLines) {
  {
    Instance tv;  // text by default, headless
    // The doubled backslash belongs to the JSON: decoded, the script holds \n, which JavaScript
    // turns into a line feed. So the second ctx.log call writes two lines.
    std::string logging = R"js({"name":"Log","path":"/log","script":)js"
                          R"js("export default (req, ctx) => { ctx.log('one'); ctx.log('two\\nlines'); return 'ok' }"})js";
    ASSERT_EQ(tv.api("POST", "/v1/routes", logging).status, 201);
    get(tv.http(), "/log?x=1");
    get(tv.http(), "/evil%0A2099-01-01T00:00:00.000Z%20forged");
    auto line = tv.process().waitLine("    two");
    ASSERT_TRUE(line);
    tv.process().signal(SIGTERM);
    ASSERT_EQ(tv.process().wait(), 0);
    // Must match the entire line: time in UTC, client address, request, status, route name and
    // duration in milliseconds.
    std::regex first(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z http 127\.0\.0\.1:\d+ GET /log\?x=1 200 "Log" \d+\.\d{3}ms)");
    // A message with a line feed is split and each piece gets the indent, so logged text cannot
    // start a line that looks like an exchange.
    EXPECT_EQ(tv.process().countLines("    one"), 1u);
    EXPECT_EQ(tv.process().countLines("    two"), 1u);
    EXPECT_EQ(tv.process().countLines("    lines"), 1u);
    EXPECT_EQ(tv.process().countLines("    error: no route matches"), 1u);
    EXPECT_EQ(tv.process().countLines("2099"), 0u);  // the path's line feed is written as \x0a
    // An exchange's line begins with its time stamp, so the first two digits of the year are
    // enough to find it.
    auto logLine = tv.process().waitLine("20", 1s);  // the first exchange's line
    ASSERT_TRUE(logLine);
    EXPECT_TRUE(std::regex_match(*logLine, first)) << *logLine;
  }
  {
    Instance tv({"--log", "json"});
    get(tv.http(), "/hello/j");
    // In this format one line holds the whole exchange as an object, with the script's messages
    // inside it instead of on indented lines.
    auto line = tv.process().waitLine("{\"id\":");
    ASSERT_TRUE(line);
    json::value v = json::parse(*line);
    EXPECT_EQ(v.at("url"), "/hello/j");
    EXPECT_EQ(v.at("status"), 200);
    EXPECT_EQ(v.at("logs").at(0), "hello from 127.0.0.1 visit 1");
  }
  {
    Instance tv({"--log", "off"});
    get(tv.http(), "/hello/quiet");
    // With logging off there is no line to wait for, so a long poll makes sure that the exchange
    // was recorded before the process is stopped.
    EXPECT_EQ(tv.api("GET", "/v1/requests?countOnly=true&atLeast=1&timeoutMs=5000").body, R"({"count":1})");
    tv.process().signal(SIGTERM);
    ASSERT_EQ(tv.process().wait(), 0);
    EXPECT_EQ(tv.process().countLines("20"), 0u);
  }
  // An unknown log format is a usage error, with exit code 2 like the unknown option of the health
  // command.
  Process bad({"--headless", "--log", "yaml"}, {}, "/dev/null");
  EXPECT_EQ(bad.wait(), 2);
}

}  // namespace
}  // namespace tavolin::e2e
