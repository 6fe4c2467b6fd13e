// WebSocket routes as real clients meet them: build/tavolin headless on
// HTTP and HTTPS (127.0.0.1), Python's websockets (tests/e2e/ws_client.py)
// for the callbacks, the limits and their close codes, hand-written
// handshakes and frames for what a library would not send, and the
// request log through the page's bridge.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

// Starts the built server as a child process and checks from outside what WebSocket clients
// receive, which codes close a connection and what the request log keeps. For each test SetUp
// seeds a fresh database, closes it and launches the binary on it; the addresses the binary prints
// then go into the client URLs. client() runs one named scenario of the Python client, and the
// tests compare its printed text. call() and logWith() fetch the log as raw JSON text, which is
// searched without being parsed, so key order and escapes matter in the expected strings.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The idle time of the binary's listeners (TAVOLIN_READ_TIMEOUT_MS).
constexpr int kIdleMs = 1500;

class WebSocketBinary : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("data/tavolin.db"); }

  // A failed assertion here ends SetUp early and gtest then skips the test body, so the tests can
  // rely on both addresses being set.
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    // Port 0 lets the kernel pick a free port, so no fixed port has to be unused; the real one is
    // read from the process output below.
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    ASSERT_TRUE((*st)->SetSetting("https_addr", "127.0.0.1:0").has_value());
    // The defaults let most rows give only path and script. /static needs a type, and /secure
    // passes an empty one just to reach auth.
    struct R {
      std::string path, script, type = "";
      store::Auth auth = {};
    };
    // The limits are tiny so that a few messages pass them. In /chat, ws.data lasts from one
    // message to the next: "one", "two" and "bye" count n up to 1, 2 and 3, which gives the close
    // reason "bye after 3".
    const R routes[] = {
        {"/echo", "export const websocket = { message(msg, ws) { ws.send(msg.binary ? msg.bytes : msg.text) } }"},
        {"/chat",
         "export const websocket = {\n"
         "  open(ws) { ws.data = { n: 0 }; ws.send('welcome ' + ws.req.query.user) },\n"
         "  message(msg, ws, ctx) {\n"
         "    ws.data.n++\n"
         "    if (msg.text === 'bye') return ws.close(4000, 'bye after ' + ws.data.n)\n"
         "    ws.send(ws.data.n + ': ' + msg.text)\n"
         "  },\n"
         "  close(code, reason, ctx) { ctx.log('closed', code, reason) },\n"
         "}"},
        {"/push", "export const websocket = { open(ws) { ws.send('a', { delayMs: 300 }); ws.send('b', { delayMs: 300 }) } }"},
        {"/small", "export const websocket = { maxMessageBytes: 16, message(msg, ws) { ws.send(msg.text.length) } }"},
        {"/rate", "export const websocket = { maxMessagesPerSecond: 3, message(msg, ws) {} }"},
        {"/slowly",
         "export const websocket = { maxQueuedBytes: 10, message(msg, ws, ctx) { ctx.sleep(1000); ws.send(msg.text) } }"},
        {"/boom", "export const websocket = { message() { throw new Error('boom') } }"},
        {"/closes", "export const websocket = { message(msg, ws) { ws.send('last'); ws.close(4001, 'done') } }"},
        {"/plain", "export default () => 'a plain answer'"},
        {"/wsonly", "export const websocket = { message() {} }"},
        {"/static", "just text", "text"},
        {"/secure", "export const websocket = { message(msg, ws) { ws.send('secret') } }", "",
         store::Auth{"bearer", "", "", "t0ken", "", ""}},
    };
    for (const auto& r : routes) {
      store::Route route;
      // The name is the path without its slash: "/chat" becomes "chat", the name the log entries
      // and the refusal messages are checked for.
      route.Name = r.path.substr(1);
      route.Path = r.path;
      route.Script = r.script;
      route.Type = r.type;
      route.auth = r.auth;
      route.Enabled = true;
      ASSERT_TRUE((*st)->SaveRoute(std::move(route)).has_value());
    }
    // The store is closed before the process starts, so the two don't hold the database at once
    // and the routes are in place from the first request.
    ASSERT_TRUE((*st)->Close().has_value());
    std::map<std::string, std::string> env{
        {"TAVOLIN_DB", db()}, {"HOME", dir_.path()}, {"TAVOLIN_READ_TIMEOUT_MS", std::to_string(kIdleMs)}};
    proc_ = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env), dir_.file("stderr.txt"),
                                      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    auto line = proc_->waitLine("http: listening on ");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    addr_ = line->substr(std::string("http: listening on ").size());
    auto https = proc_->waitLine("https: listening on ");
    ASSERT_TRUE(https.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    tlsAddr_ = https->substr(std::string("https: listening on ").size());
    // The test stores no ca_cert itself, so the setting is read only once the https listener is
    // up. The temporary stream closes at the end of the statement, so the file is complete before
    // a client opens it.
    std::ofstream(dir_.file("ca.pem")) << setting(db(), "ca_cert");
  }

  /// What the client of `scenario` printed, over ws:// or wss://.
  std::string client(const std::string& scenario, bool tls = false) {
    // The scenario goes into the command unquoted, so it has to be a single plain word. The
    // certificate file is passed for wss only.
    std::string url = tls ? "wss://" + tlsAddr_ : "ws://" + addr_;
    return run("/usr/bin/python3 " + std::string(TAVOLIN_SOURCE_DIR) + "/tests/e2e/ws_client.py " + scenario + " " +
               url + (tls ? " " + dir_.file("ca.pem") : ""));
  }

  /// The page's bridge: one operation's JSON answer.
  std::string call(const std::string& op) {
    // The page's address is asked for at the first call and then kept, so tests that don't read
    // the log never need it.
    if (page_.empty()) page_ = pageURL(*proc_);
    return bridgeCall(page_, op);
  }

  /// The log, once `part` shows in it (the entries of a connection are
  /// published a little after its messages), or as it is after 10 s.
  std::string logWith(const std::string& part) {
    std::string log;
    auto until = std::chrono::steady_clock::now() + 10s;
    // The log is fetched at least once and returned even when the time runs out, so the caller's
    // own check fails with the log printed.
    do {
      log = call("GetLog");
      if (has(log, part)) break;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return log;
  }

  void TearDown() override {
    // There is something to close only when the shutdown test stopped at a failed assertion; its
    // normal end leaves the list empty.
    for (FILE* c : clients_) pclose(c);
  }

  // Declared before proc_ and so destroyed after it: the directory with the database and the
  // stderr file outlives the process.
  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::vector<FILE*> clients_;
  std::string addr_;
  std::string tlsAddr_;
  std::string page_;
};

