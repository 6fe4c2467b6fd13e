#include "app/startup.h"

#include <cstdlib>
#include <filesystem>

#include "app/datadir.h"
#include "app/scripts.h"

namespace tavolin::app {

std::string dbPathFromEnv() {
  const char* env = std::getenv("TAVOLIN_DB");
  if (env != nullptr && *env != '\0') return env;
  return defaultDBPath();
}

store::Route helloRoute() {
  store::Route r;
  r.Name = "Hello";
  r.Path = "/hello/:name";
  r.Script = std::string(kHelloScript);
  r.Enabled = true;
  return r;
}

void seedFirstRun(const store::Store& st) {
  auto routes = st.ListRoutes();
  if (!routes || !routes->empty() || !st.GetSetting("seeded", "").empty()) return;
  (void)st.SaveRoute(helloRoute());
  (void)st.SetSetting("seeded", "1");
}

Result<std::unique_ptr<Core>> startup(const StartupHooks& hooks) {
  auto core = std::make_unique<Core>();
  core->dbPath = dbPathFromEnv();
  std::string dir = std::filesystem::path(core->dbPath).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto made = makeDirs(dir); !made) return fail(std::move(made).error().wrap("create data dir"));
  auto st = store::Store::Open(core->dbPath);
  if (!st) return fail(std::move(st).error().wrap("open database"));
  core->st = std::move(*st);
  core->srv = server::Server::New(*core->st);
  if (hooks.onEntry) core->srv->OnEntry(hooks.onEntry);
  seedFirstRun(*core->st);
  if (auto loaded = core->srv->Reload(); !loaded) {
    if (hooks.logError) hooks.logError(std::move(loaded).error().wrap("load routes").message());
  }
  return core;
}

server::Status applyListeners(server::Server& srv) { return srv.Apply(srv.LoadSettings()); }

void shutdown(Core& core) {
  if (core.srv) core.srv->Stop();
  if (core.st) (void)core.st->Close();
}

}  // namespace tavolin::app
