// Script runs per second and time per run: the default script of a new
// route (answers JSON) and a script doing one ctx.kv.get and one
// ctx.kv.set on a temporary-file store, on one thread and on every core.
// Each benchmark thread calls Run (which hands the run to the script pool
// and waits), so N threads keep N runs in flight. p50/p99 are per thread,
// averaged over the threads. The Async cases drive the pool the way the
// HTTP server does: one thread hands runs over with RunAsync and keeps
// 2 x cores of them in flight; their figure per core is the server's.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <vector>

#include "app/scripts.h"
#include "engine/engine.h"
#include "store/store.h"

namespace {

using namespace tavolin;

using app::kDefaultScript;

constexpr const char* kKVScript =
    "export default (req, ctx) => {\n"
    "  const n = ctx.kv.get('n', 0) + 1\n"
    "  ctx.kv.set('n', n)\n"
    "  return { json: { n } }\n"
    "}\n";

int cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
  return int(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

engine::Request request() {
  engine::Request r;
  r.Method = "GET";
  r.Scheme = "http";
  r.Host = "127.0.0.1:8787";
  r.Path = "/hello/ana";
  r.Headers = {{"Accept", {"*/*"}}, {"User-Agent", {"bench"}}};
  r.RemoteAddr = "127.0.0.1:40000";
  return r;
}

void runLoop(benchmark::State& state, const engine::Script& script, const engine::Env& env) {
  engine::Request req = request();
  std::vector<double> us;
  us.reserve(100000);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto res = script.Run(req, env);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (!res) {
      state.SkipWithError(res.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(res->Body);
  }
  state.SetItemsProcessed(state.iterations());
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = benchmark::Counter(us[us.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(us[us.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// Runs handed over with RunAsync, at most `limit` in flight; p50/p99 from
// hand-over to completion.
void asyncLoop(benchmark::State& state, const engine::Script& script, const engine::Env& env, int limit) {
  const engine::Request req = request();
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;
  std::atomic<bool> failed{false};
  std::vector<double> us;
  us.reserve(400000);
  for (auto _ : state) {
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return inflight < limit; });
      ++inflight;
    }
    auto t0 = std::chrono::steady_clock::now();
    script.RunAsync(req, env, [&, t0](Result<engine::Response> res) {
      double d = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
      if (!res) failed = true;
      std::lock_guard lock(mu);
      us.push_back(d);
      if (--inflight == limit - 1) cv.notify_one();
      else if (inflight == 0) cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return inflight == 0; });
  }
  if (failed) state.SkipWithError("a run failed");
  state.SetItemsProcessed(state.iterations());
  state.counters["per_core"] = benchmark::Counter(double(state.iterations()) / cores(), benchmark::Counter::kIsRate);
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

const engine::Script* defaultScript(benchmark::State& state) {
  static auto script = engine::Compile("route-1.js", kDefaultScript);
  if (!script) {
    state.SkipWithError(script.error().Error().c_str());
    return nullptr;
  }
  return &*script;
}

void BM_DefaultScript(benchmark::State& state) {
  if (auto* s = defaultScript(state)) runLoop(state, *s, engine::Env{});
}

void BM_DefaultScriptAsync(benchmark::State& state) {
  if (auto* s = defaultScript(state)) asyncLoop(state, *s, engine::Env{}, 2 * cores());
}

void BM_KVScript(benchmark::State& state) {
  static auto path = std::filesystem::temp_directory_path() / ("tavolin-engine-bench-" + std::to_string(getpid()) + ".db");
  static auto store = store::Store::Open(path.string());
  static auto script = engine::Compile("route-2.js", kKVScript);
  if (!store || !script) {
    state.SkipWithError("set-up failed");
    return;
  }
  engine::Env env;
  env.RouteID = 2;
  env.KV = std::make_shared<store::ScopedKV>(store->get(), store::RouteScope(2));
  env.Shared = std::make_shared<store::ScopedKV>(store->get(), std::string(store::kSharedScope));
  runLoop(state, *script, env);
  if (state.thread_index() == 0) {
    // Files are left behind only if the process dies here.
    std::error_code ec;
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + ext, ec);
  }
}

void threads(benchmark::internal::Benchmark* b) {
  b->Threads(1);
  if (cores() > 1) b->Threads(cores());
  b->UseRealTime();
}

BENCHMARK(BM_DefaultScript)->Apply(threads);
BENCHMARK(BM_KVScript)->Apply(threads);
BENCHMARK(BM_DefaultScriptAsync)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