TEST_F(WebSocketBinary, CallbacksAnswerOverHTTPAndHTTPS) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // The route answers with msg.bytes or msg.text depending on msg.binary, so the two replies
    // show that both kinds of message keep their type.
    EXPECT_EQ(client("echo", tls), "text héllo\nbytes 0001ff\npong\nclosed 1000\n");
    EXPECT_EQ(client("chat", tls), "welcome ana\n1: one\n2: two\nclosed 4000 'bye after 3'\n");
    // The script sends and closes in the same callback; "got last" shows that the message still
    // goes out ahead of the close.
    EXPECT_EQ(client("closes", tls), "got last\nclosed 4001 'done'\n");
  }
}

TEST_F(WebSocketBinary, DelayedSendsArriveNoEarlierThanTheirDelays) {
  std::string out = client("push");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("a ([0-9.]+)\nb ([0-9.]+)\n"))) << out;
  // Both sends are made in one callback with 300 ms each, and the delays add up: a is due at 0.3
  // s, b at 0.6 s. The bounds leave 10 ms of tolerance, and with no upper bound a slow machine
  // can't fail the test.
  EXPECT_GE(std::stod(m[1]), 0.29) << out;
  EXPECT_GE(std::stod(m[2]), 0.59) << out;
}

TEST_F(WebSocketBinary, LimitsCloseWithTheirCodes) {
  struct Case {
    std::string scenario, out;
  };
  // "got 16" shows that a message of exactly maxMessageBytes still passes; only a longer one
  // closes with 1009. For the queue limit, /slowly sleeps a second per message, so what arrives
  // meanwhile piles up past 10 bytes.
  const Case cases[] = {
      {"too-big", "got 16\nclosed 1009 ''\n"},
      {"too-fast", "closed 1008 'too many messages'\n"},
      {"too-much-queued", "closed 1008 'too much queued'\n"},
      {"script-error", "closed 1011 'script error in websocket.message'\n"},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE((tls ? "wss " : "ws ") + c.scenario);
      EXPECT_EQ(client(c.scenario, tls), c.out);
    }
  }
  // Each one says why in the log.
  std::string log = logWith("boom");
  // The wait was for "boom", from the last row of the table, so the entries of the rows before it
  // have had longer to appear.
  EXPECT_TRUE(has(log, "closed 1009: a message of more than 16 bytes (websocket.maxMessageBytes)")) << log;
  EXPECT_TRUE(has(log, "closed 1008: more than 3 messages a second (websocket.maxMessagesPerSecond)")) << log;
  EXPECT_TRUE(has(log, "closed 1008: more than 10 bytes queued (websocket.maxQueuedBytes)")) << log;
  // In the JSON text the line break and tab of the stack are the escapes \n and \t, hence the
  // doubled backslashes. The match stops at "route-" to leave the rest of the script's name open.
  EXPECT_TRUE(has(log, "\"error\":\"websocket.message: Error: boom\\n\\tat message (route-")) << log;
}

