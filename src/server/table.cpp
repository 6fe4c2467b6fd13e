// The route table: the rebuild from the store with its compile cache, the
// insertion of a recorded route, and the publication that readers see.

#include <algorithm>
#include <atomic>
#include <cassert>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "server/server_impl.h"

namespace tavolin::server {

std::string scriptName(int64_t routeID) { return "route-" + std::to_string(routeID) + ".js"; }

CompiledRoute compileRoute(const store::Route& route, const store::Store& st, const CompileOutcome* script) {
  CompiledRoute c;
  c.route = route;
  if (store::IsStatic(route)) {
    if (store::ValidStatus(route)) {
      c.answer = staticResponse(route);
      c.answerHeaders = std::make_shared<const engine::Headers>(std::move(c.answer->Headers));
      c.answer->Headers.clear();
      c.answerLogged = bodyForLog(c.answer->Body);
    }
    return c;
  }
  c.kv = std::make_shared<store::ScopedKV>(&st, store::RouteScope(route.ID));
  std::optional<CompileOutcome> own;
  if (!script) {
    own.emplace(engine::Compile(scriptName(route.ID), route.Script));
    script = &*own;
  }
  if (*script) {
    c.script = **script;
  } else {
    c.err = script->error();
  }
  return c;
}

namespace {

// The table this thread last read, and which server and version it is of.
struct TableCache {
  uint64_t serverID = 0;
  uint64_t version = 0;
  std::shared_ptr<const Table> table;
};
thread_local TableCache tlsTable;

using ScriptKey = std::pair<std::string, std::string>;  // name, text

// At most this many scripts compile at once. Each compile spends most of
// its time in its trial run on the pool (up to 2 s for a top level that
// does not end), so the threads mostly wait.
constexpr size_t kCompileThreads = 16;

// Compiles every key, on this thread and up to kCompileThreads - 1 more.
std::vector<std::optional<CompileOutcome>> compileAll(std::span<const ScriptKey> keys) {
  std::vector<std::optional<CompileOutcome>> out(keys.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < keys.size();) out[i] = engine::Compile(keys[i].first, keys[i].second);
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(keys.size(), kCompileThreads); ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: the threads running take the rest
      }
    }
    work();
  }
  return out;
}

}  // namespace

const std::shared_ptr<const Table>& Server::Impl::currentTable() {
  uint64_t v = tableVersion.load(std::memory_order_acquire);
  TableCache& c = tlsTable;
  if (c.serverID != serverID || c.version != v || !c.table) {
    // Loaded after the version: at least as new as `v`.
    c.table = table.load();
    c.serverID = serverID;
    c.version = v;
  }
  return c.table;
}

void Server::Impl::publish(std::shared_ptr<const Table> t) {
  table.store(std::move(t));
  tableVersion.fetch_add(1, std::memory_order_release);
}

Result<void> Server::Impl::addRecorded(int64_t id) {
  auto state = compileCache.lock();
  std::shared_ptr<const Table> now = table.load();
  for (const auto& entry : now->routes) {
    if (entry.value->route.ID == id) return {};
  }
  // Read under compileCache: a change after this read rebuilds after this
  // publication, so the table never keeps a route the store dropped.
  auto stored = st.GetRoute(id);
  if (!stored) {
    if (stored.error().is(store::kNoRows)) return {};
    return std::unexpected(std::move(stored).error());
  }
  const store::Route& r = *stored;
  if (!r.Enabled || !store::IsStatic(r)) return {};
  auto next = std::make_shared<Table>();
  next->routes.reserve(now->routes.size() + 1);
  // Store order is by position, then id.
  auto at = std::upper_bound(now->routes.begin(), now->routes.end(), r, [](const store::Route& a, const auto& b) {
    const store::Route& o = b.value->route;
    return a.Position < o.Position || (a.Position == o.Position && a.ID < o.ID);
  });
  next->routes.insert(next->routes.end(), now->routes.begin(), at);
  next->routes.push_back(router::Entry<std::shared_ptr<const CompiledRoute>>{
      router::Parse(r.Host, r.Method, r.Path), std::make_shared<const CompiledRoute>(compileRoute(r, st))});
  next->routes.insert(next->routes.end(), at, now->routes.end());
  next->disabled = now->disabled;
  publish(std::shared_ptr<const Table>(std::move(next)));
  return {};
}

Result<void> Server::Reload() { return impl_->reload(); }

Result<void> Server::Impl::reload() {
  auto state = compileCache.lock();
  auto routes = st.ListRoutes();
  if (!routes) return std::unexpected(std::move(routes).error());

  // The scripts of this listing: those of the last rebuild whose name and
  // text did not change are taken from the cache, the others are compiled
  // together.
  std::map<ScriptKey, CompileOutcome> scripts;
  std::vector<ScriptKey> changed;
  for (const store::Route& r : *routes) {
    if (!r.Enabled || store::IsStatic(r)) continue;
    ScriptKey key{scriptName(r.ID), r.Script};
    if (auto old = state->scripts.find(key); old != state->scripts.end()) {
      scripts.emplace(std::move(key), std::move(old->second));
      state->scripts.erase(old);
    } else {
      changed.push_back(std::move(key));
    }
  }
  auto outcomes = compileAll(changed);
  for (size_t i = 0; i < changed.size(); ++i) scripts.emplace(std::move(changed[i]), std::move(*outcomes[i]));

  auto next = std::make_shared<Table>();
  next->routes.reserve(routes->size());
  for (const store::Route& r : *routes) {
    if (!r.Enabled) {
      next->disabled.push_back(router::Entry<std::string>{router::Parse(r.Host, r.Method, r.Path), routeLabel(r)});
      continue;
    }
    const CompileOutcome* script = nullptr;
    if (!store::IsStatic(r)) {
      auto found = scripts.find(ScriptKey{scriptName(r.ID), r.Script});
      assert(found != scripts.end());  // every enabled script route got one above
      script = &found->second;
    }
    next->routes.push_back(router::Entry<std::shared_ptr<const CompiledRoute>>{
        router::Parse(r.Host, r.Method, r.Path), std::make_shared<const CompiledRoute>(compileRoute(r, st, script))});
  }
  state->scripts = std::move(scripts);
  publish(std::shared_ptr<const Table>(std::move(next)));
  return {};
}

}  // namespace tavolin::server
