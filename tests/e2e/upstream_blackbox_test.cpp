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

// Echoes each request as JSON; /slow answers after 3 s, /fail with 500,
// /doc with XML, /png with bytes, /hop with a hop-by-hop header.
constexpr const char* kUpstreamScript = R"PY(
import http.server, json, sys, time
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def answer(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        status, ctype = 200, "application/json"
        out = json.dumps({"method": self.command, "path": self.path,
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
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(out)))
        self.send_header("X-Upstream", "yes")
        self.send_header("Keep-Alive", "timeout=9")
        self.end_headers()
        self.wfile.write(out)
    do_GET = do_POST = do_PUT = do_DELETE = answer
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
          std::vector<std::string> args = {}) {
    db = dir.file("tavolin.db");
    {
      auto st = store::Store::Open(db);
      EXPECT_TRUE(st.has_value());
      if (st) {
        for (const auto& [k, v] : settings) EXPECT_TRUE((*st)->SetSetting(k, v).has_value());
      }
    }
    args.insert(args.begin(), {"--headless", "--http", "127.0.0.1:0"});
    proc = std::make_unique<Process>(std::move(args), std::map<std::string, std::string>{{"TAVOLIN_DB", db}},
                                     dir.file("stderr.txt"), std::vector<std::string>{"DISPLAY", "WAYLAND_DISPLAY"});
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
  const char* wantType[] = {"application/json", "application/json", "application/xml", "text/plain; charset=utf-8"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.args);
    Got g = fetch(c.args);
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.body, c.body);
    EXPECT_NE(g.head.find("Content-Type: " + std::string(wantType[i])), std::string::npos) << g.head;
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

}  // namespace
}  // namespace tavolin::e2e