TEST_F(WebSocketBinary, IdleConnectionsCloseAfterTheListenersIdleTime) {
  std::string out = client("idle");
  std::smatch m;
  // The reason spells out 1.5s, so this text has to change together with kIdleMs.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("closed 1001 'idle for 1.5s' ([0-9.]+)\n"))) << out;
  // The sweep looks once a second.
  EXPECT_GE(std::stod(m[1]), kIdleMs / 1000.0 - 0.1) << out;
  // At most 4.5 s: 1.5 s idle, up to 1 s until the next sweep, and the rest as slack for a slow
  // machine.
  EXPECT_LE(std::stod(m[1]), kIdleMs / 1000.0 + 3) << out;
}

TEST_F(WebSocketBinary, UpgradesThatNoRouteTakesAreRefusedPlainly) {
  struct Case {
    std::string scenario, out;
  };
  // A route that exists but takes no connections gives 400, an unknown path 404. The last two rows
  // do open: with its credentials the protected route answers, so the 401 comes from their absence
  // alone.
  const Case cases[] = {
      {"static", "refused 400\n"},
      {"no-callbacks", "refused 400\n"},
      {"no-route", "refused 404\n"},
      {"auth-missing", "refused 401\n"},
      {"auth-given", "open None\ngot secret\n"},
      {"subprotocol", "open graphql-ws\ngot x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    EXPECT_EQ(client(c.scenario), c.out);
  }
  // A plain request to a route with callbacks only gets 426 and says why.
  std::string plain = curl("-i http://" + addr_ + "/wsonly");
  EXPECT_TRUE(has(plain, "HTTP/1.1 426 Upgrade Required\r\n")) << plain;
  EXPECT_TRUE(has(plain, "Upgrade: websocket\r\n")) << plain;
  EXPECT_TRUE(has(plain, "Tavolin: route \"wsonly\" takes WebSocket connections only (it has no request handler)\n"))
      << plain;
  // The handshake is complete and well formed, so the refusal can only be about the route.
  std::string upgrade = curl("-i -H 'Connection: Upgrade' -H 'Upgrade: websocket' -H 'Sec-WebSocket-Version: 13' "
                             "-H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' http://" + addr_ + "/static");
  EXPECT_TRUE(has(upgrade, "Tavolin: route \"static\" takes no WebSocket connections (it is a static route)\n"))
      << upgrade;
  // A route with a request handler beside no callbacks answers plain requests as before.
  EXPECT_EQ(curl("http://" + addr_ + "/plain"), "a plain answer");
}

TEST_F(WebSocketBinary, BadHandshakesAndFramesGetTheProtocolsAnswer) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    EXPECT_EQ(client("bad-key", tls),
              "HTTP/1.1 400 Bad Request\n"
              "body Tavolin: websocket: bad Sec-WebSocket-Key \"abc\" (want the base64 of 16 bytes)\n");
    EXPECT_EQ(client("bad-version", tls),
              "HTTP/1.1 426 Upgrade Required\nSec-Websocket-Version: 13\n"
              "body Tavolin: websocket: unsupported Sec-WebSocket-Version \"8\" (want 13)\n");
    // The RFC's own example key and accept; then a frame the protocol
    // forbids, answered with close 1002.
    const std::string accepted =
        "HTTP/1.1 101 Switching Protocols\nUpgrade: websocket\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\n"
        "Server: Tavolin\n";
    // The 101 has already gone out by then, so the server can no longer answer with an HTTP status
    // and reports the error in a close frame.
    EXPECT_EQ(client("unmasked-frame", tls), accepted + "close frame 1002\n");
    EXPECT_EQ(client("bad-opcode", tls), accepted + "close frame 1002\n");
  }
  // Nothing else is disturbed.
  EXPECT_EQ(client("echo"), "text héllo\nbytes 0001ff\npong\nclosed 1000\n");
  std::string log = logWith("the client broke the protocol");
  EXPECT_TRUE(has(log, "closed: the client broke the protocol")) << log;
}

