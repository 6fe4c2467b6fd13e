// The network faults a script's answer can ask for, as real clients meet
// them: build/tavolin headless on HTTP and HTTPS (127.0.0.1), curl's exit
// codes and messages, and the exceptions of Python's http.client.
//
// The binary is started pinned to one CPU, so it runs one I/O thread: a
// fault that held that thread would hold every other connection too.

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One GET with http.client: "ok <status> <body>" or "<exception class>: <text>".
constexpr const char* kPythonClient = R"(import http.client, ssl, sys
port, path, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else ''
if ca:
    c = http.client.HTTPSConnection('127.0.0.1', port, timeout=10, context=ssl.create_default_context(cafile=ca))
else:
    c = http.client.HTTPConnection('127.0.0.1', port, timeout=10)
try:
    c.request('GET', path)
    r = c.getresponse()
    print('ok', r.status, r.read().decode())
except Exception as e:
    print(type(e).__name__ + ':', e)
)";

// 200 bytes, each of its 20 lines numbered, so a lost or moved piece shows.
std::string slowBody() {
  std::string b;
  for (int i = 0; i < 20; ++i) b += "line " + std::to_string(100 + i) + ".\n";
  return b;
}

class FaultBinary : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("data/tavolin.db"); }

  void SetUp() override {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    ASSERT_TRUE((*st)->SetSetting("https_addr", "127.0.0.1:0").has_value());
    const std::pair<std::string, std::string> scripts[] = {
        {"/delay", "({ body: 'late', fault: { delayMs: 300 } })"},
        {"/hold", "({ body: 'late', fault: { delayMs: 2000 } })"},
        {"/slow", "({ body: " + std::string("'") + std::regex_replace(slowBody(), std::regex("\n"), "\\n") +
                      "', fault: { bytesPerSecond: 200 } })"},
        {"/reset", "({ body: 'never sent', fault: 'reset' })"},
        {"/empty", "({ body: 'never sent', fault: 'empty' })"},
        {"/chunked", "({ body: 'first chunk', fault: 'bad-chunked' })"},
        {"/typo", "({ body: 'x', fault: 'rest' })"},
        {"/fast", "'fast'"},
    };
    for (const auto& [path, answer] : scripts) {
      store::Route r;
      r.Name = path.substr(1);
      r.Path = path;
      r.Script = "export default () => " + answer + "\n";
      r.Enabled = true;
      ASSERT_TRUE((*st)->SaveRoute(std::move(r)).has_value());
    }
    ASSERT_TRUE((*st)->Close().has_value());
    std::ofstream(dir_.file("client.py")) << kPythonClient;

    // One CPU for the child (posix_spawn passes the caller's mask on).
    cpu_set_t mine, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &mine)) {
        CPU_SET(c, &one);
        break;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    std::map<std::string, std::string> env{{"TAVOLIN_DB", db()}, {"HOME", dir_.path()}};
    proc_ = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env), dir_.file("stderr.txt"),
                                      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    ASSERT_EQ(sched_setaffinity(0, sizeof mine, &mine), 0);

    auto line = proc_->waitLine("http: listening on ");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    addr_ = line->substr(std::string("http: listening on ").size());
    auto https = proc_->waitLine("https: listening on ");
    ASSERT_TRUE(https.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    tlsAddr_ = https->substr(std::string("https: listening on ").size());
    std::ofstream(dir_.file("ca.pem")) << setting(db(), "ca_cert");
  }

  /// The base URL of the HTTP or the HTTPS listener.
  std::string base(bool tls) const { return (tls ? "https://" : "http://") + (tls ? tlsAddr_ : addr_); }
  std::string port(bool tls) const {
    const std::string& a = tls ? tlsAddr_ : addr_;
    return a.substr(a.rfind(':') + 1);
  }

  /// curl's output and error text, then "exit=N".
  std::string curlExit(bool tls, const std::string& args) {
    std::string ca = tls ? "--cacert " + dir_.file("ca.pem") + " " : "";
    return run("curl -s -S --max-time 20 " + ca + args + " 2>&1; echo exit=$?");
  }

  /// What Python's http.client makes of a GET of `path`.
  std::string python(bool tls, const std::string& path) {
    std::string out = run("python3 " + dir_.file("client.py") + " " + port(tls) + " " + path +
                          (tls ? " " + dir_.file("ca.pem") : ""));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  /// The page's bridge: one operation's JSON answer.
  std::string call(const std::string& op) {
    if (page_.empty()) page_ = pageURL(*proc_);
    return bridgeCall(page_, op);
  }

  /// How many entries of the log are for `path`. A fault holds an answer
  /// after its entry is logged, so a new entry tells that it holds one.
  size_t logged(const std::string& path) {
    std::string log = call("GetLog"), key = "\"url\":\"" + path + "\"";
    size_t n = 0;
    for (size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) ++n;
    return n;
  }

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string addr_;
  std::string tlsAddr_;
  std::string page_;
};

// Seconds as curl's -w prints them, "0.301234".
double seconds(const std::string& text, const std::string& key) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(key + "=([0-9.]+)"))) return -1;
  return std::stod(m[1]);
}

