// Cost of the store's writes on a real file (WAL, synchronous=NORMAL):
// SaveRoute inserts and KVSet upserts, as scripts do on every request, and
// InsertRoutes of many script routes at once, as an import stores them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace {

namespace fs = std::filesystem;

// Measures single store calls against a database file in a new temporary folder. Each benchmark
// function opens its own TempDB before the part it times, prepares its routes or keys, and then
// repeats one call. The folder and its files go when the TempDB leaves scope, so no run sees data
// from another.
struct TempDB {
  fs::path dir;
  std::unique_ptr<tavolin::store::Store> store;
  TempDB() {
    std::string tmpl = (fs::temp_directory_path() / "tavolin-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    store = std::move(*tavolin::store::Store::Open((dir / "bench.db").string()));
  }
  ~TempDB() {
    // Members are destroyed only after this body, so without the reset the folder would be deleted
    // under an open store.
    store.reset();
    fs::remove_all(dir);
  }
};

void BM_SaveRoute(benchmark::State& state) {
  TempDB db;
  tavolin::store::Route r;
  r.Name = "bench";
  r.Path = "/bench/:id";
  r.Script = "export default (req, ctx) => ({ status: 200, json: { ok: true } })";
  r.Enabled = true;
  for (auto _ : state) {
    // The result is not copied back into r, so each pass hands over the same new route and the
    // table grows with the iteration count.
    auto saved = db.store->SaveRoute(r);
    benchmark::DoNotOptimize(saved);
  }
}
BENCHMARK(BM_SaveRoute);

void BM_InsertRoutes(benchmark::State& state) {
  std::vector<tavolin::store::Route> routes;
  for (int64_t i = 0; i < state.range(0); ++i) {
    tavolin::store::Route r;
    r.Name = "route " + std::to_string(i);
    r.Path = "/items/" + std::to_string(i) + "/:id";
    r.Script = "export default (req) => ({ json: { n: " + std::to_string(i) + ", id: req.params.id } })";
    r.Enabled = true;
    routes.push_back(std::move(r));
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Opened before the timer resumes and destroyed after it pauses, so only InsertRoutes is
      // measured.
      TempDB db;
      state.ResumeTiming();
      auto n = db.store->InsertRoutes(routes);
      state.PauseTiming();
      if (!n) state.SkipWithError(n.error().message().c_str());
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_InsertRoutes)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KVSet(benchmark::State& state) {
  TempDB db;
  tavolin::store::ScopedKV kv(db.store.get(), "route:1");
  int64_t i = 0;
  for (auto _ : state) {
    ++i;
    // Only 64 keys are used: the first 64 passes insert them, later ones overwrite. Pass 65 writes
    // "65" to "visits:1" again.
    auto s = kv.Set("visits:" + std::to_string(i % 64), std::to_string(i));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KVSet);
// Each thread runs the whole function, so the eight write to eight separate databases.
BENCHMARK(BM_KVSet)->Threads(8);

void BM_KVGet(benchmark::State& state) {
  TempDB db;
  tavolin::store::ScopedKV kv(db.store.get(), "route:1");
  (void)kv.Set("visits", "41");
  for (auto _ : state) {
    // The key was stored before the loop, so this measures a lookup that finds its value.
    auto v = kv.Get("visits");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_KVGet);

}  // namespace

BENCHMARK_MAIN();
