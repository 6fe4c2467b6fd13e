// Script routes through the Server, and the listeners' behaviour around
// running scripts (graceful and hard stop), over a ":memory:" store.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "e2e/server_harness.h"
#include "server/server.h"
#include "store/store.h"
#include "test_routes.h"

namespace tavolin::server {
namespace {

using namespace std::chrono_literals;
using testing::localGet;
namespace json = boost::json;

class ScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(":memory:");
    ASSERT_TRUE(st.has_value());
    st_ = std::move(*st);
    srv_ = Server::New(*st_);
  }

  store::Route add(const std::string& path, const std::string& script) {
    auto saved = st_->SaveRoute(testing::enabledRoute("S " + path, path, "", script));
    EXPECT_TRUE(saved.has_value());
    EXPECT_TRUE(srv_->Reload().has_value());
    return *saved;
  }

  /// Whether the log holds an entry for `url`: a listener's entry is
  /// recorded before the answer is written, while a fault still holds it.
  bool logged(const std::string& url) const {
    for (const Entry& e : srv_->Log()) {
      if (e.URL == url) return true;
    }
    return false;
  }

  /// Whether the script of `route` has set `key` in its key/value store
  /// (scripts below mark where they got to).
  bool marked(const store::Route& route, const std::string& key) const {
    auto v = st_->KVGet(store::RouteScope(route.ID), key);
    return v && v->has_value();
  }

  std::string listen() {
    Settings s;
    s.HTTPAddr = "127.0.0.1:0";
    auto st = srv_->Apply(s);
    EXPECT_EQ(st.HTTPError, "");
    return st.HTTPAddr;
  }

  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Server> srv_;
};

TEST_F(ScriptTest, AnswersWithParamsAndState) {
  auto r = add("/hello/:name",
               "export default (req, ctx) => { const n = ctx.kv.set(\"n\", ctx.kv.get(\"n\", 0) + 1);"
               " return { json: { hello: req.params.name, n } } }");
  auto a = srv_->Dispatch(localGet("/hello/J\xC3\xBCrgen"), "http");
  EXPECT_EQ(a.response.Status, 200);
  EXPECT_EQ(a.response.Body, "{\"hello\":\"J\xC3\xBCrgen\",\"n\":1}");
  EXPECT_EQ(a.entry.RouteID, r.ID);
  EXPECT_EQ(a.entry.Error, "");
  EXPECT_TRUE(a.entry.Logs.empty());
  EXPECT_EQ(srv_->Dispatch(localGet("/hello/x"), "http").response.Body, "{\"hello\":\"x\",\"n\":2}");
  auto kv = st_->KVGet(store::RouteScope(r.ID), "n");
  ASSERT_TRUE(kv.has_value() && kv->has_value());
  EXPECT_EQ(**kv, "2");
}

TEST_F(ScriptTest, CompileErrorsAnswer500UntilFixed) {
  auto r = add("/c", "export default (req, ctx) => {");
  auto a = srv_->Dispatch(localGet("/c"), "http");
  EXPECT_EQ(a.response.Status, 500);
  ASSERT_FALSE(a.entry.Error.empty());
  EXPECT_EQ(a.response.Body, "Tavolin: script does not compile: " + a.entry.Error + "\n");
  EXPECT_EQ(srv_->Dispatch(localGet("/c"), "http").response.Status, 500);

  r.Script = "export default () => \"fixed\"";
  ASSERT_TRUE(st_->SaveRoute(r).has_value());
  ASSERT_TRUE(srv_->Reload().has_value());
  EXPECT_EQ(srv_->Dispatch(localGet("/c"), "http").response.Body, "fixed");
}

TEST_F(ScriptTest, RunErrorsAndTimeouts) {
  add("/throw", "export default () => { throw new Error(\"boom\") }");
  add("/slow", "export default (req, ctx) => { ctx.sleep(2000); return \"late\" }");
  auto a = srv_->Dispatch(localGet("/throw"), "http");
  EXPECT_EQ(a.response.Status, 500);
  EXPECT_NE(a.entry.Error.find("boom"), std::string::npos) << a.entry.Error;
  EXPECT_EQ(a.response.Body, "Tavolin: script error: " + a.entry.Error + "\n");

  srv_->SetTimeout(100ms);
  auto t = srv_->Dispatch(localGet("/slow"), "http");
  EXPECT_EQ(t.response.Status, 500);
  EXPECT_EQ(t.entry.Error, "script timed out after 100ms");
}

