// build/tavolin with an upstream of the test's own on 127.0.0.1 (a small
// Python http.server): requests that match no route are passed through with
// their headers and body, upstream failures answer 502, recording leaves
// routes that answer alike once the upstream is gone, and Tavolin made its
// own upstream stops at once.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <string>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Echoes each request as JSON (with the port it serves on); /slow answers
// after 3 s, /fail with 500, /doc with XML, /png with bytes, /big?n=N with
// N bytes, /moved with a redirect, a conditional request with 304; the
// /raw/ paths send answers no http.server would write.
constexpr const char* kUpstreamScript = R"PY(
import http.server, json, sys, time
RAW = {
    "/raw/fold": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Fold: one\r\n two: three\r\n"
                 b"Content-Length: 2\r\n\r\nok",
    "/raw/lengths": b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
                    b"Content-Length: 5\r\n\r\nokabc",
    "/raw/switch": b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n",
}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        if self.path in RAW:
            self.wfile.write(RAW[self.path])
            self.wfile.flush()
            if self.path == "/raw/switch":
                time.sleep(5)  # holds the switched connection open
            self.close_connection = True
            return
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        status, ctype, extra = 200, "application/json", {}
        out = json.dumps({"method": self.command, "path": self.path, "server": s.server_address[1],
                          "headers": {k.lower(): v for k, v in self.headers.items()},
                          "body": body.decode()}).encode()
        if "/slow" in self.path:
            time.sleep(3)
        if "/fail" in self.path:
            status, ctype, out = 500, "text/plain", b"upstream broke"
        if "/doc" in self.path:
            ctype, out = "application/xml", b"<doc>1</doc>"
        if "/png" in self.path:
            ctype, out = "image/png", b"\x89PNG\r\n\x1a\n\x00\xff"
        if "/big" in self.path:
            ctype, out = "text/plain", b"a" * int(self.path.split("n=")[1])
        if "/moved" in self.path:
            status, extra = 302, {"Location": "/elsewhere"}
        if self.headers.get("If-None-Match"):
            self.send_response(304)
            self.send_header("ETag", self.headers.get("If-None-Match"))
            self.end_headers()
            return
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("X-Upstream", "yes")
        self.send_header("Keep-Alive", "timeout=9")
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = do_OPTIONS = answer
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print("upstream: 127.0.0.1:%d" % s.server_address[1], flush=True)
s.serve_forever()
)PY";

