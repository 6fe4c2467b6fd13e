// Cost of choosing a route: Best over tables of 10, 100 and 1,000 routes of
// mixed kinds (exact and wildcard hosts, method lists, parameters,
// catch-alls), for a request that matches late in the table.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "router/router.h"

namespace {

using tavolin::router::Entry;
using tavolin::router::Parse;

std::vector<Entry<int>> makeTable(int n) {
  std::vector<Entry<int>> table;
  table.reserve(n);
  for (int i = 0; i < n; ++i) {
    std::string id = std::to_string(i);
    switch (i % 5) {
      case 0: table.push_back({Parse("", "GET", "/api/v1/items" + id + "/:id"), i}); break;
      case 1: table.push_back({Parse("svc" + id + ".example.com", "", "/users/:id/orders"), i}); break;
      case 2: table.push_back({Parse("*.example.com", "GET,POST", "/static" + id + "/*path"), i}); break;
      case 3: table.push_back({Parse("", "", "/health" + id), i}); break;
      default: table.push_back({Parse("localhost", "DELETE", "/a/b/c/" + id), i}); break;
    }
  }
  // The route the benchmark request hits, last in the table.
  table.push_back({Parse("", "GET", "/users/:id/orders"), n});
  return table;
}

void BM_Best(benchmark::State& state) {
  auto table = makeTable(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = tavolin::router::Best(table, "localhost:8787", "GET", "/users/42/orders");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_Best)->Arg(10)->Arg(100)->Arg(1000);

void BM_BestNoMatch(benchmark::State& state) {
  auto table = makeTable(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto found = tavolin::router::Best(table, "localhost:8787", "GET", "/nothing/here/at/all");
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_BestNoMatch)->Arg(10)->Arg(1000);

// What a 404 adds to find its log lines: the three nearest routes and their
// reasons (the matching path never pays it).
void BM_NearestNoMatch(benchmark::State& state) {
  auto table = makeTable(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto req = tavolin::router::RequestView::make("localhost:8787", "GET", "/users/42/items");
    auto near = tavolin::router::Nearest(table, req, 3);
    std::vector<std::string> lines;
    for (const auto& n : near) lines.push_back(n.entry->pattern.explain(n.miss, req));
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_NearestNoMatch)->Arg(10)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
