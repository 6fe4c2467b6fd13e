// The script engine through its public header: scripts and requests in,
// status, headers, body, log lines and error texts out.

#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "common/cpu.h"
#include "store/store.h"

namespace tavolin::engine {
namespace {

using namespace std::chrono_literals;

// What one script run left behind. The log lines are kept next to the result rather than inside
// it, so a test can look at them even when the run failed. After a compile error they are empty.
struct Outcome {
  Result<Response> res;
  std::vector<std::string> logs;
};

Outcome runScript(std::string_view src, Request req = {}, Env env = {}) {
  auto script = Compile("route-3.js", src);
  if (!script) return {fail("compile: " + script.error().Error()), {}};
  // The callback owns a share of the vector, so it stays valid for as long as some copy of env
  // holds it, not just until this function returns.
  auto logs = std::make_shared<std::vector<std::string>>();
  env.Log = [logs](std::string_view l) { logs->emplace_back(l); };
  Outcome o{script->Run(req, env), {}};
  // Copied only now, because the vector fills up while Run is working.
  o.logs = *logs;
  return o;
}

// Builds the bare GET request that tests start from. The query goes in without its question mark.
// The host carries a port, so that req.host and req.hostname differ. Params, headers and body stay
// empty until a test sets them.
Request get(std::string path, std::string query = "") {
  Request r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Host = "api.test:8787";
  r.Path = std::move(path);
  r.RawQuery = std::move(query);
  r.RemoteAddr = "127.0.0.1:5555";
  return r;
}

// ---- compiling ----------------------------------------------------------------

TEST(EngineCompile, HandlerForms) {
  struct Case {
    std::string src;
    std::string body;  // what the handler answers
  };
  // Where a script has both a handle function and a default export, the export is the handler. The
  // case with many exports shows that the names stay usable inside the script once the keyword is
  // gone: 'c' + 'l' + 'v', then "function" twice, since typeof gives that for a class as well as
  // for an async function.
  const Case cases[] = {
      {"export default (req, ctx) => \"hi\"", "hi"},
      {"export default async function (req, ctx) { return 'async' }", "async"},
      {"module.exports = (req, ctx) => 'cjs'", "cjs"},
      {"exports.default = (req, ctx) => 'exp'", "exp"},
      {"function handle(req, ctx) { return 'handle' }", "handle"},
      {"function handle() { return 'h' }\nexport default () => 'default wins'", "default wins"},
      {"export function helper() { return 'helped' }\nexport default () => helper()", "helped"},
      {"export const a = 'c'\nexport let b = 'l'\nexport var v = 'v'\nexport class K {}\n"
       "export async function f() {}\nexport default () => a + b + v + typeof K + typeof f",
       "clvfunctionfunction"},
      {"\t  export   default\t(req) => 'blanks kept'", "blanks kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto o = runScript(c.src, get("/"));
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(o.res->Body, c.body);
  }
}

TEST(EngineCompile, Errors) {
  const std::string noHandler =
      "no handler found: use `export default (req, ctx) => {...}` or define `function handle(req, ctx)`";
  struct Case {
    std::string src;
    std::string error;  // Error() of the CompileError; a prefix when it ends with '*'
    // Both are 0 when the error belongs to no place in the source, as with a missing handler.
    int line, column;
  };
  const Case cases[] = {
      {"function main() {}", noHandler, 0, 0},
      {"var x = 1", noHandler, 0, 0},
      {"a = 1\nb = 2\nc = (;\n", "line 3:6: *", 3, 6},
      {"x = ;", "line 1:5: *", 1, 5},
      {"export default\n(req) => 1", "line 1:1: *", 1, 1},
      {"const a = 1\nexport { a }", "line 2:1: *", 2, 1},
      {"import x from \"y\"", "line 1:1: *", 1, 1},
      {"return 5", "line 1:1: *", 1, 1},
      {"throw new Error('top')", "line 1:7: Error: top at route-3.js:1:70", 1, 7},
      {"\nnull.x", "line 2:1: TypeError: null has no properties at route-3.js:2:1", 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto s = Compile("route-3.js", c.src);
    ASSERT_FALSE(s);
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(s.error().Error().starts_with(c.error.substr(0, c.error.size() - 1))) << s.error().Error();
      EXPECT_FALSE(s.error().Message.empty());
    } else {
      EXPECT_EQ(s.error().Error(), c.error);
    }
    // Line and Column are checked as fields of their own, since the prefix in the text appears
    // only when there is a position.
    EXPECT_EQ(s.error().Line, c.line);
    EXPECT_EQ(s.error().Column, c.column);
  }
}

TEST(EngineCompile, ErrorText) {
  // The extra parentheses keep the commas inside the braces from being taken as separators between
  // the macro's arguments.
  EXPECT_EQ((CompileError{"boom", 0, 0}).Error(), "boom");
  EXPECT_EQ((CompileError{"boom", 3, 5}).Error(), "line 3:5: boom");
}

TEST(EngineCompile, EndlessTopLevelStopsAfterTwoSeconds) {
  auto s = Compile("route.js", "let i = 0\nwhile (true) { i++ }");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message.starts_with("timeout")) << s.error().Message;
  EXPECT_EQ(s.error().Line, 2);
}

TEST(EngineCompile, RewriteActsOnLinesOnly) {
  // A template literal whose line begins with "export default " is rewritten
  // too: the rewrite does not look at the syntax.
  auto o = runScript("const t = `\nexport default x`\nexport default () => t", get("/"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  // The text of the literal shows what the rewrite puts in: "export default x" has become
  // "module.exports.default = x", while the line break before it is kept.
  EXPECT_EQ(o.res->Body, "\nmodule.exports.default = x");
  // "exports" in the middle of a line or "exported" stay.
  o = runScript("const exported = 1; /* export default */\nexport default () => String(exported)", get("/"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Body, "1");
  // \b after the keyword: "export constant" is not rewritten and fails.
  EXPECT_FALSE(Compile("r.js", "export constant = 1\nexport default () => 1"));
}

// ---- running ---------------------------------------------------------------------

TEST(EngineRun, Errors) {
  struct Case {
    std::string src;
    std::string error;  // a prefix when it ends with '*'
  };
  // An uncaught throw is reported with its stack, so those texts go on after a line break and a
  // tab, whereas a rejected promise gives just the reason. The case with globalThis.seen must
  // succeed: Compile has evaluated the top level once already, and if that global had survived,
  // the run would find seen set and export 5, which is no handler. A null status counts as 0 and
  // is refused like the others out of range.
  const Case cases[] = {
      {"export default async () => { await new Promise(() => {}) }",
       "handler returned a promise that never settled (only ctx.* helpers can be awaited)"},
      {"export default async () => { throw new Error('boom') }", "handler rejected: Error: boom"},
      {"export default () => Promise.reject('plain')", "handler rejected: plain"},
      {"export default () => { throw new Error('sync') }", "Error: sync\n\tat *"},
      {"export default () => { throw 'text' }", "text\n\tat *"},
      {"export default () => { undefinedFn() }", "ReferenceError: undefinedFn is not defined\n\tat *"},
      {"let n = 0\nmodule.exports = () => 1\nif (globalThis.seen) module.exports = 5\nglobalThis.seen = 1",
       ""},
      {"export default () => ({ status: 99 })", "invalid status 99"},
      {"export default () => ({ status: 1000 })", "invalid status 1000"},
      {"export default () => ({ status: 100 })", "invalid status 100"},
      {"export default () => ({ status: 199 })", "invalid status 199"},
      {"export default () => ({ status: null })", "invalid status 0"},
      {"export default () => ({ json: () => 1 })", "response json: value is not JSON serializable"},
      {"export default () => { const a = {}; a.a = a; return { json: a } }", "response json: TypeError: *"},
      {"export default () => { const a = {}; a.a = a; return { body: a } }", "response body: TypeError: *"},
      {"export default () => ({ bodyBase64: 'not base64!' })", "response bodyBase64: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto o = runScript(c.src, get("/"));
    // An empty text marks the case that has to succeed, so the checks for a failure are skipped.
    if (c.error.empty()) {
      EXPECT_TRUE(o.res) << o.res.error().message();
      continue;
    }
    ASSERT_FALSE(o.res);
    const std::string& text = o.res.error().message();
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
  }
}

// The answer's JSON and req.json() go through the run's own global JSON,
// by name, however the script has changed it, and through the untouched
// built-in otherwise.
TEST(EngineRun, JSONGoesThroughTheRunsGlobal) {
  struct Case {
    std::string src;
    std::string body;  // the answer's body, or the error when it starts with '!'
  };
  // What stringify returns becomes the body as it is, which is why 'top level' arrives without
  // quotes. A toJSON that returns undefined makes stringify return undefined, and this is an
  // error, whereas one that returns null gives the valid body null. The lone surrogate comes out
  // as a lower-case escape because it has no UTF-8 form. The last case makes sure that a parse
  // error the script has caught does not spoil a later req.json().
  const Case cases[] = {
      {"export default () => ({ json: { a: [1, 'x', true], n: null, s: 'é😀\\uD800' } })",
       "{\"a\":[1,\"x\",true],\"n\":null,\"s\":\"é😀\\ud800\"}"},
      {"export default () => ({ json: 'text' })", "\"text\""},
      {"export default () => ({ json: new Number(NaN) })", "null"},
      {"export default () => ({ json: { toJSON() { return null } } })", "null"},
      {"export default () => ({ json: { toJSON() {} } })", "!response json: value is not JSON serializable"},
      {"export default () => ({ json: Symbol('s') })", "!response json: value is not JSON serializable"},
      {"Object.prototype.toJSON = function () { return 'proto' }\nexport default () => ({ json: {} })",
       "\"proto\""},
      {"JSON.stringify = () => 'top level'\nexport default () => ({ json: 1 })", "top level"},
      {"export default () => { JSON.stringify = () => 'handler'; return { json: 1 } }", "handler"},
      {"globalThis.JSON = { stringify: () => 'replaced' }\nexport default () => ({ json: 1 })", "replaced"},
      {"delete globalThis.JSON\nexport default () => ({ json: 1 })", "!response json: Error: JSON is not an object"},
      {"export default (req) => ({ body: String(req.json().a) })", "5"},
      {"JSON.parse = () => ({ a: 'mine' })\nexport default (req) => ({ body: req.json().a })", "mine"},
      {"export default (req) => { try { JSON.parse('{') } catch (e) {} ; return { body: req.json().a } }", "5"},
  };
  // One request serves the whole table; the body matters just to the cases that call req.json().
  Request req = get("/");
  req.Body = "{\"a\": 5}";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    auto o = runScript(c.src, req);
    if (c.body.starts_with('!')) {
      ASSERT_FALSE(o.res);
      EXPECT_EQ(o.res.error().message(), c.body.substr(1));
    } else {
      ASSERT_TRUE(o.res) << o.res.error().message();
      EXPECT_EQ(o.res->Body, c.body);
    }
  }
  // A malformed body fails inside the handler's own call, so the error is an uncaught SyntaxError
  // and carries no "response json" prefix, which is kept for converting the answer.
  Request bad = get("/");
  bad.Body = "{";
  auto o = runScript("export default (req) => req.json()", bad);
  ASSERT_FALSE(o.res);
  EXPECT_TRUE(o.res.error().message().starts_with("SyntaxError: JSON.parse: ")) << o.res.error().message();
}

TEST(EngineRun, SyncThrowHasStackFrames) {
  auto o = runScript("function inner() {\n  throw new Error('deep')\n}\nexport default () => inner()", get("/"));
  ASSERT_FALSE(o.res);
  // 33 characters reach exactly to the end of the file name: 11 for "Error: deep", 2 for the line
  // break and the tab, 10 for "at inner (" and 10 for "route-3.js".
  EXPECT_EQ(o.res.error().message().substr(0, 33), "Error: deep\n\tat inner (route-3.js");
  EXPECT_NE(o.res.error().message().find("route-3.js:2:9"), std::string::npos) << o.res.error().message();
}

// Each run evaluates the top level afresh, so count starts at 0 again and the handler answers "1"
// three times instead of 1, 2, 3. The trial evaluation in Compile logs "top" as well, but there is
// no Env at that point, so the line does not show up here.
TEST(EngineRun, TopLevelRunsEveryTimeAndStateDoesNotSurvive) {
  auto s = Compile("r.js", "let count = 0\nconsole.log('top')\nexport default () => String(++count)");
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> logs;
    Env env;
    // Capturing by reference is enough here, since Run returns only after the script has ended and
    // the vector outlives the call.
    env.Log = [&](std::string_view l) { logs.emplace_back(l); };
    auto r = s->Run(get("/"), env);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, "1");
    EXPECT_EQ(logs, std::vector<std::string>{"top"});
  }
}

TEST(EngineRun, Console) {
  auto o = runScript(
      "export default () => {\n"
      "  console.log(); console.log(undefined, null, 1.5, true); console.info('i', 'j')\n"
      "  console.warn('slow', 3); console.error({a: 1}); console.debug([1, 'x'])\n"
      "  console.log(new TypeError('t')); const c = {}; c.c = c; console.log(c)\n"
      "  console.log(() => 1, Symbol('s'))\n"
      "}",
      get("/"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  // log and info lines have no prefix, the other levels name themselves. Objects are written as
  // JSON, but an Error as its string, because its JSON would say nothing. The cyclic object has no
  // JSON at all, so its plain string form is logged and the run goes on.
  std::vector<std::string> want = {"", "undefined null 1.5 true", "i j", "[warn] slow 3", "[error] {\"a\":1}",
                                   "[debug] [1,\"x\"]", "TypeError: t", "[object Object]", "() => 1 Symbol(s)"};
  EXPECT_EQ(o.logs, want);
  // The handler returns nothing, and this is answered with 204.
  EXPECT_EQ(o.res->Status, 204);
}

TEST(EngineRun, NoHandlerAtRunTime) {
  // The trial run at compile time sees a handler; a later run's top level
  // (a fresh global, a later clock) exports none. The run waits until the
  // clock has passed the script's mark.
  auto mark = std::chrono::system_clock::now() + 2s;
  // The mark in whole milliseconds, the unit of Date.now(), so that it can stand in the source as
  // a number literal.
  auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(mark.time_since_epoch()).count();
  std::string src = "const t = ";
  src += std::to_string(soon);
  // Before the mark the export is a function, after it a string. Compile has the two seconds up to
  // the mark to see the function.
  src += "\nexport default Date.now() < t ? () => 'early' : 'no function'";
  auto script = Compile("route-4.js", src);
  ASSERT_TRUE(script) << script.error().Error();
  // Waits a little past the mark, so that Date.now() < t is surely false when the run evaluates
  // the top level again.
  std::this_thread::sleep_until(mark + 5ms);
  auto r = script->Run(get("/"), Env{});
  ASSERT_FALSE(r);
  // The wording differs from the error Compile gives for a missing handler, so the text alone
  // tells at which stage the handler was absent.
  EXPECT_EQ(r.error().message(), "script does not export a handler");
}

TEST(EngineRun, HandlerTimeout) {
  Env env;
  env.Timeout = 300ms;
  // runScript takes env by value, so the same 300 ms limit can serve the three runs in this test.
  auto o = runScript("export default () => { while (true) {} }", get("/"), env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script timed out after 300ms");
  // try/catch cannot hold it, nor a loop in a promise reaction.
  o = runScript("export default async () => { try { while (true) {} } catch (e) {} return 'x' }", get("/"), env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script timed out after 300ms");
  // The handler has already returned 'x' here, but queued promise reactions run before the answer
  // is accepted, and they count against the same deadline.
  o = runScript("export default () => { Promise.resolve().then(() => { for (;;) {} }); return 'x' }", get("/"), env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script timed out after 300ms");
}

// ctx.sleep blocks the script when it is not awaited. The deadline has to wake it after 1.5 s
// instead of letting it sleep for the 60 s asked for, and the script's catch must not turn this
// into the answer 'late'. The limit is printed in seconds from one second up, in milliseconds
// below.
TEST(EngineRun, SleepEndsAtDeadline) {
  Env env;
  env.Timeout = 1500ms;
  auto o = runScript("export default (req, ctx) => { try { ctx.sleep(60000) } catch (e) {} return 'late' }", get("/"),
                     env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script timed out after 1.5s");
}

TEST(EngineRun, DefaultTimeoutIsTenSeconds) {
  Env env;
  // A negative limit is not taken as already expired but replaced by the default. The sleep is
  // longer than those ten seconds, so the test lasts about that long.
  env.Timeout = -5ms;
  auto o = runScript("export default (req, ctx) => { ctx.sleep(60000) }", get("/"), env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script timed out after 10s");
}

TEST(EngineRun, RunawayMemoryAndRecursionEndTheRunOnly) {
  Env env;
  // Long enough that the memory limit is reached before the deadline; otherwise the run would end
  // with the timeout text instead.
  env.Timeout = 30s;
  auto o = runScript("export default () => { const a = []; for (;;) a.push({n: a.length}) }", get("/"), env);
  ASSERT_FALSE(o.res);
  EXPECT_EQ(o.res.error().message(), "script panic: out of memory");
  o = runScript("function f(n) { return f(n + 1) + 1 }\nexport default () => f(0)", get("/"), env);
  ASSERT_FALSE(o.res);
  // Running out of stack is an ordinary script error with a stack of its own, unlike running out
  // of memory, which is reported as a panic without one.
  EXPECT_TRUE(o.res.error().message().starts_with("InternalError: too much recursion")) << o.res.error().message();
  // After both failures another script must still be able to run in the same process.
  o = runScript("export default () => 'still fine'", get("/"), env);
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Body, "still fine");
}

TEST(EngineRun, ManyConcurrentSleepers) {
  auto s = Compile("r.js", "export default async (req, ctx) => { await ctx.sleep(300); return req.path }");
  ASSERT_TRUE(s);
  constexpr int kRuns = 400;
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < kRuns; ++i) {
    std::string path = "/";
    path += std::to_string(i);
    // The path is copied because it dies with the loop turn, while the counters and the promise
    // are taken by reference and have to live until the last callback. That is why the test waits
    // on the promise before it reads them.
    s->RunAsync(get(path), Env{}, [&, path](Result<Response> res) {
      // ok has to be counted before done: the callback that brings done to kRuns wakes the test,
      // which then reads ok at once.
      if (res && res->Body == path) ok++;
      if (++done == kRuns) all.set_value();
    });
  }
  // The 400 sleeps of 300 ms add up to 120 s, and even eight at a time would need 15 s. The bound
  // of 5 s checked below can therefore hold only if a sleeping run leaves its place to others.
  auto t0 = std::chrono::steady_clock::now();
  all.get_future().wait();
  EXPECT_EQ(ok.load(), kRuns);
  // They sleep side by side, not a core's worth at a time.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(EngineRun, EndlessLoopsDoNotHoldUpOtherRuns) {
  // More busy runs than cores: each stops counting against the cores once it
  // has computed for a while, so the queue behind them keeps moving.
  auto loop = Compile("loop.js", "export default () => { for (;;) {} }");
  auto quick = Compile("quick.js", "export default (req) => req.path");
  ASSERT_TRUE(loop && quick);
  Env slow;
  slow.Timeout = 1500ms;
  // hardware_concurrency may return 0 when the number is unknown, hence the lower bound of 1.
  // Twice the cores makes sure that some loops have to queue as well.
  const int kLoops = 2 * int(std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<int> timedOut{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < kLoops; ++i) {
    loop->RunAsync(get("/"), slow, [&](Result<Response> res) {
      // Only the exact timeout text counts, so a loop that fails in some other way shows up as a
      // difference from kLoops at the end.
      if (!res && res.error().message() == "script timed out after 1.5s") timedOut++;
      if (++done == kLoops) all.set_value();
    });
  }
  auto r = quick->Run(get("/quick"), Env{});
  // Has to be read right after the quick run. The loops were queued first and end after 1.5 s
  // each; a count above 0 means that the quick run got its turn only when a loop had timed out.
  EXPECT_EQ(timedOut.load(), 0) << "answered only once the loops had ended";
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Body, "/quick");
  all.get_future().wait();
  EXPECT_EQ(timedOut.load(), kLoops);
}

// A key/value store that takes its time (a slow disk, a queued commit):
// it notes how many runs are inside it at once.
struct SlowKV final : KV {
  explicit SlowKV(std::chrono::milliseconds w) : wait(w) {}
  const std::chrono::milliseconds wait;
  // Mutable because the KV methods are const, and atomic because runs on several threads enter at
  // the same time. `inside` goes up and down, `most` only up.
  mutable std::atomic<int> inside{0}, most{0};
  Result<std::optional<std::string>> Get(std::string_view) const override { return std::nullopt; }
  // The one method that waits. Get, Delete and All return at once, so only scripts that write are
  // counted.
  Result<void> Set(std::string_view, std::string_view) const override {
    int now = ++inside;
    // Raises `most` to `now` without a lock. A failed exchange loads the current value into m, and
    // the loop tests again: with now = 3 and most = 2 it tries to store 3, but if another thread
    // has stored 4 meanwhile, m becomes 4 and the loop ends without lowering it.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(wait);
    --inside;
    return {};
  }
  Result<void> Delete(std::string_view) const override { return {}; }
  Result<std::map<std::string, std::string>> All() const override { return std::map<std::string, std::string>{}; }
};

// Runs `runs` scripts that each write once to a store that takes `wait`,
// after `first` when it is given; the most of them that were in the store
// at once.
int mostInTheStore(int runs, std::chrono::milliseconds wait, const Script* first = nullptr) {
  // A new store for each call, so its peak covers this round alone and not an earlier one.
  auto kv = std::make_shared<SlowKV>(wait);
  auto s = Compile("slow-kv.js", "export default (req, ctx) => { ctx.kv.set('k', 1); return 'ok' }");
  if (!s) {
    // The ASSERT macros return without a value and so cannot be used in a function that returns
    // int. The failure recorded here is what fails the test, since -1 by itself would pass the
    // callers' upper bound.
    ADD_FAILURE() << s.error().Error();
    return -1;
  }
  Env env;
  env.KV = kv;
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  // One callback for all the runs. It refers to locals of this function, so the wait below must
  // come before the return. The total includes `first` when there is one: 36 writers and one long
  // run make 37 calls.
  auto count = [&](Result<Response> res) {
    if (res && res->Body != "") ok++;
    if (++done == runs + (first ? 1 : 0)) all.set_value();
  };
  // Queued ahead of the writers so that it takes a place before they do. Its Env has no store, so
  // it never counts towards the peak.
  if (first) first->RunAsync(get("/"), Env{}, count);
  for (int i = 0; i < runs; ++i) s->RunAsync(get("/"), env, count);
  all.get_future().wait();
  // Equal only if each run answered with some text, either 'ok' or what `first` returns. A failed
  // write would otherwise make the peak look lower than it is.
  EXPECT_EQ(ok.load(), done.load());
  return kv->most.load();
}

// The same, after a round with a store that does not wait: the pool's
// threads are made and have run the script once. A fresh context's first
// run computes longer, in an instrumented build on a busy machine past
// kLongRun, and a run that computed that long rightly stops counting
// against the cores even while it then waits in the store.
int mostInTheStoreOnceWarm(int runs, const Script* first = nullptr) {
  mostInTheStore(runs, 0ms);
  // Only this second round is measured. With 40 ms in the store, runs that are admitted together
  // overlap there for certain enough to be counted.
  return mostInTheStore(runs, 40ms, first);
}

// The runs waiting in a slow store are work in progress, not long
// computations, so the pool does not start threads for the queue behind
// them; at most a core's worth of them is in the store at once.
TEST(EngineRun, RunsWaitingForTheStoreDoNotMakeThreads) {
  const int cores = int(usableCores());
  // An upper bound, not an equality, since fewer may overlap on a busy machine. With 4 cores there
  // are 20 runs, and no more than 4 of them may be in the store together.
  EXPECT_LE(mostInTheStoreOnceWarm(4 * cores + 4), cores);
}

// A run that computes for long gives its place to the queue; once it ends,
// its thread does not take the next run in that place as well, which would
// leave one thread too many for as long as the queue lasts.
TEST(EngineRun, ALongRunThatEndsDoesNotKeepTheQueuesPlace) {
  auto spin = Compile("spin.js",
                      "export default () => { const end = Date.now() + 150; while (Date.now() < end) {} return 'spun' }");
  ASSERT_TRUE(spin);
  const int cores = int(usableCores());
  // The queue has to outlast the 150 ms of the long run, or its end would have no effect to
  // observe. With 4 cores there are 36 writers, at least 9 rounds of 40 ms, so 360 ms; this is why
  // the factor is 8 here and not 4.
  EXPECT_LE(mostInTheStoreOnceWarm(8 * cores + 4, &*spin), cores);
}

TEST(EngineRun, CompilesAndRunsFromManyThreads) {
  // Table rebuilds compile new scripts while older ones still run and are
  // dropped on other threads.
  auto shared = Compile("shared.js", "export default (req) => req.path.toUpperCase()");
  ASSERT_TRUE(shared);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // A number no other turn uses, because i stays below 1000. If a result came from another
        // thread's script or request, the comparison below would notice.
        std::string n = std::to_string(t * 1000 + i);
        auto own = Compile("route-" + n + ".js",
                           "function f(x) { return [x].map(String).join('') }\nexport default () => f(" + n + ")");
        // A failed compile is turned into a failed result, so it is counted as bad like a failed
        // run. The compiled script goes away at the end of the turn while other threads are still
        // compiling and running.
        auto a = own ? own->Run(get("/"), Env{}) : fail("compile");
        auto b = shared->Run(get("/p" + n), Env{});
        // Threads only count, and the assertion is made once after they have all been joined.
        if (!a || a->Body != n || !b || b->Body != "/P" + n) bad++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// ---- req -----------------------------------------------------------------------

TEST(EngineRequest, Members) {
  Request r = get("/items/7", "tag=a&tag=b&q=x+y");
  r.Params = {{"id", "7"}};
  // Several values of one header reach the script joined by a comma and a blank, and the names in
  // req.headers are in lower case, while req.header() accepts either case.
  r.Headers = {{"X-Trace", {"a", "b"}}, {"Content-Type", {"text/plain"}}};
  // Of a repeated form field the first value counts, so x is "1". The escapes %C3%BC are the two
  // UTF-8 bytes of ü.
  r.Body = "name=J%C3%BCrgen&x=1&x=2";
  auto o = runScript(
      "export default (req) => ({ json: [Object.keys(req), req.method, req.scheme, req.host, req.hostname, req.path,"
      " req.rawQuery, req.url, req.remoteAddr, req.params.id, req.query.tag, req.queryAll.tag, req.query.q,"
      " req.headers, req.header('x-trace'), req.header('CONTENT-TYPE'), typeof req.header('missing'),"
      " req.form(), req.text() === req.body, req.bodyBase64] })",
      r);
  ASSERT_TRUE(o.res) << o.res.error().message();
  // Object.keys fixes both the set of members and their order, so a new member of req has to be
  // added here. A repeated query name gives its first value in req.query and the full list in
  // req.queryAll, and the plus sign becomes a blank. bodyBase64 encodes the raw body, still with
  // its escapes.
  EXPECT_EQ(o.res->Body,
            "[[\"method\",\"scheme\",\"host\",\"hostname\",\"path\",\"rawQuery\",\"url\",\"remoteAddr\",\"params\","
            "\"query\",\"queryAll\",\"headers\",\"header\",\"body\",\"text\",\"json\",\"form\",\"bodyBase64\"],"
            "\"GET\",\"http\",\"api.test:8787\",\"api.test\",\"/items/7\",\"tag=a&tag=b&q=x+y\","
            "\"/items/7?tag=a&tag=b&q=x+y\",\"127.0.0.1:5555\",\"7\",\"a\",[\"a\",\"b\"],\"x y\","
            "{\"content-type\":\"text/plain\",\"x-trace\":\"a, b\"},\"a, b\",\"text/plain\",\"undefined\","
            "{\"name\":\"Jürgen\",\"x\":\"1\"},true,\"bmFtZT1KJUMzJUJDcmdlbiZ4PTEmeD0y\"]");
}

TEST(EngineRequest, QueryAndHostRules) {
  struct Case {
    std::string host, query, want;
  };
  // A piece of the query that cannot be decoded is dropped alone: a=%zz disappears and b=2 stays.
  // A semicolon does not separate pieces, and the piece holding one is dropped. Empty pieces are
  // skipped, but "=e" is a piece with an empty name, and "flag" has an empty value. req.url keeps
  // the query as it came.
  const Case cases[] = {
      {"localhost", "", "localhost|/p|{}|{}"},
      {"[::1]:8787", "a=1;b=2", "[::1]:8787|/p?a=1;b=2|{}|{}"},
      {"h:1", "a=%zz&b=2", "h|/p?a=%zz&b=2|{\"b\":\"2\"}|{\"b\":[\"2\"]}"},
      {"h", "flag&&=e", "h|/p?flag&&=e|{\"\":\"e\",\"flag\":\"\"}|{\"\":[\"e\"],\"flag\":[\"\"]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Request r = get("/p", c.query);
    r.Host = c.host;
    // The script sorts the entries before printing, so the expected texts do not depend on the
    // order of the query's names.
    auto o = runScript(
        "const sorted = (o) => JSON.stringify(Object.fromEntries(Object.entries(o).sort()))\n"
        "export default (req) => [req.hostname, req.url, sorted(req.query), sorted(req.queryAll)].join('|')",
        r);
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(o.res->Body, c.want);
  }
  // More than 10000 pieces: nothing at all.
  std::string many = "a=1";
  // Together with "a=1" this makes 10001 pieces, one more than the limit. Below the limit the
  // handler would count two names, a and b.
  for (int i = 0; i < 10000; ++i) many += "&b=2";
  auto o = runScript("export default (req) => String(Object.keys(req.query).length)", get("/", many));
  ASSERT_TRUE(o.res);
  EXPECT_EQ(o.res->Body, "0");
}

TEST(EngineRequest, BodyForms) {
  struct Case {
    std::string body, script, want;
  };
  // A body that is empty or only white space is no JSON error but gives undefined. The body with
  // the byte 0xFF is not valid UTF-8: its text form has the replacement character, while
  // bodyBase64 still holds the original bytes FF 00. The explicit length of 2 is needed because a
  // plain literal would end at the NUL.
  const Case cases[] = {
      {"", "typeof req.json()", "undefined"},
      {" \n\t", "typeof req.json()", "undefined"},
      {"{\"a\":1}", "String(req.json().a)", "1"},
      {"{bad", "(() => { try { req.json() } catch (e) { return e.name } })()", "SyntaxError"},
      {std::string("\xff\x00", 2), "escape(req.body) + ' ' + req.bodyBase64", "%uFFFD%00 /wA="},
      {"", "'[' + req.bodyBase64 + ']'", "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Request r = get("/");
    r.Body = c.body;
    auto o = runScript("export default (req) => " + c.script, r);
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(o.res->Body, c.want);
  }
}

// ---- ctx -------------------------------------------------------------------------

class EngineContext : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each one starts with an empty store of its own.
  void SetUp() override {
    auto s = store::Store::Open(":memory:");
    ASSERT_TRUE(s);
    store_ = std::move(*s);
  }
  // Builds an Env whose two stores differ only in their scope: one belongs to the route, the other
  // is common to all routes. Both work on store_ through a plain pointer, so the Env must not be
  // used once the fixture is gone.
  Env envFor(int64_t route) {
    Env env;
    env.RouteID = route;
    env.RouteName = "Route " + std::to_string(route);
    env.KV = std::make_shared<store::ScopedKV>(store_.get(), store::RouteScope(route));
    env.Shared = std::make_shared<store::ScopedKV>(store_.get(), std::string(store::kSharedScope));
    return env;
  }
  std::unique_ptr<store::Store> store_;
};

TEST_F(EngineContext, KeyValue) {
  struct Case {
    std::string script, want;
  };
  // The cases run in this order against one store, and what they write adds up. The key list in
  // the later case therefore contains n and s from the first two, along with f and hits stored
  // before the loop. Keys come in byte order, which puts C before a. Deleting a key that was never
  // set is no error.
  const Case cases[] = {
      {"ctx.kv.set('n', 5); return typeof ctx.kv.get('n') + ctx.kv.get('n')", "number5"},
      {"return String(ctx.kv.set('s', 'abc'))", "abc"},
      {"return [typeof ctx.kv.get('none'), ctx.kv.get('none', null), typeof ctx.kv.get('none', undefined),"
       " ctx.kv.get('hits', 0)].join(',')",
       "undefined,,undefined,0"},
      {"try { ctx.kv.set('f', () => 1) } catch (e) { return e.message + '|' + ctx.kv.get('f') }",
       "kv.set(\"f\"): value is not JSON serializable|undefined"},
      {"const c = {}; c.c = c; try { ctx.kv.set('q\"\\n', c) } catch (e) { return e.message }",
       "kv.set(\"q\\\"\\n\"): TypeError: cyclic object value"},
      {"ctx.kv.set('b', 1); ctx.kv.set('a', [1, {x: null}]); ctx.kv.set('C', true);"
       " return JSON.stringify([ctx.kv.keys(), ctx.kv.all().a, ctx.shared.keys(), ctx.shared.all()])",
       "[[\"C\",\"a\",\"b\",\"f\",\"hits\",\"n\",\"s\"],[1,{\"x\":null}],[],{}]"},
      {"ctx.kv.delete('a'); ctx.kv.delete('never'); return typeof ctx.kv.get('a')", "undefined"},
      {"ctx.shared.set('team', 'x'); return ctx.route.id + ' ' + typeof ctx.route.id + ' ' + ctx.route.name",
       "7 number Route 7"},
  };
  // 'f' and 'hits' do not exist; the failed set must not have stored 'f'.
  ASSERT_TRUE(store_->KVSet(store::RouteScope(7), "hits", "0"));
  // Values are stored as JSON text, so the string old needs its own quotes. With a value already
  // there, the refused set can be seen to leave it alone.
  ASSERT_TRUE(store_->KVSet(store::RouteScope(7), "f", "\"old\""));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto o = runScript("export default (req, ctx) => { " + c.script + " }", get("/"), envFor(7));
    ASSERT_TRUE(o.res) << o.res.error().message();
    // Because f was stored beforehand, this case reads "old" after the refused set, so it is
    // compared with that text rather than the one in the table.
    if (c.script.starts_with("try { ctx.kv.set('f'")) {
      EXPECT_EQ(o.res->Body, "kv.set(\"f\"): value is not JSON serializable|old");
    } else {
      EXPECT_EQ(o.res->Body, c.want);
    }
  }
  // Read past the script layer, the string is seen with its JSON quotes and the number without.
  EXPECT_EQ(*store_->KVGet(store::RouteScope(7), "s"), "\"abc\"");
  EXPECT_EQ(*store_->KVGet(store::RouteScope(7), "n"), "5");
  // Another route sees the shared scope but not route 7's keys.
  auto o = runScript("export default (req, ctx) => JSON.stringify([ctx.kv.keys(), ctx.shared.get('team')])", get("/"),
                     envFor(8));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Body, "[[],\"x\"]");
}

TEST_F(EngineContext, DefaultScriptCounter) {
  auto s = Compile("route-1.js",
                   "export default (req, ctx) => {\n"
                   "  const visits = ctx.kv.set(\"visits\", ctx.kv.get(\"visits\", 0) + 1)\n"
                   "  ctx.log(\"hello from\", req.hostname, \"visit\", visits)\n"
                   "  return {\n    status: 200,\n    json: { hello: req.params.name ?? \"world\", visits },\n  }\n}\n");
  ASSERT_TRUE(s);
  // The first turn finds no visits, takes the default 0 and stores 1; the second reads 1 and
  // stores 2. The count lives only in the store, since the script's own variables start anew in
  // each run. kv.set returns the value it stored, which is why visits can go straight into the
  // answer and the log line.
  for (int i = 1; i <= 2; ++i) {
    Request r = get("/hello/ana");
    r.Params = {{"name", "ana"}};
    std::vector<std::string> logs;
    Env env = envFor(1);
    env.Log = [&](std::string_view l) { logs.emplace_back(l); };
    auto res = s->Run(r, env);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->Body, "{\"hello\":\"ana\",\"visits\":" + std::to_string(i) + "}");
    EXPECT_EQ(logs, std::vector<std::string>{"hello from api.test visit " + std::to_string(i)});
  }
}

TEST_F(EngineContext, LogSleepBase64) {
  auto o = runScript(
      "export default (req, ctx) => { ctx.log('a', {b: 1}); ctx.sleep(-1); ctx.sleep(20.9);"
      " let bad; try { ctx.base64.decode('%%') } catch (e) { bad = e.message }"
      " return [ctx.base64.encode('hé'), ctx.base64.decode('aMOp'), bad, Object.keys(ctx).join()].join('|') }",
      get("/"), envFor(2));
  ASSERT_TRUE(o.res) << o.res.error().message();
  // "hé" is encoded from its UTF-8 bytes 68 C3 A9, which give aMOp, and decoding turns them back
  // into the same text. Neither the negative nor the fractional sleep stops the script. The list
  // of keys fixes the members of ctx and their order.
  EXPECT_EQ(o.res->Body, "aMOp|hé|illegal base64 data at input byte 0|route,log,kv,shared,sleep,fetch,base64");
  EXPECT_EQ(o.logs, std::vector<std::string>{"a {\"b\":1}"});
  // Without stores the two objects are empty.
  o = runScript("export default (req, ctx) => Object.keys(ctx.kv).length + ',' + Object.keys(ctx.shared).length",
                get("/"));
  ASSERT_TRUE(o.res);
  EXPECT_EQ(o.res->Body, "0,0");
}

// ---- response conversion -------------------------------------------------------------

TEST(EngineResponse, Shapes) {
  const std::string kText = "text/plain; charset=utf-8";
  struct Case {
    std::string ret;
    int status;
    Headers headers;
    std::string body;
  };
  // json wins over bodyBase64 and that over body, but an undefined member counts as absent. Bytes
  // are typed as text only if they are valid UTF-8: 104, 105 is "hi", whereas 255, 0 gets no type.
  // Typed arrays other than bytes are sent as JSON. Header names are brought to one spelling, so
  // x-a and X-A meet: a single value replaces what is there, a list is appended, giving "2" in one
  // case and "1", "2" in the other.
  const Case cases[] = {
      {"undefined", 204, {}, ""},
      {"null", 204, {}, ""},
      {"{}", 200, {}, ""},
      {"{ status: 404 }", 404, {}, ""},
      {"'hi'", 200, {{"Content-Type", {kText}}}, "hi"},
      {"42", 200, {{"Content-Type", {kText}}}, "42"},
      {"[1, 2]", 200, {}, ""},
      {"new Uint8Array([104, 105])", 200, {}, ""},
      {"{ json: { a: 1 } }", 200, {{"Content-Type", {"application/json"}}}, "{\"a\":1}"},
      {"{ json: null }", 200, {{"Content-Type", {"application/json"}}}, "null"},
      {"{ headers: { 'content-TYPE': 'application/problem+json' }, json: {} }", 200,
       {{"Content-Type", {"application/problem+json"}}}, "{}"},
      {"{ json: 1, body: 'x' }", 200, {{"Content-Type", {"application/json"}}}, "1"},
      {"{ bodyBase64: 'aGk=', body: 'x' }", 200, {}, "hi"},
      {"{ bodyBase64: '/w==' }", 200, {}, "\xff"},
      {"{ json: undefined, body: 'x' }", 200, {{"Content-Type", {kText}}}, "x"},
      {"{ body: { a: 1 } }", 200, {{"Content-Type", {"application/json"}}}, "{\"a\":1}"},
      {"{ body: '' }", 200, {{"Content-Type", {kText}}}, ""},
      {"{ body: null }", 200, {}, ""},
      {"{ body: 7.5 }", 200, {{"Content-Type", {kText}}}, "7.5"},
      {"{ body: new Uint8Array([104, 105]) }", 200, {{"Content-Type", {kText}}}, "hi"},
      {"{ body: new Uint8Array([255, 0]) }", 200, {}, std::string("\xff\x00", 2)},
      {"{ body: new Uint8Array([1, 104, 105, 2]).subarray(1, 3) }", 200, {{"Content-Type", {kText}}}, "hi"},
      {"{ body: new Uint8Array([104, 105]).buffer }", 200, {{"Content-Type", {kText}}}, "hi"},
      {"{ body: new Uint16Array([1]) }", 200, {{"Content-Type", {"application/json"}}}, "{\"0\":1}"},
      {"{ status: '201' }", 201, {}, ""},
      {"{ status: 200.7 }", 200, {}, ""},
      {"{ headers: { 'Set-Cookie': ['a=1', 'b=2'] } }", 200, {{"Set-Cookie", {"a=1", "b=2"}}}, ""},
      {"{ headers: { 'x-n': 5, 'x-list': [1, true, 's'] } }", 200, {{"X-N", {"5"}}, {"X-List", {"1", "true", "s"}}},
       ""},
      {"{ headers: { 'x-a': ['1'], 'X-A': '2' } }", 200, {{"X-A", {"2"}}}, ""},
      {"{ headers: { 'x-a': ['1'], 'X-A': ['2'] } }", 200, {{"X-A", {"1", "2"}}}, ""},
      {"{ headers: 'nope', body: 'b' }", 200, {{"Content-Type", {kText}}}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ret);
    auto o = runScript("export default () => (" + c.ret + ")", get("/"));
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(o.res->Status, c.status);
    // The whole map is compared, so an empty one in the table also says that no Content-Type may
    // be added.
    EXPECT_EQ(o.res->Headers, c.headers);
    EXPECT_EQ(o.res->Body, c.body);
  }
}

// The `fault` member: the forms accepted, read after the other members
// (which keep their meaning), and every way of getting it wrong.
TEST(EngineResponse, Faults) {
  using Kind = Fault::Kind;
  struct Accepted {
    std::string ret;
    Kind kind;
    int64_t delayMs;
    int64_t bytesPerSecond;
  };
  // The case with 60000 bytes at 100 per second takes exactly 600 s, the longest answer allowed. A
  // member that is undefined counts as absent, and a delay of 0 is accepted and means none.
  const Accepted accepted[] = {
      {"{ body: 'x' }", Kind::None, 0, 0},
      {"{ body: 'x', fault: null }", Kind::None, 0, 0},
      {"{ body: 'x', fault: undefined }", Kind::None, 0, 0},
      {"{ body: 'x', fault: 'reset' }", Kind::Reset, 0, 0},
      {"{ json: {}, fault: 'empty' }", Kind::Empty, 0, 0},
      {"{ bodyBase64: 'aGk=', fault: 'bad-chunked' }", Kind::BadChunked, 0, 0},
      {"{ fault: { delayMs: 300 } }", Kind::None, 300, 0},
      {"{ fault: { delayMs: 0 } }", Kind::None, 0, 0},
      {"{ fault: { delayMs: 600000 } }", Kind::None, 600000, 0},
      {"{ body: 'x'.repeat(1000), fault: { delayMs: 250, bytesPerSecond: 100, } }", Kind::None, 250, 100},
      {"{ body: 'x'.repeat(60000), fault: { bytesPerSecond: 100 } }", Kind::None, 0, 100},
      {"{ fault: { delayMs: undefined, bytesPerSecond: 1 } }", Kind::None, 0, 1},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.ret);
    auto o = runScript("export default () => (" + c.ret + ")", get("/"));
    ASSERT_TRUE(o.res) << o.res.error().message();
    EXPECT_EQ(o.res->Status, 200);
    EXPECT_EQ(o.res->Fault.Break, c.kind);
    EXPECT_EQ(o.res->Fault.Delay.count(), c.delayMs);
    EXPECT_EQ(o.res->Fault.BytesPerSecond, c.bytesPerSecond);
  }
  // A fault only breaks the delivery. The status, headers and body are converted just as they
  // would be without it.
  auto o = runScript("export default () => ({ status: 503, headers: { 'x-a': '1' }, body: 'down', fault: 'reset' })",
                     get("/"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Status, 503);
  EXPECT_EQ(o.res->Headers, (Headers{{"X-A", {"1"}}, {"Content-Type", {"text/plain; charset=utf-8"}}}));
  EXPECT_EQ(o.res->Body, "down");

  const std::string kForms = ": want \"reset\", \"empty\", \"bad-chunked\" or { delayMs, bytesPerSecond }";
  struct Refused {
    std::string fault;
    std::string error;
  };
  // The value is shown as the script wrote it, strings in quotes, so '300' can be told from 300.
  // An array counts as an object without members. Unknown members are refused even next to a valid
  // one, so a misspelt name cannot pass unnoticed.
  const Refused refused[] = {
      {"'boom'", "invalid fault \"boom\"" + kForms},
      {"'Reset'", "invalid fault \"Reset\"" + kForms},
      {"''", "invalid fault \"\"" + kForms},
      {"5", "invalid fault 5" + kForms},
      {"true", "invalid fault true" + kForms},
      {"{}", "invalid fault: an object needs delayMs or bytesPerSecond"},
      {"[]", "invalid fault: an object needs delayMs or bytesPerSecond"},
      {"{ delay: 5 }", "invalid fault member \"delay\": want delayMs or bytesPerSecond"},
      {"{ delayMs: 5, kind: 'reset' }", "invalid fault member \"kind\": want delayMs or bytesPerSecond"},
      {"{ delayMs: -5 }", "invalid fault delayMs -5: want a whole number from 0 to 600000"},
      {"{ delayMs: 1.5 }", "invalid fault delayMs 1.5: want a whole number from 0 to 600000"},
      {"{ delayMs: '300' }", "invalid fault delayMs \"300\": want a whole number from 0 to 600000"},
      {"{ delayMs: null }", "invalid fault delayMs null: want a whole number from 0 to 600000"},
      {"{ delayMs: NaN }", "invalid fault delayMs NaN: want a whole number from 0 to 600000"},
      {"{ delayMs: 600001 }", "invalid fault delayMs 600001: want a whole number from 0 to 600000"},
      {"{ bytesPerSecond: 0 }", "invalid fault bytesPerSecond 0: want a whole number above 0"},
      {"{ bytesPerSecond: -1 }", "invalid fault bytesPerSecond -1: want a whole number above 0"},
      {"{ bytesPerSecond: Infinity }", "invalid fault bytesPerSecond Infinity: want a whole number above 0"},
      {"{ bytesPerSecond: 'fast' }", "invalid fault bytesPerSecond \"fast\": want a whole number above 0"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.fault);
    auto r = runScript("export default () => ({ body: 'x', fault: " + c.fault + " })", get("/"));
    ASSERT_FALSE(r.res);
    EXPECT_EQ(r.res.error().message(), c.error);
  }
  // The delay and the slow body together: at most ten minutes.
  auto slow = runScript("export default () => ({ body: 'x'.repeat(60001), fault: { bytesPerSecond: 100 } })", get("/"));
  ASSERT_FALSE(slow.res);
  EXPECT_EQ(slow.res.error().message(), "invalid fault: the answer would take 10m0.01s, more than 10m0s");
  // Each part would be allowed alone, 599 s of delay and 1000 s of body, only the first being
  // within the limit; the sum of 1599 s is what the text reports as 26m39s.
  auto both = runScript("export default () => ({ body: 'x'.repeat(1000), fault: { delayMs: 599000, bytesPerSecond: 1 } })",
                        get("/"));
  ASSERT_FALSE(both.res);
  EXPECT_EQ(both.res.error().message(), "invalid fault: the answer would take 26m39s, more than 10m0s");
  // An error of an earlier member comes first.
  auto first = runScript("export default () => ({ status: 42, fault: 'boom' })", get("/"));
  ASSERT_FALSE(first.res);
  EXPECT_EQ(first.res.error().message(), "invalid status 42");
}

// The `stream` member: chunked parts and events as written on the wire,
// the headers a stream gets, faults after part N, and each wrong shape
// with the error that names it.
TEST(EngineResponse, Streams) {
  const std::string kText = "text/plain; charset=utf-8";
  // What an event stream gets when the script sets no headers. The comparison below covers the
  // whole map, so both entries must be there and no others.
  const Headers kSSE{{"Cache-Control", {"no-cache"}}, {"Content-Type", {"text/event-stream"}}};
  using Parts = std::vector<std::pair<int64_t, std::string>>;  // delay, bytes
  struct Accepted {
    std::string ret;
    Parts parts;
    bool sse;
    Headers headers;
  };
  // The data 'a\nb\r\nc\rd\n' holds four line breaks of three kinds and so gives five data lines,
  // the last one empty. A break inside a JSON string stays an escape and needs no splitting. An
  // explicit sse: false wins over the event stream type. In the last case 300000 + 299000 ms of
  // the parts and 1000 ms of the fault come to exactly the ten minutes allowed.
  const Accepted accepted[] = {
      {"{ stream: [] }", {}, false, {{"Content-Type", {kText}}}},
      {"{ stream: [{ data: 'a' }, { json: { n: 1 }, delayMs: 50 }, { body: new Uint8Array([104, 105]), delayMs: 0 }] }",
       {{0, "a"}, {50, "{\"n\":1}"}, {0, "hi"}}, false, {{"Content-Type", {kText}}}},
      {"{ stream: [{ body: new Uint8Array([255]).buffer }] }", {{0, "\xff"}}, false, {}},
      {"{ headers: { 'content-type': 'application/x-ndjson' }, stream: [{ data: '{}\\n' }] }", {{0, "{}\n"}}, false,
       {{"Content-Type", {"application/x-ndjson"}}}},
      {"{ stream: [{ data: '' }], body: null, json: undefined }", {{0, ""}}, false, {{"Content-Type", {kText}}}},
      {"{ sse: true, stream: [{ data: 'hi' }] }", {{0, "data: hi\n\n"}}, true, kSSE},
      // Lines of every kind of break become data lines; json is one line.
      {"{ sse: true, stream: [{ data: 'a\\nb\\r\\nc\\rd\\n', delayMs: 10 }, { json: { t: 'x\\ny' } }] }",
       {{10, "data: a\ndata: b\ndata: c\ndata: d\ndata: \n\n"}, {0, "data: {\"t\":\"x\\ny\"}\n\n"}}, true, kSSE},
      {"{ sse: true, stream: [{ comment: 'keep\\nalive' }, { event: 'done', id: 7, retry: 3000, data: '' }] }",
       {{0, ": keep\n: alive\n\n"}, {0, "event: done\nid: 7\nretry: 3000\ndata: \n\n"}}, true, kSSE},
      {"{ sse: true, stream: [{ id: '' }, { event: 'only' }] }", {{0, "id: \n\n"}, {0, "event: only\n\n"}}, true, kSSE},
      // The type says SSE; the script's Cache-Control stays.
      {"{ headers: { 'Content-Type': 'Text/Event-Stream; charset=utf-8', 'cache-control': 'no-store' }, "
       "stream: [{ data: 'x' }] }",
       {{0, "data: x\n\n"}}, true,
       {{"Cache-Control", {"no-store"}}, {"Content-Type", {"Text/Event-Stream; charset=utf-8"}}}},
      {"{ headers: { 'Content-Type': 'text/event-stream' }, sse: false, stream: [{ data: 'x' }] }", {{0, "x"}}, false,
       {{"Content-Type", {"text/event-stream"}}}},
      {"{ sse: true, stream: [{ data: 'x', delayMs: 300000 }, { data: 'y', delayMs: 299000 }], fault: { delayMs: 1000 } }",
       {{300000, "data: x\n\n"}, {299000, "data: y\n\n"}}, true, kSSE},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.ret);
    auto o = runScript("export default () => (" + c.ret + ")", get("/"));
    ASSERT_TRUE(o.res) << o.res.error().message();
    // Must hold before the lines below look into Stream, which is absent from an ordinary answer.
    ASSERT_TRUE(o.res->Stream);
    EXPECT_EQ(o.res->Status, 200);
    EXPECT_EQ(o.res->Body, "");
    EXPECT_EQ(o.res->Headers, c.headers);
    EXPECT_EQ(o.res->Stream->SSE, c.sse);
    Parts got;
    // Flattened to pairs so that one comparison checks the number, order, delays and bytes of the
    // parts.
    for (const auto& p : o.res->Stream->Parts) got.emplace_back(p.Delay.count(), p.Bytes);
    EXPECT_EQ(got, c.parts);
    // Without faultAfter the break point is the number of parts, that is after the last one, even
    // when no fault is set.
    EXPECT_EQ(o.res->Stream->BreakAfter, c.parts.size());
    EXPECT_EQ(o.res->Fault.Break, Fault::Kind::None);
  }

  // A break after part N, or after the last; a delay before the header.
  struct Broken {
    std::string members;
    Fault::Kind kind;
    size_t after;
    int64_t delayMs;
  };
  // The answer has three parts in each case. faultAfter counts the parts sent before the break, so
  // 0 breaks before the first, and 3 means the same as leaving it out.
  const Broken broken[] = {
      {"fault: 'reset', faultAfter: 1", Fault::Kind::Reset, 1, 0},
      {"fault: 'bad-chunked', faultAfter: 0", Fault::Kind::BadChunked, 0, 0},
      {"fault: 'reset'", Fault::Kind::Reset, 3, 0},
      {"fault: 'bad-chunked', faultAfter: 3", Fault::Kind::BadChunked, 3, 0},
      {"fault: { delayMs: 250 }", Fault::Kind::None, 3, 250},
  };
  for (const auto& c : broken) {
    SCOPED_TRACE(c.members);
    auto o = runScript("export default () => ({ stream: [{ data: 'a' }, { data: 'b' }, { data: 'c' }], " + c.members +
                           " })",
                       get("/"));
    ASSERT_TRUE(o.res) << o.res.error().message();
    ASSERT_TRUE(o.res->Stream);
    EXPECT_EQ(o.res->Fault.Break, c.kind);
    EXPECT_EQ(o.res->Stream->BreakAfter, c.after);
    EXPECT_EQ(o.res->Fault.Delay.count(), c.delayMs);
  }

  struct Refused {
    std::string ret;
    std::string error;
  };
  // Errors name the part by its index from 0, and a hole in the array is reported as undefined.
  // Two strings of 32 << 20 bytes fill the 64 MiB exactly, so only the single byte of stream[2]
  // goes over, at 67108865. The times add up in the same way: 600000 + 1 ms and 599999 + 2 ms both
  // give 10m0.001s. For one part faultAfter may be 0 or 1.
  const Refused refused[] = {
      {"{ stream: 'data: x' }", "response stream: want an array of parts, got \"data: x\""},
      {"{ stream: { data: 'x' } }", "response stream: want an array of parts, got {\"data\":\"x\"}"},
      {"{ stream: [{ data: 'x' }], body: 'y' }",
       "response stream: body given too: an answer with stream has no other body"},
      {"{ stream: [], json: {} }", "response stream: json given too: an answer with stream has no other body"},
      {"{ stream: [], sse: 1 }", "response sse: want true or false, got 1"},
      {"{ stream: [42] }", "response stream[0]: want an object, got 42"},
      {"{ stream: [{ data: 'a' }, 'b'] }", "response stream[1]: want an object, got \"b\""},
      {"{ stream: [{ data: 'a' }, , { data: 'c' }] }", "response stream[1]: want an object, got undefined"},
      {"{ stream: [{}] }", "response stream[0]: want data, json or body"},
      {"{ stream: [{ delayMs: 5 }] }", "response stream[0]: want data, json or body"},
      {"{ stream: [{ data: 5 }] }", "response stream[0].data: want a string, got 5 (json sends any value)"},
      {"{ stream: [{ data: 'a', json: 1 }] }", "response stream[0]: data and json both given: want one"},
      {"{ stream: [{ json: 1, body: 'b' }] }", "response stream[0]: json and body both given: want one"},
      {"{ stream: [{ json: () => 1 }] }", "response stream[0].json: value is not JSON serializable"},
      {"{ stream: [{ body: 5 }] }", "response stream[0].body: want a string, a Uint8Array or an ArrayBuffer, got 5"},
      {"{ stream: [{ data: 'a', delay: 5 }] }",
       "response stream[0]: unknown member \"delay\": want data, json, body or delayMs"},
      {"{ stream: [{ data: 'a', event: 'e' }] }",
       "response stream[0]: unknown member \"event\": want data, json, body or delayMs (event needs sse: true)"},
      {"{ sse: true, stream: [{ body: 'a' }] }",
       "response stream[0]: unknown member \"body\": want data, json, event, id, retry, comment or delayMs"},
      {"{ sse: true, stream: [{ delayMs: 5 }] }", "response stream[0]: want data, json, event, id, retry or comment"},
      {"{ sse: true, stream: [{ event: 'a\\nb' }] }", "response stream[0].event \"a\\nb\": want one line"},
      {"{ sse: true, stream: [{ event: 5 }] }", "response stream[0].event: want a string, got 5"},
      {"{ sse: true, stream: [{ id: 'a\\u0000' }] }", "response stream[0].id \"a\\x00\": want one line without NUL"},
      {"{ sse: true, stream: [{ retry: -1 }] }",
       "response stream[0].retry -1: want a whole number of milliseconds from 0"},
      {"{ sse: true, stream: [{ comment: 1 }] }", "response stream[0].comment: want a string, got 1"},
      {"{ stream: [{ data: 'a', delayMs: -1 }] }",
       "response stream[0].delayMs -1: want a whole number from 0 to 600000"},
      {"{ stream: [{ data: 'a', delayMs: '5' }] }",
       "response stream[0].delayMs \"5\": want a whole number from 0 to 600000"},
      // The limits: parts, bytes, time (the fault's delay counts).
      {"{ stream: Array.from({ length: 10001 }, () => ({ data: 'x' })) }",
       "response stream: 10001 parts, more than the limit of 10000"},
      {"{ stream: [{ data: 'x'.repeat(32 << 20) }, { data: 'x'.repeat(32 << 20) }, { data: 'x' }] }",
       "response stream: 67108865 bytes by stream[2], more than the limit of 64 MiB"},
      {"{ stream: [{ data: 'a', delayMs: 600000 }, { data: 'b', delayMs: 1 }] }",
       "response stream: the answer would take 10m0.001s, more than the limit of 10m0s"},
      {"{ stream: [{ data: 'a', delayMs: 599999 }], fault: { delayMs: 2 } }",
       "response stream: the answer would take 10m0.001s, more than the limit of 10m0s"},
      // Faults that cannot go with a stream, and faultAfter's rules.
      {"{ stream: [], fault: 'empty' }",
       "invalid fault \"empty\" with stream: want \"reset\", \"bad-chunked\" or { delayMs }"},
      {"{ stream: [], fault: { bytesPerSecond: 10 } }",
       "invalid fault bytesPerSecond with stream: the parts' delayMs set the pace"},
      {"{ stream: [{ data: 'a' }], fault: 'reset', faultAfter: 2 }",
       "invalid faultAfter 2: want a whole number from 0 to 1 (the parts)"},
      {"{ stream: [{ data: 'a' }], fault: 'reset', faultAfter: '1' }",
       "invalid faultAfter \"1\": want a whole number from 0 to 1 (the parts)"},
      {"{ stream: [{ data: 'a' }], fault: { delayMs: 5 }, faultAfter: 1 }",
       "invalid faultAfter: needs fault \"reset\" or \"bad-chunked\""},
      {"{ stream: [{ data: 'a' }], faultAfter: 1 }", "invalid faultAfter: needs fault \"reset\" or \"bad-chunked\""},
      {"{ body: 'a', fault: 'reset', faultAfter: 0 }", "invalid faultAfter: only with stream"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.ret);
    auto r = runScript("export default () => (" + c.ret + ")", get("/"));
    ASSERT_FALSE(r.res);
    EXPECT_EQ(r.res.error().message(), c.error);
  }
}

// The value an async handler resolves to is converted by the same rules as one returned directly,
// here after a real wait in between.
TEST(EngineResponse, AsyncValue) {
  auto o = runScript("export default async (req, ctx) => { await ctx.sleep(50); return { status: 202, body: 'ok' } }",
                     get("/"));
  ASSERT_TRUE(o.res) << o.res.error().message();
  EXPECT_EQ(o.res->Status, 202);
  EXPECT_EQ(o.res->Body, "ok");
}

}  // namespace
}  // namespace tavolin::engine