TEST_F(ScriptTest, KeepsTheFirst500LogLines) {
  add("/log", "export default (req, ctx) => { for (let i = 0; i < 600; i++) ctx.log(\"line\", i); return \"ok\" }");
  auto a = srv_->Dispatch(localGet("/log"), "http");
  ASSERT_EQ(a.entry.Logs.size(), 500u);
  EXPECT_EQ(a.entry.Logs.front(), "line 0");
  EXPECT_EQ(a.entry.Logs.back(), "line 499");
}

// A fault is noted after the script's own lines; the composer and replay
// hand the answer back with its fault but perform nothing.
TEST_F(ScriptTest, FaultsAreNotedInTheLog) {
  struct Case {
    std::string fault;
    std::string source;
    std::string note;
  };
  const Case cases[] = {
      {"'reset'", "http", "fault: reset, the connection is reset without an answer"},
      {"'empty'", "https", "fault: empty, the connection is closed without an answer"},
      {"'bad-chunked'", "http",
       "fault: bad-chunked, a malformed chunk size line ends the body and the connection"},
      {"{ delayMs: 1500 }", "http", "fault: delay 1.5s before the answer"},
      {"{ bytesPerSecond: 64 }", "http", "fault: the body at 64 bytes per second"},
      {"{ delayMs: 20, bytesPerSecond: 1000 }", "composer",
       "fault: delay 20ms before the answer, then the body at 1000 bytes per second (not performed: no connection)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].fault);
    std::string path = "/f" + std::to_string(i);
    add(path, "export default (req, ctx) => { ctx.log('mine'); return { body: 'b', fault: " + cases[i].fault + " } }");
    auto a = srv_->Dispatch(localGet(path), cases[i].source);
    EXPECT_EQ(a.response.Body, "b");
    EXPECT_TRUE(a.response.Fault.Any());
    EXPECT_EQ(a.entry.Logs, (std::vector<std::string>{"mine", cases[i].note}));
  }
}

// A streamed answer's entry: its parts as planned (delay, place in the
// body, size, not sent yet), the body as the parts one after the other,
// how the composer's and a bodyless answer's stream ends, and the fault
// after part N in the log lines.
TEST_F(ScriptTest, StreamsAreLoggedWithTheirParts) {
  add("/chat", "export default (req) => ({ status: Number(req.query.status ?? 200), sse: true, "
               "stream: [{ data: 'he' }, { data: 'llo', delayMs: 40 }, { event: 'end', data: '', delayMs: 5 }], "
               "fault: req.query.f, faultAfter: req.query.f ? 2 : undefined })");
  struct Case {
    std::string method, query, source;
    std::string end;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"GET", "", "http", "", {}},
      {"GET", "", "composer", "not sent: no connection", {}},
      {"HEAD", "", "https", "not sent: no body", {}},
      {"GET", "status=204", "http", "not sent: no body", {}},
      {"GET", "f=reset", "http", "", {"fault: reset after 2 of 3 parts, the connection is reset"}},
      {"GET", "f=bad-chunked", "replay", "not sent: no connection",
       {"fault: bad-chunked after 2 of 3 parts, a malformed chunk size line ends the body and the connection "
        "(not performed: no connection)"}},
  };
  const std::string body = "data: he\n\ndata: llo\n\nevent: end\ndata: \n\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + " " + c.source);
    auto req = localGet("/chat");
    req.Method = c.method;
    req.RawQuery = c.query;
    auto a = srv_->Dispatch(req, c.source);
    ASSERT_EQ(a.entry.Error, "");
    ASSERT_TRUE(a.entry.Stream);
    const StreamLog& st = *a.entry.Stream;
    EXPECT_TRUE(st.SSE);
    EXPECT_EQ(a.entry.RespBody.view(), body);
    EXPECT_EQ(a.entry.RespHeaders->at("Content-Type"), std::vector<std::string>{"text/event-stream"});
    ASSERT_EQ(st.Parts.size(), 3u);
    const std::tuple<int64_t, size_t, size_t> want[] = {{0, 0, 10}, {40, 10, 11}, {5, 21, 19}};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::tuple(st.Parts[i].DelayMs, st.Parts[i].Offset, st.Parts[i].Size), want[i]) << i;
      EXPECT_LT(st.Parts[i].SentMs, 0) << i;
    }
    EXPECT_EQ(st.Sent, 0u);
    EXPECT_EQ(st.End, c.end);
    EXPECT_EQ(st.Fault, c.query.starts_with("f=") ? c.query.substr(2) : "");
    EXPECT_EQ(st.FaultAfter, c.query.starts_with("f=") ? 2u : 0u);
    EXPECT_EQ(a.entry.Logs, c.logs);
    EXPECT_EQ(a.response.Body, "");
    ASSERT_TRUE(a.response.Stream);
  }
  // The JSON form, and an entry without a stream.
  auto a = srv_->Dispatch(localGet("/chat"), "composer");
  json::object o = ToJSON(a.entry);
  EXPECT_EQ(json::serialize(o.at("stream")),
            "{\"sse\":true,\"parts\":[{\"delayMs\":0,\"offset\":0,\"size\":10,\"sentMs\":null},"
            "{\"delayMs\":40,\"offset\":10,\"size\":11,\"sentMs\":null},"
            "{\"delayMs\":5,\"offset\":21,\"size\":19,\"sentMs\":null}],"
            "\"fault\":\"\",\"faultAfter\":0,\"sent\":0,\"end\":\"not sent: no connection\"}");
  add("/plain", "export default () => 'x'");
  EXPECT_TRUE(ToJSON(srv_->Dispatch(localGet("/plain"), "http").entry).at("stream").is_null());

  // A stream longer than the log's 1 MiB: the body is cut, the parts keep
  // their places in the whole.
  add("/big", "export default () => ({ stream: [{ data: 'a'.repeat(1 << 20) }, { data: 'b'.repeat(10) }] })");
  auto big = srv_->Dispatch(localGet("/big"), "http");
  EXPECT_TRUE(big.entry.Truncated);
  EXPECT_EQ(big.entry.RespBody.view(), std::string(1 << 20, 'a'));
  ASSERT_EQ(big.entry.Stream->Parts.size(), 2u);
  EXPECT_EQ(big.entry.Stream->Parts[1].Offset, size_t(1) << 20);
  EXPECT_EQ(big.entry.Stream->Parts[1].Size, 10u);
  EXPECT_FALSE(big.entry.Stream->SSE);
}

