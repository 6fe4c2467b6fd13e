// The network faults a script's answer can ask for, as real clients meet
// them: build/tavolin headless on HTTP and HTTPS (127.0.0.1), curl's exit
// codes and messages, and the exceptions of Python's http.client.
//
// The binary is started pinned to one CPU, so it runs one I/O thread: a
// fault that held that thread would hold every other connection too.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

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

// Opens `n` connections (TLS when a CA file is given), sends each a GET of
// the path, shuts the sending side (the server reads the end of the stream,
// as of a client gone) and prints "sent N". The sockets stay open, so that
// the server's side waits in CLOSE_WAIT until it closes, never seeing a
// reset; the script ends once its standard output is closed
// (kPythonHoldUntilClosed).
constexpr const char* kHangUpClient = R"(import socket, ssl, sys, time
port, path, n, ca = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4] if len(sys.argv) > 4 else ''
ctx = ssl.create_default_context(cafile=ca) if ca else None
held = []
for _ in range(n):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    if ctx:
        s = ctx.wrap_socket(s, server_hostname='localhost')
    s.sendall(('GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n' % path).encode())
    held.append(s)
for s in held:
    s.shutdown(socket.SHUT_WR)
print('sent', len(held), flush=True)
)";

// The server's sockets on `port` in CLOSE_WAIT: their client has gone and
// the server has not closed them yet.
int closeWait(const std::string& port) {
  int n = 0;
  unsigned want = static_cast<unsigned>(std::stoul(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (state == "08" && std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16) == want) ++n;
    }
  }
  return n;
}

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
        {"/chunked-204", "({ status: 204, body: 'first chunk', fault: 'bad-chunked' })"},
        {"/chunked-304", "({ status: 304, body: 'first chunk', fault: 'bad-chunked' })"},
        {"/typo", "({ body: 'x', fault: 'rest' })"},
        {"/fast", "'fast'"},
        // 4 MiB answers, made at once or held back a minute; 64 KiB at 200
        // bytes a second (5 minutes).
        {"/big", "({ body: 'x'.repeat(4 << 20) })"},
        {"/late-big", "({ body: 'x'.repeat(4 << 20), fault: { delayMs: 60000 } })"},
        {"/slow-big", "({ body: 'x'.repeat(1 << 16), fault: { bytesPerSecond: 200 } })"},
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
    std::ofstream(dir_.file("hangup.py")) << kHangUpClient << kPythonHoldUntilClosed;

    proc_ = startOnOneCPU(db(), dir_.path(), dir_.file("stderr.txt"));
    ASSERT_NE(proc_, nullptr) << "the test's CPU affinity could not be set";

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

// Clients that ask for a delayed or slow answer and hang up: their
// connections end when they go, not when the answer is due, and the
// answers are freed then.
TEST_F(FaultBinary, ClientsThatHangUpDuringADelayOrASlowBodyAreClosedAndTheirAnswersFreed) {
  constexpr int kClients = 64;
  // All of them gone within 30 s (the answers take a minute or more), or
  // how many are still waiting.
  auto hangUp = [&](bool tls, const std::string& path) {
    std::string cmd = "python3 " + dir_.file("hangup.py") + " " + port(tls) + " " + path + " " +
                      std::to_string(kClients) + (tls ? " " + dir_.file("ca.pem") : "");
    FILE* clients = popen(cmd.c_str(), "r");
    if (clients == nullptr) return -1;
    char line[64] = {};
    if (fgets(line, sizeof line, clients) == nullptr || std::string(line) != "sent " + std::to_string(kClients) + "\n") {
      pclose(clients);
      return -1;
    }
    auto until = std::chrono::steady_clock::now() + 30s;
    int waiting = closeWait(port(tls));
    while (waiting > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      waiting = closeWait(port(tls));
    }
    pclose(clients);
    return waiting;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(curlExit(false, "-o /dev/null -w '%{http_code}' " + base(false) + "/big"),
                                        "200exit=0\n");
  long before = residentKiB(proc_->pid());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    EXPECT_EQ(hangUp(tls, "/late-big"), 0);
  }
  // 128 answers of 4 MiB were made; what stays is their log entries' first
  // MiB each and what the scripts left to their collector. A trim follows
  // the burst within the sweep's second.
  if (kResidentSizeTells) {
    long after = residentKiB(proc_->pid());
    auto until = std::chrono::steady_clock::now() + 10s;
    while (after - before > (256 << 10) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      after = residentKiB(proc_->pid());
    }
    EXPECT_LE(after - before, 256 << 10) << "resident " << before << " KiB before, " << after << " KiB after";
  }
  // A body at 200 bytes a second: the client's socket stays open and takes
  // the bytes, so only its end of stream tells that it has gone.
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https slow" : "http slow");
    EXPECT_EQ(hangUp(tls, "/slow-big"), 0);
  }
  EXPECT_EQ(curl(base(false) + "/fast"), "fast");
}

// Requests sent while the one before them is delayed wait their turn: they
// are read (the connection watches for a close) but answered after the
// delay, and the connection goes on reading the next ones.
TEST_F(FaultBinary, RequestsSentDuringADelayAreAnsweredAfterIt) {
  int fd = dial(addr_);
  ASSERT_GE(fd, 0);
  const std::string fast = "GET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(sendAll(fd, "GET /delay HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // inside the 300 ms delay, or not: the order holds either way
  ASSERT_TRUE(sendAll(fd, fast + fast));
  std::string buffer;
  for (const char* want : {"late", "fast", "fast"}) {
    HTTPResponse r = readResponse(fd, buffer);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, want);
  }
  ASSERT_TRUE(sendAll(fd, "GET /fast HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  HTTPResponse last = readResponse(fd, buffer);
  EXPECT_TRUE(last.ok);
  EXPECT_EQ(last.body, "fast");
  EXPECT_TRUE(closedByPeer(fd));
  close(fd);
}

// Answers that carry no body (to HEAD, 204, 304) send none for
// "bad-chunked" either: the header, then the end of the connection.
TEST_F(FaultBinary, BadChunkedSendsNoBodyWhereTheAnswerHasNone) {
  struct Case {
    std::string request;
    std::string statusLine;
    bool chunked;  // framed as the GET's answer would be
  };
  const Case cases[] = {
      {"HEAD /chunked", "HTTP/1.1 200 OK\r\n", true},
      {"GET /chunked-204", "HTTP/1.1 204 No Content\r\n", false},
      {"GET /chunked-304", "HTTP/1.1 304 Not Modified\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = dial(addr_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.request + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    bool closed = false;
    std::string got = readUntilClosed(fd, closed);
    close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    EXPECT_TRUE(got.ends_with("\r\nConnection: close\r\n\r\n")) << got;
    EXPECT_EQ(has(got, "\r\nTransfer-Encoding: chunked\r\n"), c.chunked) << got;
    EXPECT_FALSE(has(got, "first chunk")) << got;
  }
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
