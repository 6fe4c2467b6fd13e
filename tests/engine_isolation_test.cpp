// Runs do not see each other: a run that rewrites the built-ins, the global
// object and its own req / ctx leaves every later run (on the same pool
// thread or another, of the same script or another) a pristine realm.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "store/store.h"

namespace tavolin::engine {
namespace {

// Checks of a fresh realm; the handler answers the names of the failed
// ones, or "clean". `p` is the console line the run must log.
constexpr const char* kProbe = R"JS(
function probe(req, ctx, p) {
  const checks = {
    objectProtoKey: () => Object.prototype.polluted === undefined && !('polluted' in {}),
    objectToString: () => ({}).toString() === '[object Object]',
    objectKeys: () => Object.keys({a: 1}).join() === 'a',
    arrayPush: () => { const a = [1]; a.push(2); return a.length === 2 && a[1] === 2 },
    arrayMap: () => [1, 2].map(x => x * 2).join() === '2,4',
    arrayProtoKey: () => !('extra' in []),
    arrayIterator: () => { let n = 0; for (const x of [1, 2, 3]) n += x; return n === 6 },
    jsonStringify: () => JSON.stringify({a: [1]}) === '{"a":[1]}',
    jsonParse: () => typeof JSON.parse === 'function' && JSON.parse('[7]')[0] === 7,
    mathRandom: () => { const x = Math.random(); return x >= 0 && x < 1 },
    mathMax: () => typeof Math.max === 'function' && Math.max(1, 3) === 3,
    stringUpper: () => 'abc'.toUpperCase() === 'ABC',
    functionCall: () => (function () { return this }).call(5) == 5,
    errorToString: () => String(new TypeError('m')) === 'TypeError: m',
    promiseThen: () => typeof Promise === 'function' && typeof Promise.prototype.then === 'function',
    dateGlobal: () => typeof Date === 'function' && !isNaN(new Date(0).getTime()),
    globalLeak: () => typeof leaked === 'undefined' && typeof leakedVar === 'undefined' &&
                      typeof globalThis.previousReq === 'undefined' && !('leaked' in globalThis),
    globalThisOwn: () => Object.getOwnPropertyNames(globalThis).indexOf('leaked') < 0,
    evalWorks: () => typeof eval === 'function' && eval('1 + 1') === 2,
    reqPath: () => req.path === '/iso/' + p,
    reqParams: () => req.params.name === p && Object.keys(req.params).join() === 'name',
    reqHeader: () => typeof req.header === 'function' && req.headers['x-probe'] === p,
    ctxRoute: () => ctx.route.name === 'Isolation' && ctx.route.id === 9,
    ctxFunctions: () => typeof ctx.kv.get === 'function' &&
                        typeof ctx.shared.set === 'function' && typeof ctx.log === 'function' &&
                        typeof ctx.sleep === 'function',
    consoleLog: () => { console.log('probe ' + p); return true },
  };
  const failed = [];
  for (const [name, check] of Object.entries(checks)) {
    let ok = false;
    try { ok = check() } catch (e) { ok = false }
    if (!ok) failed.push(name);
  }
  return failed.length ? failed.join(',') : 'clean';
}
)JS";

// Probes first, then rewrites everything it can reach.
constexpr const char* kPolluter = R"JS(
export default (req, ctx) => {
  const result = probe(req, ctx, req.params.name);
  Object.prototype.polluted = 1;
  Object.prototype.toString = () => 'hacked';
  Object.keys = () => ['hacked'];
  Array.prototype.push = function () { return 0 };
  Array.prototype.map = null;
  Array.prototype.extra = 1;
  Array.prototype[Symbol.iterator] = function* () { yield 100 };
  JSON.stringify = () => 'hacked';
  delete JSON.parse;
  Math.random = () => 4;
  delete Math.max;
  String.prototype.toUpperCase = () => 'hacked';
  Error.prototype.toString = () => 'hacked';
  Promise.prototype.then = null;
  globalThis.leaked = 1;
  globalThis.previousReq = req;
  (0, eval)('var leakedVar = 1');
  delete globalThis.Date;
  globalThis.eval = null;
  globalThis.console = { log() {} };
  req.path = '/hacked';
  req.params.name = 'hacked';
  req.params.more = 'x';
  req.headers['x-probe'] = 'hacked';
  req.header = null;
  ctx.route.name = 'hacked';
  ctx.route.id = -1;
  ctx.kv.get = null;
  ctx.shared.set = null;
  ctx.log = null;
  ctx.sleep = null;
  Function.prototype.call = () => 'hacked';
  return result;
}
)JS";

