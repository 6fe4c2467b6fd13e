// build/tavolin's static answers as real clients see them (curl and
// Python's http.client): the route's headers and delay, the CORS answers of
// --cors, and a hand-written routes file whose problems are named.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/server_harness.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// Waits up to 10 s for `text` in the file at `path`; its content then.
std::string waitForText(const std::string& path, const std::string& text) {
  std::string got;
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    got = readFile(path);
    if (got.find(text) != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  return got;
}

// build/tavolin --headless --ephemeral --routes FILE on a free port, with
// `extra` arguments; its address and page.
struct Running {
  Running(const TempDir& dir, const std::string& routes, std::vector<std::string> extra = {}) {
    writeText(dir.file("routes.json"), routes);
    std::vector<std::string> args = {"--headless", "--ephemeral", "--routes", dir.file("routes.json"),
                                     "--http", "127.0.0.1:0", "--https", ""};
    args.insert(args.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(args, std::map<std::string, std::string>{{"TMPDIR", dir.path()}},
                                     dir.file("stderr"));
    if (auto line = proc->waitLine("http: listening on ", 10s)) addr = line->substr(19);
    page = pageURL(*proc);
  }
  ~Running() {
    proc->signal(SIGTERM);
    proc->wait();
  }
  std::unique_ptr<Process> proc;
  std::string addr;
  std::string page;
};

// Runs a Python program with the listener's address as its argument; what
// it prints.
std::string python(const TempDir& dir, const std::string& program, const std::string& addr) {
  std::string file = dir.file("client.py");
  writeText(file, program);
  return run("python3 " + file + " " + addr);
}

constexpr const char* kStaticRoutes = R"({"tavolin": 1, "routes": [
  {"name": "Page", "method": "GET", "path": "/page", "type": "text", "script": "<p>hi</p>",
   "headers": [{"name": "Content-Type", "value": "text/html; charset=utf-8"},
               {"name": "X-Upstream", "value": "a"},
               {"name": "Set-Cookie", "value": "a=1; Path=/"},
               {"name": "Set-Cookie", "value": "b=2; Path=/"}]},
  {"name": "Slow", "method": "GET", "path": "/slow", "type": "json", "script": "{\"slow\": true}", "delayMs": 1500},
  {"name": "Plain", "method": "GET", "path": "/plain", "type": "json", "script": "{}"},
  {"name": "Moved", "method": "GET", "path": "/old", "type": "text", "status": 301,
   "headers": [{"name": "Location", "value": "/page"}]}
]})";

TEST(StaticsBlackbox, HeadersAndDelayReachTheClient) {
  TempDir dir;
  Running t(dir, kStaticRoutes);
  ASSERT_FALSE(t.addr.empty()) << readFile(dir.file("stderr"));

  // http.client sees every header, both cookies, and the route's type.
  std::string got = python(dir, R"PY(
import http.client, sys
host, port = sys.argv[1].rsplit(":", 1)
c = http.client.HTTPConnection(host, int(port), timeout=20)
c.request("GET", "/page")
r = c.getresponse()
body = r.read().decode()
print(r.status, r.getheader("Content-Type"), r.getheader("X-Upstream"), r.getheader("Content-Length"), body)
print(" | ".join(r.msg.get_all("Set-Cookie")))
)PY",
                           t.addr);
  EXPECT_EQ(got, "200 text/html; charset=utf-8 a 9 <p>hi</p>\na=1; Path=/ | b=2; Path=/\n");

  // curl follows the redirect that the Location makes.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code} %{redirect_url}' 'http://" + t.addr + "/old'"),
            "301 http://" + t.addr + "/page");
  EXPECT_EQ(curl("-L 'http://" + t.addr + "/old'"), "<p>hi</p>");

  // The delay holds this answer back and nothing else: a request on another
  // connection meanwhile is answered at once.
  got = python(dir, R"PY(
import http.client, sys, threading, time
host, port = sys.argv[1].rsplit(":", 1)
out = {}
def slow():
    c = http.client.HTTPConnection(host, int(port), timeout=20)
    t0 = time.monotonic()
    c.request("GET", "/slow")
    r = c.getresponse()
    out["slow"] = (r.status, r.read().decode(), time.monotonic() - t0)
th = threading.Thread(target=slow)
th.start()
time.sleep(0.2)
c = http.client.HTTPConnection(host, int(port), timeout=20)
t0 = time.monotonic()
c.request("GET", "/plain")
r = c.getresponse()
r.read()
plain = time.monotonic() - t0
th.join()
s = out["slow"]
print(s[0], s[1], "waited" if s[2] >= 1.5 else "early %.3f" % s[2], "other at once" if plain < 1.0 else "other waited")
)PY",
               t.addr);
  EXPECT_EQ(got, "200 {\"slow\": true} waited other at once\n");
}

constexpr const char* kCorsRoutes = R"J({"routes": [
  {"name": "Items", "method": "GET", "path": "/api/items", "type": "json", "script": "[1, 2]",
   "headers": [{"name": "X-Total", "value": "2"}]},
  {"name": "Echo", "method": "POST", "path": "/api/echo",
   "script": "export default (req) => ({ headers: { 'X-Seen': req.header('x-custom') }, json: req.json() })"}
]})J";

// A browser's preflight and the requests after it, as http.client sends
// them; the first line is the preflight's answer.
constexpr const char* kCorsClient = R"PY(
import http.client, json, sys
host, port = sys.argv[1].rsplit(":", 1)
origin = "http://127.0.0.2:5173"
c = http.client.HTTPConnection(host, int(port), timeout=20)
c.request("OPTIONS", "/api/echo", headers={"Origin": origin, "Access-Control-Request-Method": "POST",
                                           "Access-Control-Request-Headers": "content-type, x-custom"})
