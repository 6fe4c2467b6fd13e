// WebSocket routes through the Server's public header, with the composer's
// connections (no network): the handshake's outcome, the conversation as
// the log entry's versions show it, timed sends, the client's close, the
// refusals, and a connection whose entry left the log.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/server.h"

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh server over an in-memory store and follows the conversation through the
// log entries the server publishes. The callback set in SetUp keeps the newest version of each
// entry by its ID, and waitFor sleeps until that version meets a condition.
class ServerWebSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(":memory:");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
    srv_ = Server::New(*st_);
    srv_->OnEntry([this](const std::shared_ptr<const Entry>& e) {
      // Publications arrive while the test thread sleeps in waitFor, so they come from another
      // thread: mu_ guards both maps, and the notification makes waitFor test its condition again.
      std::lock_guard lock(mu_);
      latest_[e->ID] = e;
      ++versions_[e->ID];
      cv_.notify_all();
    });
  }

  // Saving comes before Reload, which makes the running server take up the new route. The default
  // empty type gives a script route, "text" a static one.
  void add(std::string name, std::string path, std::string script, std::string type = "") {
    store::Route r;
    r.Name = std::move(name);
    r.Path = std::move(path);
    r.Script = std::move(script);
    r.Type = std::move(type);
    r.Enabled = true;
    ASSERT_TRUE(st_->SaveRoute(std::move(r)).has_value());
    ASSERT_TRUE(srv_->Reload().has_value());
  }

  Entry open(const std::string& url) {
    auto e = srv_->OpenWebSocket(ComposeRequest{"", url, "", ""});
    EXPECT_TRUE(e.has_value()) << e.error().message();
    // A refused handshake still comes back as an entry, so only a composer error, such as a URL
    // without a host, ends in the empty one.
    return e ? *e : Entry{};
  }

  /// The latest version of entry `id` once `done` holds for it (10 s at most).
  std::shared_ptr<const Entry> waitFor(int64_t id, const std::function<bool(const Entry&)>& done) {
    std::unique_lock lock(mu_);
    // The null check comes first because operator[] adds an empty pointer for an ID not published
    // yet. The condition runs with mu_ held, so it must not lock it. After a timeout the newest
    // version is returned all the same, and callers check the fields they need.
    cv_.wait_for(lock, 10s, [&] { return latest_[id] && done(*latest_[id]); });
    return latest_[id];
  }

  static std::vector<std::string> said(const Entry& e) {
    std::vector<std::string> out;
    for (const auto& m : e.WebSocket->Messages) out.push_back((m->FromClient ? "in " : "out ") + m->Data);
    return out;
  }

  std::unique_ptr<store::Store> st_;
  // Declared after st_ and so destroyed before it, since the server is built on that store.
  std::unique_ptr<Server> srv_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, std::shared_ptr<const Entry>> latest_;
  std::map<int64_t, int> versions_;
};