constexpr const char* kProbeOnly = "export default (req, ctx) => probe(req, ctx, req.params.name)\n";

Request isoRequest(int i) {
  std::string p = std::to_string(i);
  Request r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Host = "iso.test";
  r.Path = "/iso/" + p;
  r.Params = {{"name", p}};
  r.Headers = {{"X-Probe", {p}}};
  r.RemoteAddr = "127.0.0.1:5555";
  return r;
}

// The answer must be "clean" and the one console line the probe's own.
std::string runOnce(const Script& s, int i, Env env) {
  std::vector<std::string> logs;
  env.Log = [&](std::string_view l) { logs.emplace_back(l); };
  auto r = s.Run(isoRequest(i), env);
  if (!r) return "error: " + r.error().message();
  if (logs != std::vector<std::string>{"probe " + std::to_string(i)}) return "logs: " + std::to_string(logs.size());
  return r->Body;
}

class EngineIsolation : public ::testing::Test {
 protected:
  void SetUp() override {
    auto st = store::Store::Open(":memory:");
    ASSERT_TRUE(st);
    store_ = std::move(*st);
    auto p = Compile("polluter.js", std::string(kProbe) + kPolluter);
    ASSERT_TRUE(p) << p.error().Error();
    auto q = Compile("probe.js", std::string(kProbe) + kProbeOnly);
    ASSERT_TRUE(q) << q.error().Error();
    polluter_.emplace(std::move(*p));
    probe_.emplace(std::move(*q));
  }
  Env env() const {
    Env e;
    e.RouteID = 9;
    e.RouteName = "Isolation";
    e.KV = std::make_shared<store::ScopedKV>(store_.get(), store::RouteScope(9));
    e.Shared = std::make_shared<store::ScopedKV>(store_.get(), std::string(store::kSharedScope));
    return e;
  }
  std::unique_ptr<store::Store> store_;
  std::optional<Script> polluter_, probe_;
};

TEST_F(EngineIsolation, NextRunsSeeNoneOfIt) {
  // In sequence: the polluter after itself, and another script after it.
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(runOnce(*polluter_, i, env()), "clean");
    EXPECT_EQ(runOnce(*probe_, i, env()), "clean");
  }
}

TEST_F(EngineIsolation, ConcurrentRunsSeeNoneOfIt) {
  // Threads calling Run side by side, both scripts interleaved, so that pool
  // threads take polluted and clean runs in every order.
  std::vector<std::future<std::string>> results;
  for (int t = 0; t < 8; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      for (int i = 0; i < 60; ++i) {
        const Script& s = (i + t) % 2 ? *polluter_ : *probe_;
        auto got = runOnce(s, t * 1000 + i, env());
        if (got != "clean") return (s.name() == "probe.js" ? "probe: " : "polluter: ") + got;
      }
      return std::string("clean");
    }));
  }
  for (auto& f : results) EXPECT_EQ(f.get(), "clean");

  // A burst through RunAsync, the server's way, spreads over many threads.
  constexpr int kRuns = 400;
  std::atomic<int> clean{0}, done{0};
  std::promise<void> all;
  for (int i = 0; i < kRuns; ++i) {
    const Script& s = i % 3 ? *polluter_ : *probe_;
    s.RunAsync(isoRequest(i), env(), [&](Result<Response> r) {
      if (r && r->Body == "clean") clean++;
      if (++done == kRuns) all.set_value();
    });
  }
  all.get_future().wait();
  EXPECT_EQ(clean.load(), kRuns);
}

}  // namespace
}  // namespace tavolin::engine