r = c.getresponse()
r.read()
print(r.status, r.getheader("Access-Control-Allow-Origin"), r.getheader("Access-Control-Allow-Headers"),
      r.getheader("Access-Control-Allow-Credentials"), r.getheader("Access-Control-Max-Age"),
      "POST" in (r.getheader("Access-Control-Allow-Methods") or ""))
c.request("POST", "/api/echo", body=json.dumps({"n": 1}),
          headers={"Origin": origin, "Content-Type": "application/json", "X-Custom": "v"})
r = c.getresponse()
body = r.read().decode()
print(r.status, r.getheader("Access-Control-Allow-Origin"), r.getheader("Vary"),
      r.getheader("Access-Control-Expose-Headers"), body)
c.request("GET", "/api/items", headers={"Origin": origin})
r = c.getresponse()
body = r.read().decode()
print(r.status, r.getheader("Access-Control-Allow-Origin"), r.getheader("Access-Control-Expose-Headers"), body)
c.request("GET", "/api/items")
r = c.getresponse()
r.read()
print(r.status, r.getheader("Access-Control-Allow-Origin"))
)PY";

TEST(StaticsBlackbox, CorsAnswersPreflightsAndSimpleRequests) {
  TempDir dir;
  {
    Running t(dir, kCorsRoutes, {"--cors"});
    ASSERT_FALSE(t.addr.empty()) << readFile(dir.file("stderr"));
    EXPECT_EQ(python(dir, kCorsClient, t.addr),
              "204 http://127.0.0.2:5173 content-type, x-custom true 600 True\n"
              "200 http://127.0.0.2:5173 Origin Content-Type, X-Seen {\"n\":1}\n"
              "200 http://127.0.0.2:5173 Content-Type, X-Total [1, 2]\n"
              "200 None\n");
    // The log names who answered the preflight.
    ASSERT_FALSE(t.page.empty());
    json::value log = json::parse(bridgeCall(t.page, "GetLog"));
    ASSERT_EQ(log.at("result").as_array().size(), 4u) << log;
    EXPECT_EQ(log.at("result").at(0).at("source"), "cors");
    EXPECT_EQ(log.at("result").at(0).at("status"), 204);
    EXPECT_EQ(log.at("result").at(1).at("source"), "http");

    // curl: the same, and the setting is off in the database all along.
    std::string head = curl("-i -X OPTIONS -H 'Origin: http://127.0.0.2:5173' -H 'Access-Control-Request-Method: PUT' "
                            "'http://" + t.addr + "/anything'");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 204 No Content\r\n")) << head;
    EXPECT_NE(head.find("\r\nAccess-Control-Allow-Origin: http://127.0.0.2:5173\r\n"), std::string::npos) << head;
    EXPECT_EQ(json::parse(bridgeCall(t.page, "GetInfo")).at("result").at("settings").at("cors"), false);
  }
  // Without it, a preflight is a request like any other: no route, 404.
  TempDir off;
  Running t(off, kCorsRoutes);
  ASSERT_FALSE(t.addr.empty());
  EXPECT_EQ(python(off, kCorsClient, t.addr),
            "404 None None None None False\n"
            "200 None None None {\"n\":1}\n"
            "200 None None [1, 2]\n"
            "200 None\n");
}

TEST(StaticsBlackbox, RoutesFileProblemsAreNamedAndTheRoutesServe) {
  TempDir dir;
  Running t(dir, R"({"routes": [
  {"name": "Ping", "path": "/ping", "type": "text", "script": "pong"},
  {"name": "Orders", "path": "/orders",
   "script": "export default () => {"},
  {"name": "Off", "path": "/off", "type": "text", "script": "x", "enabled": false}
]})");
  ASSERT_FALSE(t.addr.empty()) << readFile(dir.file("stderr"));
  std::string file = dir.file("routes.json");
  std::string summary = "routes: 3 from " + file + " (1 disabled, 1 with problems)\n";
  std::string err = waitForText(dir.file("stderr"), summary);
  EXPECT_NE(err.find(summary), std::string::npos) << err;
  EXPECT_NE(err.find(file + ":4:14: route \"Orders\": script does not compile: "), std::string::npos) << err;
  EXPECT_LT(err.find("route \"Orders\""), err.find(summary)) << "the problems come before the summary";

  // A route without "enabled" answers; one with a problem loads as it is.
  EXPECT_EQ(curl("'http://" + t.addr + "/ping'"), "pong");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' 'http://" + t.addr + "/orders'"), "500");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' 'http://" + t.addr + "/off'"), "404");
  // The page learns where the routes come from.
  ASSERT_FALSE(t.page.empty());
  EXPECT_EQ(json::parse(bridgeCall(t.page, "GetInfo")).at("result").at("routesFile"), json::value(file));

  // Mended, the next load says so.
  writeText(file, R"({"routes": [{"name": "Ping", "path": "/ping", "type": "text", "script": "pong 2"}]})");
  std::string mended = "routes: 1 from " + file + " (0 disabled, 0 with problems)\n";
  err = waitForText(dir.file("stderr"), mended);
  EXPECT_NE(err.find(mended), std::string::npos) << err;
  EXPECT_EQ(curl("'http://" + t.addr + "/ping'"), "pong 2");
}

}  // namespace
}  // namespace tavolin::e2e