TEST_F(ServerWebSocket, TheComposersConnectionConversesAndCloses) {
  add("Chat", "/chat",
      "export const websocket = {\n"
      "  open(ws) { ws.send('hi ' + ws.req.query.user) },\n"
      "  message(msg, ws, ctx) { ctx.log('got', msg.text); ws.send('re: ' + msg.text) },\n"
      "  close(code, reason, ctx) { ctx.log('closed', code) },\n"
      "}");
  Entry e = open("ws://localhost/chat?user=ana");
  EXPECT_EQ(e.Status, 101);
  EXPECT_EQ(e.Source, "composer");
  EXPECT_EQ(e.Scheme, "http");
  ASSERT_TRUE(e.WebSocket);
  EXPECT_TRUE(e.WebSocket->Open);
  ASSERT_TRUE(e.RespHeaders);
  EXPECT_EQ(e.RespHeaders->at("Upgrade"), std::vector<std::string>{"websocket"});

  // Waiting for the greeting before sending fixes the order of the messages. Sent counts the
  // server's messages alone: 1 after the greeting, 2 after the reply, though the conversation then
  // holds three.
  ASSERT_TRUE(waitFor(e.ID, [](const Entry& x) { return x.WebSocket->Sent == 1; }));
  ASSERT_TRUE(srv_->SendWebSocket(e.ID, "one").has_value());
  auto got = waitFor(e.ID, [](const Entry& x) { return x.WebSocket->Sent == 2; });
  EXPECT_EQ(said(*got), (std::vector<std::string>{"out hi ana", "in one", "out re: one"}));

  ASSERT_TRUE(srv_->CloseWebSocket(e.ID).has_value());
  auto closed = waitFor(e.ID, [](const Entry& x) { return !x.WebSocket->Open; });
  EXPECT_EQ(closed->WebSocket->CloseCode, 1000);
  EXPECT_EQ(closed->WebSocket->ClosedBy, "client");
  // Both callbacks log into the connection's one entry, and ctx.log joins its arguments with a
  // space: 'got' and 'one' become "got one".
  EXPECT_EQ(closed->Logs, (std::vector<std::string>{"got one", "closed 1000"}));
  // Nothing more goes to a closed connection.
  auto late = srv_->SendWebSocket(e.ID, "late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "the WebSocket connection has closed");
  EXPECT_EQ(srv_->Log().size(), 1u);  // one entry, however many versions
}

TEST_F(ServerWebSocket, SendsWaitForTheirDelaysAndACloseFollowsThem) {
  add("Push", "/push", "export const websocket = { open(ws) { ws.send('a', { delayMs: 200 }); ws.close(4000, 'done') } }");
  auto start = std::chrono::system_clock::now();
  Entry e = open("ws://localhost/push");
  auto closed = waitFor(e.ID, [](const Entry& x) { return !x.WebSocket->Open; });
  auto took = std::chrono::system_clock::now() - start;
  EXPECT_EQ(said(*closed), std::vector<std::string>{"out a"});
  // Entry and message times are in milliseconds. The bound of 195 leaves 5 ms of slack below the
  // script's delay of 200.
  EXPECT_GE(closed->WebSocket->Messages.at(0)->Time - e.Time, 195);
  EXPECT_GE(took, 195ms);
  EXPECT_EQ(closed->WebSocket->CloseCode, 4000);
  EXPECT_EQ(closed->WebSocket->CloseReason, "done");
  EXPECT_EQ(closed->WebSocket->ClosedBy, "server");
}

TEST_F(ServerWebSocket, RefusalsAreEntriesWithTheirReasons) {
  // Plain has a request handler but no callbacks, and Only the reverse. So Plain refuses the
  // handshake with 400, and Only refuses the plain request with 426.
  add("Static", "/static", "text", "text");
  add("Plain", "/plain", "export default () => 'plain'");
  add("Only", "/only", "export const websocket = { message() {} }");
  struct Case {
    std::string url;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"ws://localhost/static", 400, "websocket: the route is static"},
      {"ws://localhost/plain", 400, "websocket: the route's script has no websocket callbacks"},
      {"ws://localhost/none", 404, "no route matches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Entry e = open(c.url);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Error, c.error);
    EXPECT_FALSE(e.WebSocket);
  }
  // A plain request to the callbacks-only route.
  auto plain = srv_->Compose(ComposeRequest{"GET", "http://localhost/only", "", ""});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->Status, 426);
  EXPECT_EQ(plain->RespBody.view(), "Tavolin: route \"Only\" takes WebSocket connections only (it has no request handler)\n");
  EXPECT_EQ(plain->RespHeaders->at("Upgrade"), std::vector<std::string>{"websocket"});
  // A bad URL is the composer's error, as for requests.
  auto bad = srv_->OpenWebSocket(ComposeRequest{"", "ws:///x", "", ""});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "URL needs a host, e.g. http://localhost/path");
}

TEST_F(ServerWebSocket, AConnectionWhoseEntryLeftTheLogGoesOnUnlogged) {
  add("Echo", "/echo", "export const websocket = { message(msg, ws) { ws.send(msg.text) } }");
  Entry e = open("ws://localhost/echo");
  ASSERT_TRUE(srv_->SendWebSocket(e.ID, "x").has_value());
  // Once the echo of "x" has been published, its version is counted before the log is cleared and
  // can't be taken for a later one.
  ASSERT_TRUE(waitFor(e.ID, [](const Entry& x) { return x.WebSocket->Sent == 1; }));
  srv_->ClearLog();
  // The lambda's end releases the lock. Held through the loop below, it would stall the callback,
  // which needs mu_ as well, and a wrongly published version could not be counted.
  int before = [&] {
    std::lock_guard lock(mu_);
    return versions_[e.ID];
  }();
  // The connection still answers (its echo closes nothing), but its entry
  // is gone and no new version of it is published.
  ASSERT_TRUE(srv_->SendWebSocket(e.ID, "y").has_value());
  ASSERT_TRUE(srv_->CloseWebSocket(e.ID).has_value());
  // The connection has ended (its last publication tried) once the
  // composer no longer knows it.
  auto until = std::chrono::steady_clock::now() + 10s;
  // A send that succeeds means the composer still knows the connection, so it serves as the probe,
  // tried every 10 ms for 10 s at most.
  while (srv_->SendWebSocket(e.ID, "z").has_value() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(srv_->SendWebSocket(e.ID, "z").has_value());
  std::lock_guard lock(mu_);
  EXPECT_EQ(versions_[e.ID], before);
  EXPECT_TRUE(srv_->Log().empty());
}

}  // namespace
}  // namespace tavolin::server