// Stopping ends a delayed answer and a slow body like any unfinished
// answer: at the 2 s limit (well before either would end), with the
// connections closed.
TEST_F(ScriptTest, StopClosesAnswersHeldByAFault) {
  add("/late", "export default () => ({ body: 'late', fault: { delayMs: 60000 } })");
  add("/slow", "export default () => ({ body: 'x'.repeat(100), fault: { bytesPerSecond: 1 } })");
  std::string addr = listen();
  int late = e2e::dial(addr);
  int slow = e2e::dial(addr);
  ASSERT_TRUE(e2e::sendAll(late, "GET /late HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(e2e::sendAll(slow, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(e2e::waitUntil([&] { return logged("/late") && logged("/slow"); }));  // the faults hold them
  auto t0 = std::chrono::steady_clock::now();
  srv_->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);  // the delay alone lasts a minute
  bool closed = false;
  EXPECT_EQ(e2e::readUntilClosed(late, closed, 500ms), "");
  EXPECT_TRUE(closed);
  std::string got = e2e::readUntilClosed(slow, closed, 500ms);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  // One byte a second for about two seconds, then the cut.
  std::string body = got.substr(std::min(got.size(), got.find("\r\n\r\n") + 4));
  EXPECT_GE(body.size(), 1u) << got;
  EXPECT_LE(body.size(), 3u) << got;
  EXPECT_EQ(body, std::string(body.size(), 'x'));
  close(late);
  close(slow);
}

// Stopping ends a stream like any unfinished answer, at the 2 s limit; its
// entry, announced again, says the server closed it after the part sent.
TEST_F(ScriptTest, StopEndsAStreamAndTheLogSaysSo) {
  add("/s", "export default () => ({ stream: [{ data: 'first' }, { data: 'late', delayMs: 60000 }] })");
  std::mutex mu;
  std::vector<std::shared_ptr<const Entry>> seen;
  srv_->OnEntry([&](const std::shared_ptr<const Entry>& e) {
    std::lock_guard lock(mu);
    seen.push_back(e);
  });
  std::string addr = listen();
  int fd = e2e::dial(addr);
  ASSERT_TRUE(e2e::sendAll(fd, "GET /s HTTP/1.1\r\nHost: a\r\n\r\n"));
  std::string got;
  char buf[4096];
  while (got.find("first\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << got;
    got.append(buf, size_t(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_NE(got.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\n5\r\nfirst\r\n")) << got;
  srv_->Stop();
  bool closed = false;
  EXPECT_EQ(e2e::readUntilClosed(fd, closed, 500ms), "");
  EXPECT_TRUE(closed);
  close(fd);
  // The announcement is posted to the I/O thread, which Stop leaves running.
  auto until = std::chrono::steady_clock::now() + 5s;
  std::shared_ptr<const Entry> last;
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(mu);
      if (seen.size() == 2) last = seen.back();
    }
    if (last) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(last->ID, seen.front()->ID);
  ASSERT_TRUE(last->Stream);
  EXPECT_EQ(last->Stream->End, "closed by the server");
  EXPECT_EQ(last->Stream->Sent, 1u);
  EXPECT_GE(last->Stream->Parts[0].SentMs, 0);
  EXPECT_LT(last->Stream->Parts[1].SentMs, 0);
  EXPECT_EQ(seen.front()->Stream->End, "");
  auto log = srv_->Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Stream->End, "closed by the server");
}

// What an exchange becomes as a static route, and what cannot be kept as
// one: each refusal says why.
TEST_F(ScriptTest, RecordingAnExchange) {
  add("/*rest",
      "export default (req) => {"
      "  const k = req.query.kind;"
      "  if (k === 'json') return { status: 201, json: { a: 1 } };"
      "  if (k === 'xml') return { headers: { 'Content-Type': 'application/xml' }, body: '<a/>' };"
      "  if (k === 'html') return { headers: { 'Content-Type': 'text/html' }, body: '<p>hi</p>' };"
      "  if (k === 'png') return { headers: { 'Content-Type': 'image/png' }, body: 'PNG' };"
      "  if (k === 'problem') return { status: 404, headers: { 'Content-Type': 'application/problem+json' }, body: '{}' };"
      "  if (k === 'ndjson') return { headers: { 'Content-Type': 'application/x-ndjson' }, body: '1\\n2\\n' };"
      "  if (k === 'binary') return { headers: { 'Content-Type': 'text/plain' }, bodyBase64: '/w==' };"
      "  if (k === 'empty') return { status: 204 };"
      "  if (k === 'moved') return { status: 302, headers: { Location: '/new' } };"
      "  if (k === 'lost') return { status: 302 };"
      "  if (k === 'kept') return { headers: { 'Set-Cookie': ['a=1', 'b=2'], 'x-upstream': 'yes', Date: 'x',"
      "    'Content-Encoding': 'gzip', 'Cache-Control': 'no-store', 'Keep-Alive': 'timeout=5',"
      "    'Content-Type': 'application/json; charset=utf-8' }, body: '{}' };"
      "  if (k === 'stream') return { stream: [{ data: 'a' }] };"
      "  throw new Error('broken') }");
  struct Case {
    std::string path, query;
    std::string want;  // "type status body", or the error
    std::vector<store::Header> headers = {};
  };
  const Case cases[] = {
      {"/users/7", "kind=json", "json 201 {\"a\":1}"},
      {"/feed", "kind=xml", "xml 200 <a/>"},
      {"/page", "kind=html", "text 200 <p>hi</p>", {{"Content-Type", "text/html"}}},
      {"/empty", "kind=empty", "text 204 "},
      {"/old", "kind=moved", "text 302 ", {{"Location", "/new"}}},
      {"/kept", "kind=kept", "json 200 {}",
       {{"Cache-Control", "no-store"}, {"Content-Type", "application/json; charset=utf-8"}, {"Set-Cookie", "a=1"},
        {"Set-Cookie", "b=2"}, {"X-Upstream", "yes"}}},
      {"/lost", "kind=lost", "record: status 302 is a redirect without a Location"},
      {"/logo", "kind=png", "record: the answer's content type \"image/png\" is not JSON, XML or text"},
      {"/missing", "kind=problem", "json 404 {}", {{"Content-Type", "application/problem+json"}}},
      // Lines of JSON are not one JSON value: the route's type would call them broken.
      {"/stream", "kind=ndjson", "record: the answer's content type \"application/x-ndjson\" is not JSON, XML or text"},
      {"/bin", "kind=binary", "record: the answer's body is binary; a static route holds text"},
      {"/parts", "kind=stream", "record: the answer is streamed in parts; a static route answers all at once"},
      {"/a/:b", "kind=json", "record: path \"/a/:b\" has a segment that reads as a parameter"},
      {"/a/*b", "kind=json", "record: path \"/a/*b\" has a segment that reads as a parameter"},
      {"/oops", "", "record: the exchange has no answer to keep: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "?" + c.query);
    engine::Request req = localGet(c.path);
    req.RawQuery = c.query;
    req.Host = "api.test:8787";
    auto a = srv_->Dispatch(req, "http");
    auto r = srv_->RouteFromLog(a.entry.ID);
    if (c.want.starts_with("record: ")) {
      ASSERT_FALSE(r);
      std::string msg = "record: " + r.error().message();
      if (c.want.ends_with('*')) EXPECT_TRUE(msg.starts_with(c.want.substr(0, c.want.size() - 1))) << msg;
      else EXPECT_EQ(msg, c.want);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Type + " " + std::to_string(r->Status) + " " + r->Script, c.want);
    EXPECT_EQ(r->Headers, c.headers);
    EXPECT_EQ(r->Name, "GET " + c.path);
    EXPECT_EQ(r->Method, "GET");
    EXPECT_EQ(r->Host, "api.test");  // not passed through: the host the request named
    EXPECT_EQ(r->Path, c.path);
  }
  auto gone = srv_->RouteFromLog(9999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "request is no longer in the log");
}

TEST_F(ScriptTest, DispatchAsyncAnswersScriptsOnThePool) {
  add("/s", "export default () => \"async\"");
  std::promise<Server::Answer> p;
  srv_->DispatchAsync(localGet("/s"), "http", [&](Server::Answer a) { p.set_value(std::move(a)); });
  auto a = p.get_future().get();
  EXPECT_EQ(a.response.Body, "async");
  EXPECT_EQ(a.entry.Source, "http");
  EXPECT_EQ(srv_->Log().size(), 1u);
}

TEST_F(ScriptTest, ListenerAnswersAndLogsTheHeaders) {
  // Over a listener the answer's headers reach the client and the log, for
  // a static route, a script and a 404 alike, and again when the same
  // connection asks once more (shared header maps are written from a cache).
  add("/script", "export default () => ({ headers: { \"x-from\": \"script\" }, body: \"s\" })");
  store::Route fixed;
  fixed.Name = "Fixed";
  fixed.Path = "/fixed";
  fixed.Type = "json";
  fixed.Script = "{\"a\":1}";
  fixed.Enabled = true;
  ASSERT_TRUE(st_->SaveRoute(fixed).has_value());
  ASSERT_TRUE(srv_->Reload().has_value());
  std::string addr = listen();
  struct Case {
    std::string path, header, body;
  };
  const Case cases[] = {{"/fixed", "Content-Type: application/json", "{\"a\":1}"},
                        {"/script", "X-From: script", "s"},
                        {"/none", "Content-Type: text/plain; charset=utf-8", "Tavolin: no route matches GET a/none\n"},
                        {"/fixed", "Content-Type: application/json", "{\"a\":1}"},
                        {"/none", "Content-Type: text/plain; charset=utf-8", "Tavolin: no route matches GET a/none\n"},
                        {"/script", "X-From: script", "s"}};
  int fd = e2e::dial(addr);
  std::string buffer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_TRUE(e2e::sendAll(fd, "GET " + c.path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    auto r = e2e::readResponse(fd, buffer);
    ASSERT_TRUE(r.ok);
    size_t at = r.head.find("\r\n" + c.header + "\r\n");
    EXPECT_NE(at, std::string::npos) << r.head;
    EXPECT_EQ(r.head.find("\r\n" + c.header + "\r\n", at + 1), std::string::npos) << r.head;  // once
    EXPECT_EQ(r.body, c.body);
    auto log = srv_->Log();
    ASSERT_FALSE(log.empty());
    std::string name = c.header.substr(0, c.header.find(':'));
    ASSERT_TRUE(log.back().RespHeaders);
    auto h = log.back().RespHeaders->find(name);
    ASSERT_NE(h, log.back().RespHeaders->end());
    EXPECT_EQ(h->second, std::vector<std::string>{c.header.substr(name.size() + 2)});
    EXPECT_EQ(log.back().RespBody, c.body);
  }
  close(fd);
}

// The script runs until the test lets it end ("go"), which it does once
// Stop has closed the idle connection: the running request is answered,
// with "Connection: close", and then closed.
TEST_F(ScriptTest, StopLetsARunningRequestFinish) {
  auto nap = add("/nap",
                 "export default (req, ctx) => { ctx.kv.set('began', 1);"
                 " while (!ctx.kv.get('go')) ctx.sleep(10); return \"rested\" }");
  std::string addr = listen();
  int idle = e2e::dial(addr);
  int busy = e2e::dial(addr);
  ASSERT_TRUE(e2e::sendAll(busy, "GET /nap HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(e2e::waitUntil([&] { return marked(nap, "began"); }));
  std::thread stop([&] { srv_->Stop(); });
  EXPECT_TRUE(e2e::closedByPeer(idle));
  EXPECT_TRUE(st_->KVSet(store::RouteScope(nap.ID), "go", "1"));
  std::string buffer;
  auto r = e2e::readResponse(busy, buffer, false, 2s);
  stop.join();
  EXPECT_EQ(r.body, "rested");
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos) << r.head;
  EXPECT_TRUE(e2e::closedByPeer(busy));
  EXPECT_EQ(e2e::dial(addr), -1);
  close(idle);
  close(busy);
}

// The script runs until the test lets it end, after Stop has returned.
TEST_F(ScriptTest, StopClosesWhatDoesNotFinishIn2s) {
  auto held = add("/long",
                   "export default (req, ctx) => { ctx.kv.set('began', 1);"
                   " while (!ctx.kv.get('go')) ctx.sleep(10); return \"too late\" }");
  std::string addr = listen();
  int busy = e2e::dial(addr);
  ASSERT_TRUE(e2e::sendAll(busy, "GET /long HTTP/1.1\r\nHost: a\r\n\r\n"));
  ASSERT_TRUE(e2e::waitUntil([&] { return marked(held, "began"); }));
  auto t0 = std::chrono::steady_clock::now();
  srv_->Stop();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 6s);  // the script would run to its 10 s limit
  std::string buffer;
  auto r = e2e::readResponse(busy, buffer, false, 500ms);
  EXPECT_FALSE(r.ok);
  close(busy);
  // The script still ends; the destructor waits for it.
  ASSERT_TRUE(st_->KVSet(store::RouteScope(held.ID), "go", "1"));
}

TEST_F(ScriptTest, LogTextIsBoundedPerEntry) {
  // 1 MiB of log text per entry: lines stay whole while it lasts, the line
  // that passes it is cut (at a character's start) and marked, and nothing
  // after it is kept; 500 lines at most, however short.
  constexpr size_t kMiB = 1 << 20;
  struct Case {
    std::string path, script;
    std::vector<std::string> want;
  };
  const std::string big(300 * 1024, 'x');
  const Case cases[] = {
      {"/big", "const s = 'x'.repeat(300 * 1024); for (let i = 0; i < 600; i++) ctx.log(s)",
       {big, big, big, std::string(kMiB - 3 * big.size(), 'x') + " [log line cut]"}},
      {"/mixed", "ctx.log('a'.repeat(" + std::to_string(kMiB - 3) + ")); console.warn('z'); ctx.log('b')",
       {std::string(kMiB - 3, 'a'), "[wa [log line cut]"}},
      {"/utf8", "ctx.log('a'.repeat(" + std::to_string(kMiB - 1) + ")); ctx.log('\u00e9\u00e9'); ctx.log('c')",
       {std::string(kMiB - 1, 'a'), " [log line cut]"}},
      {"/exact", "ctx.log('a'.repeat(" + std::to_string(kMiB - 1) + ")); ctx.log('b'); ctx.log(''); ctx.log('c')",
       {std::string(kMiB - 1, 'a'), "b", "", " [log line cut]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    add(c.path, "export default (req, ctx) => { " + c.script + "; return 'ok' }");
    auto a = srv_->Dispatch(localGet(c.path), "http");
    EXPECT_EQ(a.response.Body, "ok") << a.entry.Error;
    ASSERT_EQ(a.entry.Logs.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(a.entry.Logs[i].size(), c.want[i].size());
      EXPECT_TRUE(a.entry.Logs[i] == c.want[i]);
    }
  }
  add("/short", "export default (req, ctx) => { for (let i = 0; i < 600; i++) ctx.log('short line', i); return 'ok' }");
  auto a = srv_->Dispatch(localGet("/short"), "http");
  ASSERT_EQ(a.entry.Logs.size(), 500u);
  EXPECT_EQ(a.entry.Logs.back(), "short line 499");
}

}  // namespace
}  // namespace tavolin::server