TEST_F(FaultBinary, ADelayHoldsTheFirstByteAndNoOtherConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // The fast request starts once the delay holds its answer (2 s), on
    // another connection, and ends long before the delay does.
    size_t held = logged("/hold");
    std::string fastOut;
    std::thread fast([&] {
      if (waitUntil([&] { return logged("/hold") > held; })) {
        fastOut = curlExit(tls, "-w ' total=%{time_total}' " + base(tls) + "/fast");
      }
    });
    std::string out = curlExit(tls, "-w ' first=%{time_starttransfer} code=%{http_code}' " + base(tls) + "/hold");
    fast.join();
    EXPECT_TRUE(has(out, "late first=")) << out;
    EXPECT_TRUE(has(out, "code=200")) << out;
    EXPECT_TRUE(has(out, "exit=0")) << out;
    EXPECT_GE(seconds(out, "first"), 2.0) << out;
    EXPECT_TRUE(fastOut.starts_with("fast total=")) << fastOut;
    EXPECT_LT(seconds(fastOut, "total"), 1.0) << fastOut;
  }
}

TEST_F(FaultBinary, ASlowBodyTakesItsTimeArrivesWholeAndKeepsTheConnection) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // Two URLs on one connection: the slow answer, then a plain one on the
    // connection it leaves open.
    std::string out = curlExit(tls, "-v -o " + dir_.file("slow.txt") + " -w 'total=%{time_total}\\n' " + base(tls) +
                                        "/slow -o " + dir_.file("fast.txt") + " " + base(tls) + "/fast");
    EXPECT_TRUE(has(out, "exit=0")) << out;
    EXPECT_TRUE(has(out, "< Content-Length: 200")) << out;
    EXPECT_GE(seconds(out, "total"), 1.0) << out;
    EXPECT_LT(seconds(out, "total"), 3.0) << out;
    EXPECT_TRUE(has(out, "Re-using existing connection")) << out;
    EXPECT_EQ(readFile(dir_.file("slow.txt")), slowBody());
    EXPECT_EQ(readFile(dir_.file("fast.txt")), "fast");

    // A request on another connection, made once the slow body is under
    // way (its entry is logged), is answered meanwhile: well before the
    // second that the body takes.
    size_t slow = logged("/slow");
    std::string fastOut;
    std::thread fast([&] {
      if (waitUntil([&] { return logged("/slow") > slow; })) {
        fastOut = curlExit(tls, "-w ' total=%{time_total}' " + base(tls) + "/fast");
      }
    });
    EXPECT_EQ(python(tls, "/slow"), "ok 200 " + slowBody().substr(0, slowBody().size() - 1));
    fast.join();
    EXPECT_TRUE(fastOut.starts_with("fast total=")) << fastOut;
    EXPECT_LT(seconds(fastOut, "total"), 0.5) << fastOut;
  }
}

// What each client reports, on HTTP and HTTPS alike.
TEST_F(FaultBinary, BrokenConnectionsAsClientsSeeThem) {
  struct Case {
    std::string path;
    std::string curlSays;  // curl's error line, what it printed, its exit code
    std::string curlGot;
    std::string curlExit;
    std::string pythonSays;  // the Python client's line over HTTP
    std::string pythonTLSSays;  // and over HTTPS
  };
  const Case cases[] = {
      // Python's ssl module reads the reset under TLS as an end of stream.
      {"/reset", "curl: (56) Recv failure: Connection reset by peer\n", "", "exit=56",
       "ConnectionResetError: [Errno 104] Connection reset by peer",
       "RemoteDisconnected: Remote end closed connection without response"},
      {"/empty", "curl: (52) Empty reply from server\n", "", "exit=52",
       "RemoteDisconnected: Remote end closed connection without response",
       "RemoteDisconnected: Remote end closed connection without response"},
      // The first chunk arrives whole; the size line after it is not hex.
      {"/chunked", "curl: (56) Illegal or missing hexadecimal sequence in chunked-encoding\n", "first chunk",
       "exit=56", "IncompleteRead: IncompleteRead(11 bytes read)", "IncompleteRead: IncompleteRead(11 bytes read)"},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((tls ? "https " : "http ") + c.path);
      std::string out = curlExit(tls, base(tls) + c.path);
      EXPECT_TRUE(has(out, c.curlSays)) << out;
      EXPECT_EQ(std::regex_replace(out, std::regex("curl: .*\n|exit=.*\n"), ""), c.curlGot) << out;
      EXPECT_TRUE(has(out, c.curlExit)) << out;
      EXPECT_EQ(python(tls, c.path), tls ? c.pythonTLSSays : c.pythonSays);
    }
  }
  // The listener still answers.
  EXPECT_EQ(curl(base(false) + "/fast"), "fast");
}

TEST_F(FaultBinary, TheLogNotesTheFaultAndATypoIsAScriptError) {
  std::string typo = curlExit(false, "-w ' code=%{http_code}' " + base(false) + "/typo");
  EXPECT_TRUE(has(typo, "Tavolin: script error: invalid fault \"rest\": want \"reset\", \"empty\", \"bad-chunked\" or "
                        "{ delayMs, bytesPerSecond }\n code=500"))
      << typo;
  curlExit(false, base(false) + "/reset");
  curlExit(true, base(true) + "/delay");
  std::string log = call("GetLog");
  EXPECT_TRUE(has(log, "\"logs\":[\"fault: reset, the connection is reset without an answer\"]")) << log;
  EXPECT_TRUE(has(log, "\"logs\":[\"fault: delay 300ms before the answer\"]")) << log;
  // The exchange is recorded as the script answered it.
  EXPECT_TRUE(has(log, "\"status\":200,\"respHeaders\":{\"Content-Type\":[\"text/plain; charset=utf-8\"]},"
                       "\"respBody\":\"never sent\""))
      << log;
}

}  // namespace
}  // namespace tavolin::e2e