TEST_F(WebSocketBinary, TheLogKeepsOneEntryPerConnectionWithItsConversation) {
  ASSERT_EQ(client("chat"), "welcome ana\n1: one\n2: two\nclosed 4000 'bye after 3'\n");
  std::string log = logWith("\"closedBy\":\"server\"");
  // The handshake: a 101 with its headers, the route's name, the request.
  EXPECT_TRUE(has(log, "\"routeName\":\"chat\",\"method\":\"GET\",\"scheme\":\"http\"")) << log;
  EXPECT_TRUE(has(log, "\"url\":\"/chat?user=ana\"")) << log;
  EXPECT_TRUE(has(log, "\"status\":101,\"respHeaders\":{\"Connection\":[\"upgrade\"],\"Sec-Websocket-Accept\":[")) << log;
  // The conversation, both ways and in order, and how it ended.
  // (The client sends its three at once; the replies follow them.)
  std::regex order(
      "\"dir\":\"out\"[^}]*\"data\":\"welcome ana\".*\"dir\":\"in\"[^}]*\"data\":\"one\".*"
      "\"dir\":\"out\"[^}]*\"data\":\"1: one\".*\"dir\":\"out\"[^}]*\"data\":\"2: two\"");
  // [^}]* can't cross a closing brace, so each direction is tied to the data of its own message,
  // while .* may skip over other messages.
  EXPECT_TRUE(std::regex_search(log, order)) << log;
  // Checked apart from the replies, because where "two" and "bye" fall among them depends on
  // timing.
  EXPECT_TRUE(std::regex_search(log, std::regex("\"data\":\"two\".*\"dir\":\"in\"[^}]*\"data\":\"bye\""))) << log;
  // Received are one, two and bye; sent are the welcome and two numbered replies. The close with
  // its reason isn't counted.
  EXPECT_TRUE(has(log, "\"received\":3,\"sent\":3")) << log;
  EXPECT_TRUE(has(log, "\"open\":false,\"closeCode\":4000,\"closeReason\":\"bye after 3\",\"closedBy\":\"server\""))
      << log;
  EXPECT_TRUE(has(log, "\"logs\":[\"closed 4000 bye after 3\"]")) << log;
  // One entry for the connection.
  const std::regex chat("\"routeName\":\"chat\"");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), chat), std::sregex_iterator()), 1) << log;
}

// Quitting closes open connections with 1001 and ends in time.
TEST_F(WebSocketBinary, ShutdownClosesOpenConnectionsWithGoingAway) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    // Uses popen directly because client() returns the whole output of a scenario, while these
    // connections must stay open side by side until the signal.
    std::string cmd = "/usr/bin/python3 " + std::string(TAVOLIN_SOURCE_DIR) + "/tests/e2e/ws_client.py hold " +
                      (tls ? "wss://" + tlsAddr_ + " " + dir_.file("ca.pem") : "ws://" + addr_);
    clients_.push_back(popen(cmd.c_str(), "r"));
    char line[128] = {};
    // Blocks until the client reports its connection, so the signal can't come before both are
    // open.
    ASSERT_NE(fgets(line, sizeof line, clients_.back()), nullptr);
    EXPECT_STREQ(line, "open\n");
  }
  auto start = std::chrono::steady_clock::now();
  proc_->signal(SIGTERM);
  // Waits longer than the 5 s allowed below, so a slow but clean exit fails the time check and not
  // this one.
  EXPECT_EQ(proc_->wait(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  for (FILE* c : clients_) {
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, c), nullptr);
    EXPECT_STREQ(line, "closed 1001 'server shutting down'\n");
    pclose(c);
  }
  // The pipes are closed already; left in the list, they would be closed again by TearDown.
  clients_.clear();
}

}  // namespace
}  // namespace tavolin::e2e