// The Python upstream, stopped with the object.
class PyUpstream {
 public:
  explicit PyUpstream(const TempDir& dir) {
    std::string script = dir.file("upstream.py");
    std::ofstream(script) << kUpstreamScript;
    std::string out = dir.file("upstream.out");
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      execlp("python3", "python3", "-u", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
      std::string text = readFile(out);
      if (size_t at = text.find("upstream: "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
        addr_ = text.substr(at + 10, text.find('\n', at) - at - 10);
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
  }
  ~PyUpstream() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& addr() const { return addr_; }

 private:
  pid_t pid_ = -1;
  std::string addr_;
};

// build/tavolin headless on a database of the test's, with `settings` stored
// first, on a free HTTP port.
struct Tavolin {
  Tavolin(const TempDir& dir, const std::map<std::string, std::string>& settings,
          std::vector<std::string> args = {}, std::map<std::string, std::string> env = {}) {
    db = dir.file("tavolin.db");
    {
      auto st = store::Store::Open(db);
      EXPECT_TRUE(st.has_value());
      if (st) {
        for (const auto& [k, v] : settings) EXPECT_TRUE((*st)->SetSetting(k, v).has_value());
      }
    }
    args.insert(args.begin(), {"--headless", "--http", "127.0.0.1:0"});
    env["TAVOLIN_DB"] = db;
    proc = std::make_unique<Process>(std::move(args), std::move(env), dir.file("stderr.txt"),
                                     std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
    if (auto line = proc->waitLine("http: listening on ")) addr = line->substr(19);
    if (auto line = proc->waitLine("page: ")) page = line->substr(6);
  }

  // One operation of the page's bridge; its JSON result (the answer's text
  // when it failed).
  json::value call(const std::string& op, const std::string& args = "[]") {
    std::string out = curl("-X POST --data '{\"op\":\"" + op + "\",\"args\":" + args + "}' '" + page + "api/call'");
    boost::system::error_code ec;
    json::value v = json::parse(out, ec);
    if (ec || !v.is_object() || !v.as_object().contains("result")) return json::value(out);
    return v.at("result");
  }

  std::string db, addr, page;
  std::unique_ptr<Process> proc;
};

// The status line's code, the headers and the body of one curl call.
struct Got {
  int status = 0;
  std::string head, body;
};
Got fetch(const std::string& args) {
  std::string out = curl("-i " + args);
  Got g;
  size_t split = out.find("\r\n\r\n");
  g.head = out.substr(0, split);
  g.body = split == std::string::npos ? "" : out.substr(split + 4);
  if (g.head.size() > 12) g.status = std::atoi(g.head.substr(9, 3).c_str());
  return g;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(UpstreamBlackbox, PassesARequestThroughWithItsHeadersAndBody) {
  TempDir dir;
  PyUpstream up(dir);
  ASSERT_FALSE(up.addr().empty());
  Tavolin t(dir, {}, {"--upstream", "http://" + up.addr() + "/api"});
  ASSERT_FALSE(t.addr.empty());

  Got g = fetch("-X PUT -H 'X-Trace: 42' -H 'Connection: keep-alive, X-Drop' -H 'X-Drop: 1' "
                "-H 'Keep-Alive: timeout=5' -H 'Content-Type: text/plain' --data-binary 'hello there' "
                "'http://" + t.addr + "/items/a%20b?q=1&r=2'");
  ASSERT_EQ(g.status, 200) << g.head << g.body;
  EXPECT_NE(lower(g.head).find("x-upstream: yes"), std::string::npos) << g.head;
  EXPECT_EQ(lower(g.head).find("keep-alive: timeout=9"), std::string::npos) << g.head;
  json::value seen = json::parse(g.body);
  EXPECT_EQ(seen.at("method"), "PUT");
  EXPECT_EQ(seen.at("path"), "/api/items/a%20b?q=1&r=2");
  EXPECT_EQ(seen.at("body"), "hello there");
  const json::object& h = seen.at("headers").as_object();
  EXPECT_EQ(h.at("host"), json::value(up.addr()));
  EXPECT_EQ(h.at("x-trace"), "42");
  EXPECT_EQ(h.at("content-type"), "text/plain");
  EXPECT_TRUE(json::value_to<std::string>(h.at("cdn-loop")).starts_with("tavolin; ms="));
  for (const char* dropped : {"x-drop", "keep-alive", "connection"}) {
    SCOPED_TRACE(dropped);
    EXPECT_FALSE(h.contains(dropped));
  }

  // The upstream's own error status is passed on as it is.
  g = fetch("'http://" + t.addr + "/fail'");
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.body, "upstream broke");

  json::array log = t.call("GetLog").as_array();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].at("source"), "upstream");
  EXPECT_EQ(log[0].at("routeId"), 0);
  EXPECT_EQ(log[0].at("error"), "");
  EXPECT_EQ(log[1].at("status"), 500);
}

TEST(UpstreamBlackbox, UpstreamFailuresAnswer502NamingTheCause) {
  TempDir dir;
  PyUpstream up(dir);
  ASSERT_FALSE(up.addr().empty());
  // A port nothing listens on: bound, then closed.
  std::string closed;
  close(holdLoopbackPort(closed));

  struct Case {
    const char* name;
    std::string upstream;
    std::string path;
    std::string want;
  } cases[] = {
      {"refused", "http://" + closed, "/x", "Tavolin: upstream refused the connection: "},
      {"timed out", "http://" + up.addr(), "/slow", "Tavolin: upstream timed out: no answer within 500ms: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    // The script time limit bounds a pass-through too.
    Tavolin t(run, {{"timeout_ms", "500"}, {"upstream_url", c.upstream}});
    ASSERT_FALSE(t.addr.empty());
    auto start = std::chrono::steady_clock::now();
    Got g = fetch("'http://" + t.addr + c.path + "'");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
    EXPECT_EQ(g.status, 502);
    EXPECT_TRUE(g.body.starts_with(c.want)) << g.body;
    EXPECT_NE(g.head.find("text/plain; charset=utf-8"), std::string::npos);
    json::array log = t.call("GetLog").as_array();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ("Tavolin: " + json::value_to<std::string>(log[0].at("error")) + "\n", g.body);
  }
}

TEST(UpstreamBlackbox, HTTPSUpstreamIsCheckedAgainstTheSystemTrust) {
  TempDir dir;
  // A TLS server with a certificate no system trusts: openssl's own.
  std::string port;
  close(holdLoopbackPort(port));
  port = port.substr(port.find(':') + 1);
  std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " +
      key + " -out " + cert);
  pid_t server = fork();
  if (server == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    execlp("openssl", "openssl", "s_server", "-accept", ("127.0.0.1:" + port).c_str(), "-cert", cert.c_str(),
           "-key", key.c_str(), "-www", static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 100; ++i) {
    int fd = dial("127.0.0.1:" + port);
    if (fd >= 0) {
      close(fd);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  Tavolin t(dir, {{"upstream_url", "https://127.0.0.1:" + port}});
  Got g = fetch("'http://" + t.addr + "/x'");
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  EXPECT_EQ(g.status, 502);
  EXPECT_TRUE(g.body.starts_with("Tavolin: upstream TLS failed: ")) << g.body;
}

TEST(UpstreamBlackbox, RecordedRoutesAnswerAlikeOnceTheUpstreamIsGone) {
  TempDir dir;
  auto up = std::make_unique<PyUpstream>(dir);
  ASSERT_FALSE(up->addr().empty());
  Tavolin t(dir, {{"upstream_url", "http://" + up->addr()}, {"upstream_record", "1"}});
  ASSERT_FALSE(t.addr.empty());

  struct Case {
    std::string args;
    int status = 0;
    std::string type, body;
  } cases[] = {
      {"'http://" + t.addr + "/users/7'", 0, "", ""},
      {"-X POST --data-binary '{\"n\":1}' 'http://" + t.addr + "/orders'", 0, "", ""},
      {"'http://" + t.addr + "/doc'", 0, "", ""},
      {"'http://" + t.addr + "/fail'", 0, "", ""},
  };
  for (Case& c : cases) {
    Got g = fetch(c.args);
    c.status = g.status;
    c.body = g.body;
    size_t at = lower(g.head).find("content-type: ");
    c.type = at == std::string::npos ? "" : g.head.substr(at + 14, g.head.find("\r\n", at) - at - 14);
  }
  // Asked again: the recorded route answers, no second route is made.
  EXPECT_EQ(fetch(cases[0].args).body, cases[0].body);
  // A binary answer is passed through but not kept.
  EXPECT_EQ(fetch("'http://" + t.addr + "/png'").status, 200);
  json::array log = t.call("GetLog").as_array();
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4].at("source"), "http");  // answered by the recorded route
  json::array lines = log[5].at("logs").as_array();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(json::value_to<std::string>(lines.back()).starts_with("not recorded: the answer's body is binary"))
      << lines.back();
  json::array routes = t.call("ListRoutes").as_array();
  int recorded = 0;
  for (const json::value& r : routes) recorded += r.at("host") == "" && r.at("type") != "";
  EXPECT_EQ(recorded, 4);

  up.reset();  // the upstream is gone
  // The upstream's own types, "text/plain" as it sent it; its other
  // headers come back too.
  const char* wantType[] = {"application/json", "application/json", "application/xml", "text/plain\r\n"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    Got g = fetch(c.args);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body, c.body);
    EXPECT_NE((g.head + "\r\n").find("Content-Type: " + std::string(wantType[i])), std::string::npos) << g.head;
    EXPECT_NE(g.head.find("\r\nX-Upstream: yes\r\n"), std::string::npos) << g.head;
  }
  // What was never recorded now fails as the upstream does.
  EXPECT_EQ(fetch("'http://" + t.addr + "/users/8'").status, 502);
}

TEST(UpstreamBlackbox, TavolinAsItsOwnUpstreamStopsAtOnce) {
  TempDir dir;
  std::string port;
  close(holdLoopbackPort(port));
  Tavolin t(dir, {}, {"--http", port, "--upstream", "http://" + port});
  ASSERT_EQ(t.addr, port);
  auto start = std::chrono::steady_clock::now();
  Got g = fetch("'http://" + t.addr + "/anything'");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at once: no hop waits on another
  EXPECT_EQ(g.status, 508);
  EXPECT_EQ(g.body, "Tavolin: request loop: 1 hops through Tavolin\n");
  // The request that came back, and the one passed through.
  EXPECT_EQ(t.call("GetLog").as_array().size(), 2u);
}

TEST(UpstreamBlackbox, ABadUpstreamURLIsABadCommandLine) {
  TempDir dir;
  for (const char* url : {"ftp://127.0.0.1/", "http://user:pw@127.0.0.1/", "127.0.0.1:80"}) {
    SCOPED_TRACE(url);
    Process p({"--headless", "--upstream", url}, {{"TAVOLIN_DB", dir.file("t.db")}}, dir.file("stderr.txt"));
    EXPECT_EQ(p.wait(), 2);
    EXPECT_NE(readFile(dir.file("stderr.txt")).find("upstream URL \"" + std::string(url) + "\""), std::string::npos);
  }
}

// The upstream's address is the URL's, whatever the request target says:
// only a path (origin form) or a URL (absolute form, whose host then names
// nothing but the log's host) is passed through.
TEST(UpstreamBlackbox, ARequestTargetThatIsNotAPathIsRefused) {
  TempDir dir;
  PyUpstream a(dir);
  TempDir other;
  PyUpstream b(other);
  ASSERT_FALSE(a.addr().empty());
  ASSERT_FALSE(b.addr().empty());
  Tavolin t(dir, {{"upstream_url", "http://" + a.addr()}});
  ASSERT_FALSE(t.addr.empty());
  struct Case {
    std::string args, target;
  } refused[] = {
      {"", "@localhost/secret"},
      {"", "0/x"},
      {"-X OPTIONS", "*"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.target);
    Got g = fetch(c.args + " --request-target '" + c.target + "' 'http://" + t.addr + "/'");
    EXPECT_EQ(g.status, 400) << g.body;
    EXPECT_EQ(g.body, "Tavolin: bad request: the request target \"" + c.target + "\" does not start with \"/\"\n");
  }
  Got g = fetch("--request-target 'http://" + b.addr() + "/abs?q=1' 'http://" + t.addr + "/'");
  ASSERT_EQ(g.status, 200) << g.body;
  json::value seen = json::parse(g.body);
  EXPECT_EQ(seen.at("path"), "/abs?q=1");
  EXPECT_EQ(seen.at("server"), std::stoi(a.addr().substr(a.addr().find(':') + 1)));
}

// The path goes on as it was received, below the upstream's path, and a
// ".." (plain or encoded) never climbs above that.
TEST(UpstreamBlackbox, APathKeepsItsEncodingAndStaysBelowTheUpstreamsPath) {
  TempDir dir;
  PyUpstream up(dir);
  ASSERT_FALSE(up.addr().empty());
  Tavolin t(dir, {{"upstream_url", "http://" + up.addr() + "/public"}});
  ASSERT_FALSE(t.addr.empty());
  struct Case {
    std::string target;
    std::string want;  // the upstream's path, or the 400's body
  } cases[] = {
      {"/a%2Fb/x", "/public/a%2Fb/x"},
      {"/caf%C3%A9/%7e", "/public/caf%C3%A9/%7e"},
      {"/a/./b/../c", "/public/a/c"},
      {"/a/%2E%2e/", "/public/"},
      {"/q?a[]=1&b=%zz", "/public/q?a[]=1&b=%zz"},
      {"/%2e%2e/secret", "Tavolin: bad request: the path \"/%2e%2e/secret\" leads out of the upstream's path \"/public\"\n"},
      {"/a/../../secret", "Tavolin: bad request: the path \"/a/../../secret\" leads out of the upstream's path \"/public\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Got g = fetch("--path-as-is -g 'http://" + t.addr + c.target + "'");
    if (c.want.starts_with("Tavolin: ")) {
      EXPECT_EQ(g.status, 400);
      EXPECT_EQ(g.body, c.want);
      continue;
    }
    ASSERT_EQ(g.status, 200) << g.body;
    EXPECT_EQ(json::parse(g.body).at("path"), json::value(c.want));
  }
}

// The page's bridge answers its operations to a Host of 127.0.0.1 with its
// port, the Host an upstream there would be sent: it is never an upstream,
// and it refuses whatever Tavolin sent on.
TEST(UpstreamBlackbox, ThePagesBridgeIsNeverAnUpstream) {
  TempDir dir;
  std::string bridge;
  close(holdLoopbackPort(bridge));
  // Stored before the bridge has started, so the first Apply cannot know it.
  Tavolin t(dir, {{"upstream_url", "http://" + bridge + "/x"}}, {}, {{"TAVOLIN_BRIDGE_ADDR", bridge}});
  ASSERT_FALSE(t.addr.empty());
  ASSERT_EQ(t.page.substr(0, 7 + bridge.size()), "http://" + bridge) << t.page;

  Got g = fetch("'http://" + t.addr + "/api/call'");
  EXPECT_EQ(g.status, 502);
  EXPECT_EQ(g.body, "Tavolin: upstream not used: " + bridge + " is the page's bridge\n");

  // What carries Tavolin's own CDN-Loop entry is refused; other entries are not.
  struct Case {
    std::string loop;
    int status;
  } cases[] = {{"tavolin; ms=950", 403}, {"cdn.example, TAVOLIN; upstream=1", 403}, {"cdn.example", 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    Got call = fetch("-X POST -H 'CDN-Loop: " + c.loop + "' --data '{\"op\":\"GetInfo\",\"args\":[]}' '" + t.page +
                     "api/call'");
    EXPECT_EQ(call.status, c.status) << call.body;
  }

  std::string port = bridge.substr(bridge.find(':') + 1);
  std::string token = t.page.substr(t.page.size() - 33, 32);
  for (std::string url : {"http://" + bridge + "/" + token, "http://localhost:" + port + "/" + token,
                          "http://0.0.0.0:" + port + "/"}) {
    SCOPED_TRACE(url);
    json::value got = t.call("ApplySettings", "[{\"httpAddr\":\"" + t.addr + "\",\"upstreamUrl\":\"" + url + "\"}]");
    ASSERT_TRUE(got.is_string()) << got;
    EXPECT_EQ(json::parse(json::value_to<std::string>(got)).at("error"),
              json::value("upstream URL \"" + url + "\": that is the page's bridge"));
  }
  EXPECT_EQ(setting(t.db, "upstream_url"), "http://" + bridge + "/x");
}

// Answers the pass-through cannot hand on as they came are 502 with the
// reason; a HEAD answer keeps the upstream's length; a folded header line
// stays one header.
TEST(UpstreamBlackbox, AnswersThatCannotBePassedOnAre502) {
  TempDir dir;
  PyUpstream up(dir);
  ASSERT_FALSE(up.addr().empty());
  Tavolin t(dir, {{"upstream_url", "http://" + up.addr()}});
  ASSERT_FALSE(t.addr.empty());
  constexpr size_t kLimit = 32u << 20;

  struct Case {
    std::string path;
    int status;
    std::string body;  // the 502's
  } cases[] = {
      {"/raw/switch", 502, "Tavolin: upstream answered 101: a switch of protocols is not passed through\n"},
      {"/raw/lengths", 502, "Tavolin: upstream answer has Content-Length values that disagree: 2, 5\n"},
      {"/big?n=" + std::to_string(kLimit + 1), 502, "Tavolin: upstream answer too large: its body passes 32 MiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto start = std::chrono::steady_clock::now();
    Got g = fetch("'http://" + t.addr + c.path + "'");
    // The switched connection, held open for 5 s, is not waited for.
    if (c.path == "/raw/switch") {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    }
    EXPECT_EQ(g.status, c.status);
    EXPECT_TRUE(g.body == c.body) << g.body.substr(0, 200);
  }
  // Exactly the limit is passed on whole, with no note of a cut.
  std::string out = curl("-o /dev/null -w '%{http_code} %{size_download}' 'http://" + t.addr + "/big?n=" +
                         std::to_string(kLimit) + "'");
  EXPECT_EQ(out, "200 " + std::to_string(kLimit));
  json::array log = t.call("GetLog").as_array();
  ASSERT_EQ(log.size(), 4u);
  for (const json::value& line : log[3].at("logs").as_array()) {
    EXPECT_EQ(json::value_to<std::string>(line).find("cut"), std::string::npos) << line;
  }

  Got fold = fetch("'http://" + t.addr + "/raw/fold'");
  EXPECT_EQ(fold.status, 200);
  EXPECT_NE(fold.head.find("\r\nX-Fold: one two: three\r\n"), std::string::npos) << fold.head;
  EXPECT_EQ(lower(fold.head).find("\r\ntwo:"), std::string::npos) << fold.head;

  // The upstream's length of a fixed body, not that of the empty one sent.
  Got head = fetch("-I 'http://" + t.addr + "/doc'");
  EXPECT_EQ(head.status, 200);
  EXPECT_NE((head.head + "\r\n").find("\r\nContent-Length: 12\r\n"), std::string::npos) << head.head;
}

// Recording keeps only answers a static route can give again: a 304 and a
// HEAD answer (its length) are passed on and not kept; a redirect is kept
// with its Location and the upstream's other headers.
TEST(UpstreamBlackbox, RecordingKeepsOnlyAnswersThatStandAlone) {
  TempDir dir;
  PyUpstream up(dir);
  ASSERT_FALSE(up.addr().empty());
  Tavolin t(dir, {{"upstream_url", "http://" + up.addr()}, {"upstream_record", "1"}});
  ASSERT_FALSE(t.addr.empty());

  struct Case {
    std::string args;
    int status;
    std::string why;  // the entry's last log line
  } cases[] = {
      {"-H 'If-None-Match: \"v1\"' 'http://" + t.addr + "/etag'", 304,
       "not recorded: status 304 answers a conditional request and cannot be kept"},
      {"'http://" + t.addr + "/moved'", 302, "recorded as route *"},
      {"-I 'http://" + t.addr + "/users/1'", 200, "not recorded: a HEAD answer has no body to keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(fetch(c.args).status, c.status);
    json::array log = t.call("GetLog").as_array();
    ASSERT_FALSE(log.empty());
    json::array lines = log.back().at("logs").as_array();
    ASSERT_FALSE(lines.empty());
    std::string last = json::value_to<std::string>(lines.back());
    if (c.why.ends_with('*')) EXPECT_TRUE(last.starts_with(c.why.substr(0, c.why.size() - 1))) << last;
    else EXPECT_EQ(last, c.why);
  }
  // Asked plainly, each gets the upstream's full answer again.
  Got g = fetch("'http://" + t.addr + "/etag'");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(json::parse(g.body).at("path"), "/etag");
  g = fetch("'http://" + t.addr + "/moved'");
  EXPECT_EQ(g.status, 302);
  EXPECT_NE(g.head.find("\r\nLocation: /elsewhere"), std::string::npos) << g.head;
  EXPECT_NE(g.head.find("\r\nX-Upstream: yes"), std::string::npos) << g.head;
  EXPECT_EQ(t.call("GetLog").as_array().back().at("source"), "http") << "the recorded route answered it";
  json::array routes = t.call("ListRoutes").as_array();
  std::vector<std::string> kept;
  for (const json::value& r : routes)
    if (r.at("host") == "" && r.at("type") != "") kept.push_back(json::value_to<std::string>(r.at("name")));
  EXPECT_EQ(kept, (std::vector<std::string>{"GET /moved", "GET /etag"}));
  // The redirect's route keeps what the upstream sent but the date, the
  // connection's headers, the length and the type its own type gives.
  std::map<std::string, std::string> headers;
  for (const json::value& h : routes[routes.size() - 2].at("headers").as_array())
    headers[json::value_to<std::string>(h.at("name"))] = json::value_to<std::string>(h.at("value"));
  EXPECT_EQ(headers["Location"], "/elsewhere");
  EXPECT_EQ(headers["X-Upstream"], "yes");
  EXPECT_TRUE(headers["Server"].starts_with("BaseHTTP/")) << headers["Server"];
  EXPECT_EQ(headers.size(), 3u) << "no Date, Content-Length, Keep-Alive or Content-Type application/json";
}

// The time limit counts from the request's arrival: requests that wait for
// one of the 16 pass-through threads fail at their deadline, not one limit
// after a thread came free.
TEST(UpstreamBlackbox, QueuedRequestsFailAtTheirDeadline) {
  TempDir dir;
  std::string silent;
  int held = holdLoopbackPort(silent);  // listens and never accepts
  ASSERT_GE(held, 0);
  Tavolin t(dir, {{"timeout_ms", "1000"}, {"upstream_url", "http://" + silent}});
  ASSERT_FALSE(t.addr.empty());

  constexpr int kRequests = 80;  // five rounds of 16
  std::vector<int> fds;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    int fd = dial(t.addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /q" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    fds.push_back(fd);
  }
  int queued = 0;
  for (int fd : fds) {
    std::string buffer;
    HTTPResponse r = readResponse(fd, buffer, false, 15s);
    close(fd);
    EXPECT_EQ(r.status, 502);
    EXPECT_TRUE(r.body.starts_with("Tavolin: upstream timed out: no answer within 1s: ")) << r.body;
    queued += r.body == "Tavolin: upstream timed out: no answer within 1s: still waiting for one of the 16 "
                        "pass-through threads\n";
  }
  auto took = std::chrono::steady_clock::now() - start;
  close(held);
#if !defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the 80 requests arrive over more than the five
  // rounds would take, so none waits in the queue to its deadline.
  EXPECT_LT(took, 3500ms);  // one limit and some; the five rounds took five
  EXPECT_GT(queued, 0);
#else
  (void)took;
  (void)queued;
#endif
}

}  // namespace
}  // namespace tavolin::e2e
