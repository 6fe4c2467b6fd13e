#include "app/startup.h"

#include <cstdlib>
#include <filesystem>

#include "app/datadir.h"
#include "app/scripts.h"
#include "certs/certs.h"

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
  // Seeding is a courtesy: a store that cannot take the example route fails
  // again, with its error shown, on the user's first own step.
  (void)st.SaveRoute(helloRoute());
  (void)st.SetSetting("seeded", "1");
}

Result<std::unique_ptr<Core>> startup(const StartupHooks& hooks) {
  auto core = std::make_unique<Core>();
  core->dbPath = dbPathFromEnv();
  std::string dir = std::filesystem::path(core->dbPath).parent_path().string();
  if (dir.empty()) dir = ".";
  TAVOLIN_TRY_WRAP(makeDirs(dir), "create data dir");
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(core->st, store::Store::Open(core->dbPath), "open database");
  // The CA's key lives beside the database (or in the Secret Service), never
  // in it.
  certs::Config ca = certs::FromEnvironment(dir);
  server::Server::Options options;
  options.createCA = [ca] { return certs::Create(ca); };
  options.openCA = [ca](const std::string& certPEM, const std::string& keyPEM) {
    return certs::Open(certPEM, keyPEM, ca);
  };
  core->srv = server::Server::New(*core->st, std::move(options));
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
  // The process is ending; a failed close has no one left to tell.
  if (core.st) (void)core.st->Close();
}

}  // namespace tavolin::app
