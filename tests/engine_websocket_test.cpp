// WebSocket callbacks of a route script through the engine's public
// header: what the script exports, what each callback sees (msg, ws,
// ctx) and what it asks of the connection (sends, close, ws.data).

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <future>

#include "store/store.h"

namespace tavolin::engine {
namespace {

using namespace std::chrono_literals;
using Event = WSCall::Event;

// The request that every run through call() gets, and that CtxAndTheHandshake reads back through
// ws.req: the path, the room param, the user query value and the upgrade header. That test asks
// for 'upgrade' while the key here is "Upgrade", so header lookup must ignore case.
Request handshake() {
  Request r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Host = "chat.test:8787";
  r.Path = "/rooms/blue";
  r.RawQuery = "user=ana";
  r.Params = {{"room", "blue"}};
  r.RemoteAddr = "127.0.0.1:5555";
  r.Headers = {{"Upgrade", {"websocket"}}};
  return r;
}

// data stands for what an earlier callback left in ws.data, as JSON text. The empty default means
// the connection has none yet.
WSCall message(std::string text, std::string data = "") {
  WSCall c;
  c.On = Event::Message;
  c.Message.Data = std::move(text);
  c.Data = std::move(data);
  return c;
}

// The bytes may hold NULs, so a caller with such data has to build the string with an explicit
// length.
WSCall binary(std::string bytes) {
  WSCall c = message(std::move(bytes));
  c.Message.Binary = true;
  return c;
}

// For Open and Close events. A close test sets CloseCode and CloseReason on the result itself.
WSCall event(Event on, std::string data = "") {
  WSCall c;
  c.On = on;
  c.Data = std::move(data);
  return c;
}

// Logs sit beside the result, not inside it, so they can be read whether the run succeeded or
// failed.
struct Outcome {
  Result<WSResult> res;
  std::vector<std::string> logs;
};

// Runs one callback to its end on the calling thread. Env is taken by value because its Log is
// replaced here, so a Log set by the caller is not used.
Outcome call(const Script& s, const WSCall& c, Env env = {}) {
  // Shared ownership keeps the vector alive for as long as any copy of the Log function exists,
  // even past this call.
  auto logs = std::make_shared<std::vector<std::string>>();
  env.Log = [logs](std::string_view l) { logs->emplace_back(l); };
  Outcome o{s.RunWebSocket(handshake(), c, env), {}};
  // Copied only after RunWebSocket has returned. Filling it in the initializer above would tie the
  // copy to evaluation order for no gain.
  o.logs = *logs;
  return o;
}

Script compile(std::string_view src) {
  auto s = Compile("route-4.js", src);
  EXPECT_TRUE(s) << s.error().Error();
  if (!s) return *Compile("route-4.js", "export const websocket = { message() {} }");
  return *s;
}

// The sends as "t:text" / "b:bytes" with "+delay" when there is one.
std::vector<std::string> sends(const WSResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.Sends) {
    std::string s = (m.Binary ? "b:" : "t:") + m.Data;
    // A zero delay leaves no mark, so { delayMs: 0 }, {} and no options at all read the same:
    // "t:b", while 100 gives "t:a+100".
    if (m.Delay.count() > 0) s += "+" + std::to_string(m.Delay.count());
    out.push_back(std::move(s));
  }
  return out;
}

TEST(EngineWebSocket, ExportForms) {
  struct Case {
    std::string src;
    bool handler, open, message, close;
  };
  // Covers ES exports, both CommonJS spellings, and plain top-level declarations named websocket
  // and handle that are not exported at all. The last row has a handler and no callbacks.
  const Case cases[] = {
      {"export const websocket = { message(msg, ws) { ws.send(msg.text) } }", false, false, true, false},
      {"export default () => 'hi'\nexport const websocket = { open() {}, close() {} }", true, true, false, true},
      {"module.exports.websocket = { message() {} }\nmodule.exports.default = () => 1", true, false, true, false},
      {"exports.websocket = { open: () => {}, message: async () => {}, close: function () {} }", false, true, true,
       true},
      {"let websocket = { message() {} }\nfunction handle() { return 1 }", true, false, true, false},
      {"export default () => 'plain'", true, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto s = Compile("route-4.js", c.src);
    ASSERT_TRUE(s) << s.error().Error();
    EXPECT_EQ(s->HasHandler(), c.handler);
    // One callback is enough to count as a websocket script, so the expected value is derived from
    // the three flags.
    EXPECT_EQ(s->HasWebSocket(), c.open || c.message || c.close);
    EXPECT_EQ(s->HasCallback(Event::Open), c.open);
    EXPECT_EQ(s->HasCallback(Event::Message), c.message);
    EXPECT_EQ(s->HasCallback(Event::Close), c.close);
  }
  // A request handler still answers beside the callbacks.
  auto s = compile("export default (req) => 'hi ' + req.path\nexport const websocket = { open() {} }");
  auto r = s.Run(handshake(), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "hi /rooms/blue");
}

TEST(EngineWebSocket, ExportErrors) {
  // Shared by two failures: a value that is not an object, and an object without any callback.
  const std::string want =
      "want at least one of open(ws, ctx), message(msg, ws, ctx), close(code, reason, ctx)";
  struct Case {
    std::string ws;
    std::string error;
  };
  // null has its own row because typeof null is 'object' in JavaScript. The limits take whole
  // numbers without coercion: 0 is below the range, 1.5 is not whole, '10' is a string, and 2e6 is
  // above 1000000. The upper bounds of the byte limits are 64 MiB and 256 MiB.
  const Case cases[] = {
      {"5", "websocket: want an object with callbacks: " + want},
      {"null", "websocket: want an object with callbacks: " + want},
      {"{}", "websocket: " + want},
      {"{ message: 'echo' }", "websocket.message: want a function"},
      {"{ open() {}, close: 1 }", "websocket.close: want a function"},
      {"{ message() {}, maxMessageBytes: 0 }", "websocket.maxMessageBytes: want a whole number from 1 to 67108864"},
      {"{ message() {}, maxMessageBytes: 1.5 }", "websocket.maxMessageBytes: want a whole number from 1 to 67108864"},
      {"{ message() {}, maxQueuedBytes: '10' }", "websocket.maxQueuedBytes: want a whole number from 1 to 268435456"},
      {"{ message() {}, maxMessagesPerSecond: 2e6 }",
       "websocket.maxMessagesPerSecond: want a whole number from 1 to 1000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ws);
    auto s = Compile("route-4.js", "export const websocket = " + c.ws);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Error(), c.error);
  }
  // Neither a handler nor callbacks: the message names the request handler.
  auto s = Compile("route-4.js", "const x = 1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message.starts_with("no handler found")) << s.error().Message;
}

TEST(EngineWebSocket, Limits) {
  auto s = compile("export const websocket = { message() {} }");
  // Defaults for a script that sets no limits: 1 MiB per message, 16 MiB queued and 1000 messages
  // per second.
  EXPECT_EQ(s.WebSocket().MaxMessageBytes, 1u << 20);
  EXPECT_EQ(s.WebSocket().MaxQueuedBytes, 16u << 20);
  EXPECT_EQ(s.WebSocket().MaxMessagesPerSecond, 1000);
  s = compile("export const websocket = { message() {}, maxMessageBytes: 10, maxQueuedBytes: 20,"
              " maxMessagesPerSecond: 3 }");
  EXPECT_EQ(s.WebSocket().MaxMessageBytes, 10u);
  EXPECT_EQ(s.WebSocket().MaxQueuedBytes, 20u);
  EXPECT_EQ(s.WebSocket().MaxMessagesPerSecond, 3);
}

TEST(EngineWebSocket, MessagesAndSends) {
  auto s = compile(
      "export const websocket = { message(msg, ws) {\n"
      "  if (msg.binary) { ws.send(msg.bytes.map(b => b + 1)); return }\n"
      "  switch (msg.text) {\n"
      "    case 'forms': ws.send('t'); ws.send({ a: [1] }); ws.send(42); ws.send(new Uint8Array([104, 105]).buffer);"
      " break\n"
      "    case 'delays': ws.send('a', { delayMs: 100 }); ws.send('b', { delayMs: 0 }); ws.send('c', {}); break\n"
      "    case 'kind': ws.send(typeof msg.text + ',' + msg.binary + ',' + typeof msg.bytes); break\n"
      "    default: ws.send(msg.text)\n"
      "  }\n"
      "} }");
  struct Case {
    WSCall in;
    std::vector<std::string> out;
  };
  // The binary row adds 1 to each byte: 00 7f fe becomes 01 80 ff. Its lengths are explicit
  // because the input starts with a NUL: 3 bytes in, and 5 out with the "b:" prefix. In "forms", a
  // string goes out as it is, an object and a number as JSON text, and an ArrayBuffer as binary
  // (104, 105 is "hi").
  const Case cases[] = {
      {message("héllo"), {"t:héllo"}},
      {message(""), {"t:"}},
      {binary(std::string("\x00\x7f\xfe", 3)), {std::string("b:\x01\x80\xff", 5)}},
      {message("forms"), {"t:t", "t:{\"a\":[1]}", "t:42", "b:hi"}},
      {message("delays"), {"t:a+100", "t:b", "t:c"}},
      {message("kind"), {"t:string,false,undefined"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.Message.Data);
    auto o = call(s, c.in);
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(sends(*o.res), c.out);
    EXPECT_FALSE(o.res->Close);
    // This script never touches ws.data, so empty data has to stay empty rather than turn into
    // "null" or "{}".
    EXPECT_EQ(o.res->Data, "");
  }
}

TEST(EngineWebSocket, DataIsCarriedAndEachCallbackIsAFreshRun) {
  auto s = compile(
      "let top = 0\n"
      "export const websocket = {\n"
      "  open(ws) { ws.data = { n: 0, seen: [] }; globalThis.leak = 1 },\n"
      "  message(msg, ws) { top++; ws.data.n++; ws.data.seen.push(msg.text);"
      "    ws.send(ws.data.n + ' ' + top + ' ' + typeof leak) },\n"
      "  close(code, reason, ctx, ws) { ctx.log('closed', code, reason, JSON.stringify(ws.data)) },\n"
      "}");
  // Open seeds the data and also sets a global, which the message runs below must not see.
  auto o = call(s, event(Event::Open));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Data, "{\"n\":0,\"seen\":[]}");
  // Data travels by hand here: the result of one run is the input of the next, and nothing else
  // links them.
  std::string data = o.res->Data;
  for (int i = 1; i <= 2; ++i) {
    o = call(s, message("m" + std::to_string(i), data));
    ASSERT_TRUE(o.res) << o.res.error().message();
    // Pass 1 expects "1 1 undefined" and pass 2 "2 1 undefined". The first number grows because
    // ws.data is carried over; top is 1 both times because the script's top level runs anew, and
    // leak is gone with the run that set it.
    EXPECT_EQ(sends(*o.res), std::vector<std::string>{"t:" + std::to_string(i) + " 1 undefined"});
    data = o.res->Data;
  }
  EXPECT_EQ(data, "{\"n\":2,\"seen\":[\"m1\",\"m2\"]}");
  WSCall close = event(Event::Close, data);
  close.CloseCode = 4001;
  close.CloseReason = "bye";
  o = call(s, close);
  ASSERT_TRUE(o.res) << o.res.error().message();
  // ctx.log joins its arguments with single spaces and leaves strings unquoted. The data shows
  // that close receives the state left by the last message.
  EXPECT_EQ(o.logs, std::vector<std::string>{"closed 4001 bye {\"n\":2,\"seen\":[\"m1\",\"m2\"]}"});
  // ws.data set back to undefined is no data.
  s = compile("export const websocket = { message(msg, ws) { ws.data = undefined } }");
  // Starts with data "[1]", so the empty result shows that it was cleared, not merely never set.
  o = call(s, message("x", "[1]"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Data, "");
}

TEST(EngineWebSocket, Close) {
  struct Case {
    std::string body;
    int code;  // 0: no close
    std::string reason;
    std::vector<std::string> sends;
  };
  // Without arguments the code is 1000 and the reason empty. The first of two closes wins, a
  // reason that is not a string is converted (7 gives "7"), and a send made before the close is
  // kept.
  const Case cases[] = {
      {"ws.close()", 1000, "", {}},
      {"ws.send('last'); ws.close(4001, 'done')", 4001, "done", {"t:last"}},
      {"ws.close(1001, 'first'); ws.close(4000, 'second')", 1001, "first", {}},
      {"ws.close(3000, 7)", 3000, "7", {}},
      {"ws.send('x')", 0, "", {"t:x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto s = compile("export const websocket = { open(ws) { " + c.body + " } }");
    auto o = call(s, event(Event::Open));
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(sends(*o.res), c.sends);
    if (c.code == 0) {
      EXPECT_FALSE(o.res->Close);
    } else {
      ASSERT_TRUE(o.res->Close);
      EXPECT_EQ(o.res->Close->first, c.code);
      EXPECT_EQ(o.res->Close->second, c.reason);
    }
  }
  // 1005 and 1006 are reserved by the WebSocket protocol and may not appear in a close frame. 2000
  // falls in the gap between 1014 and 3000, and 5000 is just past the last range.
  EXPECT_TRUE(SendableCloseCode(1000));
  EXPECT_TRUE(SendableCloseCode(1011));
  EXPECT_TRUE(SendableCloseCode(4999));
  EXPECT_FALSE(SendableCloseCode(1005));
  EXPECT_FALSE(SendableCloseCode(1006));
  EXPECT_FALSE(SendableCloseCode(2000));
  EXPECT_FALSE(SendableCloseCode(5000));
}

TEST(EngineWebSocket, MisuseThrowsInTheScript) {
  struct Case {
    std::string body;
    std::string error;
  };
  // Queued bytes are capped at 5 by the script below, so the payloads are chosen to hit one check
  // at a time: 'x' and 'late' fit, '123456' is one byte over, and the 10001 empty strings add no
  // bytes and so reach the message count. The 123-byte reason limit is the 125-byte control frame
  // payload less the 2-byte code.
  const Case cases[] = {
      {"ws.send()", "ws.send: nothing to send"},
      {"ws.send('x', { delayMs: -1 })", "ws.send: delayMs -1: want a whole number from 0 to 600000"},
      {"ws.send('x', { delayMs: '5' })", "ws.send: delayMs \"5\": want a whole number from 0 to 600000"},
      {"ws.send('x', { delayMs: 600001 })", "ws.send: delayMs 600001: want a whole number from 0 to 600000"},
      {"ws.send(() => 1)", "ws.send: value is not JSON serializable"},
      {"ws.send('123456')", "ws.send: more than 5 bytes queued (websocket.maxQueuedBytes)"},
      {"for (let i = 0; i < 10001; i++) ws.send('')", "ws.send: more than 10000 messages from one callback"},
      {"ws.close(); ws.send('late')", "ws.send: the connection is closing (ws.close was called)"},
      {"ws.close(1005)", "ws.close: code 1005 cannot be sent: want 1000-1003, 1007-1014 or 3000-4999"},
      {"ws.close('4000')", "ws.close: code \"4000\" cannot be sent: want 1000-1003, 1007-1014 or 3000-4999"},
      {"ws.close(1000, 'x'.repeat(124))", "ws.close: the reason is 124 bytes, more than 123"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The body runs inside try, and the caught message is thrown again with a "caught: " prefix.
    // That proves the script itself can catch the error. Despite its name, ctx_log logs nothing
    // and always throws.
    auto s = compile("export const websocket = { maxQueuedBytes: 5, message(msg, ws) {"
                     " try { " + c.body + " } catch (e) { return ctx_log(e.message) } } }\n"
                     "function ctx_log(m) { throw new Error('caught: ' + m) }");
    auto o = call(s, message("m"));
    ASSERT_FALSE(o.res);
    // The newline after the expected text pins the end of the message, so a longer one would not
    // pass as a prefix match; the stack trace follows it.
    EXPECT_TRUE(o.res.error().message().starts_with("Error: caught: " + c.error + "\n")) << o.res.error().message();
  }
  // In the close callback the connection is gone: sending throws, closing
  // does nothing.
  auto s = compile("export const websocket = { close(code, reason, ctx, ws) { ws.close(4000);"
                   " try { ws.send('x') } catch (e) { ctx.log(e.message) } } }");
  auto o = call(s, event(Event::Close));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_FALSE(o.res->Close);
  EXPECT_EQ(o.logs, std::vector<std::string>{"ws.send: the connection has closed"});
}

TEST(EngineWebSocket, Failures) {
  struct Case {
    std::string src;
    std::string error;  // a prefix
  };
  // The oversized data is 1048576 characters plus two JSON quotes, hence 1048578. An endless loop
  // and a promise that never settles are told apart by their messages. A thrown string has no
  // stack, so just its text is reported.
  const Case cases[] = {
      {"export const websocket = { message() { throw new Error('boom') } }", "Error: boom\n\tat message (route-4.js:1"},
      {"export const websocket = { message(m, ws) { ws.data = () => 1 } }", "ws.data: value is not JSON serializable"},
      {"export const websocket = { message(m, ws) { ws.data = 'x'.repeat(1 << 20) } }",
       "ws.data: 1048578 bytes of JSON, more than 1048576"},
      {"export const websocket = { message() { while (true) {} } }", "script timed out after 1s"},
      {"export const websocket = { async message() { await new Promise(() => {}) } }",
       "handler returned a promise that never settled"},
      {"export const websocket = { async message() { throw 'nope' } }", "handler rejected: nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    Env env;
    // Bounds the endless loop, and the value shows up in the expected text as "1s"; change both
    // together.
    env.Timeout = 1s;
    auto o = call(compile(c.src), message("m", "{\"kept\":1}"), env);
    ASSERT_FALSE(o.res);
    EXPECT_TRUE(o.res.error().message().starts_with(c.error)) << o.res.error().message();
  }
}

TEST(EngineWebSocket, MissingCallbackRunsNothing) {
  auto s = compile("export const websocket = { message(m, ws) { ws.send('x') } }");
  auto o = call(s, event(Event::Open, "{\"a\":1}"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_TRUE(o.res->Sends.empty());
  // The incoming data comes back unchanged. A caller that stores the returned Data after each
  // event would otherwise lose the connection's state on an event the script does not handle.
  EXPECT_EQ(o.res->Data, "{\"a\":1}");
}

class EngineWebSocketContext : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use store_ without
  // checking it.
  void SetUp() override {
    auto s = store::Store::Open(":memory:");
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  // Owned by the fixture and handed to ScopedKV as a raw pointer. It is destroyed after the test
  // body, and so after the Env local to it.
  std::unique_ptr<store::Store> store_;
};

TEST_F(EngineWebSocketContext, CtxAndTheHandshake) {
  // The await comes before the other calls, so the log, the stored value and the send show that an
  // async callback is run to its end before the result is returned. Joining the keys of ws and ctx
  // pins their names and order: adding a member changes the expected string.
  auto s = compile(
      "export const websocket = {\n"
      "  async open(ws, ctx) {\n"
      "    await ctx.sleep(1)\n"
      "    ctx.kv.set('opened', ctx.kv.get('opened', 0) + 1)\n"
      "    ctx.log('open', ws.req.path, ws.req.params.room, ws.req.query.user, ws.req.header('upgrade'))\n"
      "    ws.send(Object.keys(ws).join() + ' ' + Object.keys(ctx).join() + ' ' + ctx.route.name)\n"
      "  },\n"
      "}");
  Env env;
  env.RouteID = 4;
  env.RouteName = "Chat";
  env.KV = std::make_shared<store::ScopedKV>(store_.get(), store::RouteScope(4));
  // Two runs share one store, so 'opened' goes from the default 0 to 1 and then 2, although script
  // globals do not survive between runs.
  for (int i = 0; i < 2; ++i) {
    auto o = call(s, event(Event::Open), env);
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(sends(*o.res), std::vector<std::string>{"t:send,close,data,req route,log,kv,shared,sleep,fetch,base64 Chat"});
    EXPECT_EQ(o.logs, std::vector<std::string>{"open /rooms/blue blue ana websocket"});
  }
  // Read straight from the store under the same scope, which shows that the write landed in route
  // 4's keys. The value is kept as text, "2".
  EXPECT_EQ(*store_->KVGet(store::RouteScope(4), "opened"), "2");
}

TEST(EngineWebSocket, AsyncAndFromManyThreads) {
  auto s = compile("export const websocket = { message(m, ws) { ws.send(m.text + '!') } }");
  std::vector<std::future<Result<WSResult>>> futures;
  for (int i = 0; i < 64; ++i) {
    // std::promise can be moved but not copied. Holding it in a shared_ptr keeps the lambda
    // copyable and the promise alive until the callback has run, even if the test returns early.
    auto p = std::make_shared<std::promise<Result<WSResult>>>();
    futures.push_back(p->get_future());
    // The callback has to run exactly once: a second set_value on the same promise would throw.
    s.RunWebSocketAsync(std::make_shared<const Request>(handshake()), message(std::to_string(i)), {},
                        [p](Result<WSResult> r) { p->set_value(std::move(r)); });
  }
  // Futures are read in the order of submission, whatever order the runs finish in. Run i must
  // answer with its own text, such as "7!" for 7, so results mixed up between concurrent runs
  // would fail here.
  for (int i = 0; i < 64; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(sends(*r), std::vector<std::string>{"t:" + std::to_string(i) + "!"});
  }
}

}  // namespace
}  // namespace tavolin::engine
