// Imports as the page starts them, on a database file in a temporary
// folder: ImportRoutes of an export of N routes (static ones, and script
// routes whose scripts the table rebuild compiles), of a HAR recording of
// N entries, and the replacement of N stored routes by a routes file of N
// (--routes FILE). Each iteration starts from a fresh database; the time
// is the whole operation, its single table rebuild included.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "app/routes_file.h"
#include "server/server.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tavolin;

// Times how long the app takes to store a large set of routes. The import cases write a generated
// document to disk once and let ImportRoutes find it through a dialog that answers with a fixed
// path; the replacement case hands its routes straight to ReplaceRoutes. Each iteration builds a
// Workbench with the timer paused, resumes the timer for the one call, and pauses it again before
// the teardown. The temporary folder is created before any Workbench and outlives them all, since
// it holds their database.
class PickedFile final : public app::Dialogs {
 public:
  explicit PickedFile(std::string path) : path_(std::move(path)) {}
  Result<std::string> SaveFile(const app::SaveDialog&) override { return std::string(); }
  Result<std::string> OpenFile(const app::OpenDialog&) override { return path_; }

 private:
  std::string path_;
};

struct Folder {
  fs::path dir;
  Folder() {
    // mkdtemp writes the unique suffix over the X's in place, so it needs this writable string
    // rather than a literal.
    std::string tmpl = (fs::temp_directory_path() / "tavolin-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
  }
  ~Folder() { fs::remove_all(dir); }
};

// A fresh database with a server over it.
struct Workbench {
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<app::App> app;
  Workbench(const fs::path& file) {
    fs::remove(file);
    // The write-ahead log and its index belong to the old database, so they must go with it before
    // a new one opens under the same name. Removing a file that does not exist is no error, which
    // covers the first iteration.
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
    st = std::move(*store::Store::Open(file.string()));
    srv = server::Server::New(*st);
    app = std::make_unique<app::App>(*st, *srv, file.string());
  }
  ~Workbench() {
    // The app was built on the server and the store, and the server on the store, so they end in
    // the reverse order. Leaving this to the members' own destruction would close the store while
    // both still exist.
    srv->Stop();
    app.reset();
    srv.reset();
    (void)st->Close();
  }
};

// The index makes each path distinct: 7 gives "/items/7/:id". Script routes keep the default Type
// and Status; for the static ones Script holds the JSON body itself, here {"n": 7}.
std::vector<store::Route> routes(int64_t n, bool scripts) {
  std::vector<store::Route> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    store::Route r;
    r.Name = "route " + std::to_string(i);
    r.Method = "GET";
    r.Path = "/items/" + std::to_string(i) + "/:id";
    r.Enabled = true;
    if (scripts) {
      r.Script = "export default (req) => ({ json: { n: " + std::to_string(i) + ", id: req.params.id } })";
    } else {
      r.Type = "json";
      r.Status = 200;
      r.Script = "{\"n\": " + std::to_string(i) + "}";
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Entry 7 is a GET of /items/7 answered with {"n":7}. The distinct URLs matter because importFile
// expects n entries to become n routes.
std::string harText(int64_t n) {
  json::array entries;
  for (int64_t i = 0; i < n; ++i) {
    entries.push_back(json::object{
        {"request", json::object{{"method", "GET"}, {"url", "https://shop.lan/items/" + std::to_string(i)}}},
        {"response", json::object{{"status", 200},
                                  {"content", json::object{{"mimeType", "application/json"},
                                                           {"text", "{\"n\":" + std::to_string(i) + "}"}}}}}});
  }
  return json::serialize(json::object{{"log", json::object{{"version", "1.2"}, {"entries", std::move(entries)}}}});
}

void importFile(benchmark::State& state, const std::string& text) {
  Folder f;
  const std::string file = (f.dir / "import.json").string();
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the first import reads it.
  std::ofstream(file, std::ios::binary) << text;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Workbench w(f.dir / "bench.db");
      PickedFile dialogs(file);
      state.ResumeTiming();
      auto r = w.app->ImportRoutes(dialogs);
      // Pausing inside the block keeps the Workbench's destructor out of the measured time. The
      // timer is resumed after the block because the library expects it running when an iteration
      // ends.
      state.PauseTiming();
      if (!r) state.SkipWithError(r.error().message().c_str());
      else if (r->Imported != state.range(0)) state.SkipWithError("not every route was imported");
    }
    state.ResumeTiming();
  }
  // A rate counter is divided by the measured time: 10,000 routes in half a second show as 20,000
  // routes/s.
  state.counters["routes/s"] = benchmark::Counter(static_cast<double>(state.range(0)) * state.iterations(),
                                                  benchmark::Counter::kIsRate);
}

void BM_ImportExportStatic(benchmark::State& state) { importFile(state, app::encodeExport(routes(state.range(0), false))); }
void BM_ImportExportScripts(benchmark::State& state) { importFile(state, app::encodeExport(routes(state.range(0), true))); }
void BM_ImportHAR(benchmark::State& state) { importFile(state, harText(state.range(0))); }

void BM_ReplaceRoutes(benchmark::State& state) {
  Folder f;
  std::vector<store::Route> file = routes(state.range(0), false);
  for (auto _ : state) {
    state.PauseTiming();
    {
      Workbench w(f.dir / "bench.db");
      // Seeds the table untimed, so that the measured call below has N stored routes to replace.
      if (!app::ReplaceRoutes(*w.st, *w.srv, file)) state.SkipWithError("seeding failed");
      state.ResumeTiming();
      auto r = app::ReplaceRoutes(*w.st, *w.srv, file);
      state.PauseTiming();
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
    state.ResumeTiming();
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  // One iteration is already a whole import. Wall-clock time also counts waiting for the disk and
  // work on other threads, which the benchmark thread's CPU time would miss.
  b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
}

BENCHMARK(BM_ImportExportStatic)->Apply(sizes)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ImportExportScripts)->Apply(sizes)->Arg(10000)->Arg(100000);
BENCHMARK(BM_ImportHAR)->Apply(sizes)->Arg(50000);
BENCHMARK(BM_ReplaceRoutes)->Apply(sizes)->Arg(50000);

}  // namespace

BENCHMARK_MAIN();
