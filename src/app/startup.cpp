#include "app/startup.h"

#include <cstdlib>
#include <filesystem>

#include <boost/json/value.hpp>

#include "app/datadir.h"
#include "app/db_claim.h"
#include "app/operations.h"
#include "app/scripts.h"
#include "certs/certs.h"
#include "upnp/discover.h"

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
  if (!routes || !routes->empty()) return;
  // A store that does not read is not a first run.
  auto seeded = st.GetSetting("seeded", "");
  if (!seeded || !seeded->empty()) return;
  // Seeding is a courtesy: a store that cannot take the example route fails
  // again, with its error shown, on the user's first own step.
  (void)st.SaveRoute(helloRoute());
  (void)st.SetSetting("seeded", "1");
}

namespace {

void removeScratchDir(Core& core) {
  if (core.scratchDir.empty()) return;
  // What cannot be removed stays in the temporary directory, which is not
  // the user's data.
  std::error_code ec;
  std::filesystem::remove_all(core.scratchDir, ec);
  core.scratchDir.clear();
}

}  // namespace

Core::~Core() {
  srv.reset();
  st.reset();
  claim.reset();
  removeScratchDir(*this);
}

Result<std::unique_ptr<Core>> openCore(bool ephemeral) {
  auto core = std::make_unique<Core>();
  certs::Config ca;
  if (ephemeral) {
    core->dbPath = ":memory:";
    // The key must leave with the process, however it ends: it stays out of
    // the user's Secret Service and out of every file.
    ca = certs::FromEnvironment("");
    ca.fileStoreDir.clear();
    ca.trySecretService = false;
    ca.store = certs::MemoryKeyStore(ca);
  } else {
    core->dbPath = dbPathFromEnv();
    std::string dir = std::filesystem::path(core->dbPath).parent_path().string();
    if (dir.empty()) dir = ".";
    TAVOLIN_TRY_WRAP(makeDirs(dir), "create data dir");
    // The CA's key lives beside the database (or in the Secret Service),
    // never in it.
    ca = certs::FromEnvironment(dir);
  }
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(core->st, store::Store::Open(core->dbPath), "open database");
  server::Server::Options options;
  options.createCA = [ca] { return certs::Create(ca); };
  options.openCA = [ca](const std::string& certPEM, const std::string& keyPEM) {
    return certs::Open(certPEM, keyPEM, ca);
  };
  core->srv = server::Server::New(*core->st, std::move(options));
  return core;
}

Result<std::unique_ptr<Core>> startup(const StartupHooks& hooks) {
  TAVOLIN_ASSIGN_OR_RETURN(std::unique_ptr<Core> core, openCore(hooks.ephemeral));
  if (!hooks.ephemeral) {
    // Without the claim, `tavolin config` could write settings this run
    // would overwrite; serving goes on either way.
    if (auto claim = DatabaseClaim::Take(core->dbPath); claim) {
      core->claim = std::move(*claim);
    } else if (hooks.logError) {
      hooks.logError(std::move(claim).error().wrap("claim database").message());
    }
  }
  if (hooks.onEntry) core->srv->OnEntry(hooks.onEntry);
  seedFirstRun(*core->st);
  if (auto loaded = core->srv->Reload(); !loaded) {
    if (hooks.logError) hooks.logError(std::move(loaded).error().wrap("load routes").message());
  }
  // Before the first Apply, so that the page hears the first report too.
  if (hooks.upnp != nullptr) {
    hooks.upnp->OnChange = upnpChangeHandler(*core->srv, hooks.onUPnP);
    core->upnp = hooks.upnp;
  }
  return core;
}

std::unique_ptr<upnp::Manager> newManager() {
  auto m = std::make_unique<upnp::Manager>();
  m->Discover = [](const upnp::Context& ctx) { return upnp::DiscoverGateways(ctx); };
  return m;
}

std::vector<upnp::Forward> forwardsFor(const server::Settings& s, const server::Status& st) {
  std::vector<upnp::Forward> list;
  if (s.UPnPHTTP) list.push_back({"HTTP", "http", st.HTTPAddr, s.UPnPHTTPPort, s.UPnPHTTPPortAuto});
  if (s.UPnPHTTPS) list.push_back({"HTTPS", "https", st.HTTPSAddr, s.UPnPHTTPSPort, s.UPnPHTTPSPortAuto});
  return list;
}

std::function<void(const upnp::Status&)> upnpChangeHandler(server::Server& srv,
                                                          std::function<void(const upnp::Status&)> emit) {
  return [&srv, emit = std::move(emit)](const upnp::Status& status) {
    server::Settings s = srv.LoadSettings();
    for (const upnp::ForwardStatus& f : status.Forwards.value_or(std::vector<upnp::ForwardStatus>{})) {
      if (!f.Active) continue;
      // A port the user typed is never overwritten; a failed write is tried
      // again with the next report.
      if (f.Name == "HTTP" && s.UPnPHTTPPortAuto && f.ExternalPort != s.UPnPHTTPPort) {
        (void)srv.SetUPnPPort("HTTP", f.ExternalPort);
      } else if (f.Name == "HTTPS" && s.UPnPHTTPSPortAuto && f.ExternalPort != s.UPnPHTTPSPort) {
        (void)srv.SetUPnPPort("HTTPS", f.ExternalPort);
      }
    }
    if (emit) emit(status);
  };
}

namespace {

struct Started {
  server::Status status;
  std::vector<upnp::Forward> forwards;
};

// The listeners of the stored settings with the addresses of `listen`, and
// the forwards of those settings.
Started startListeners(server::Server& srv, const ListenOverride& listen) {
  server::Settings s = listen.apply(srv.LoadSettings());
  server::Status st = srv.Apply(s);
  return Started{st, forwardsFor(s, st)};
}

}  // namespace

void hookForwarding(App& app, upnp::Manager& m, ListenOverride listen) {
  app.SetUPnPStatus([&m] { return boost::json::value(upnp::ToJSON(m.Status())); });
  // The forwards wait for the old worker to remove its mappings: after the
  // App has let go of the server.
  app.SetApplyListeners([&m, listen = std::move(listen)](server::Server& srv) -> std::function<void()> {
    return [&m, forwards = startListeners(srv, listen).forwards] { m.Apply(forwards); };
  });
}

server::Settings ListenOverride::apply(server::Settings s) const {
  if (HTTPAddr) s.HTTPAddr = *HTTPAddr;
  if (HTTPSAddr) s.HTTPSAddr = *HTTPSAddr;
  if (UpstreamURL) s.UpstreamURL = *UpstreamURL;
  if (Cors) s.Cors = true;
  return s;
}

server::Status applyListeners(server::Server& srv) { return srv.Apply(srv.LoadSettings()); }

server::Status applyListeners(server::Server& srv, upnp::Manager& m, const ListenOverride& listen) {
  Started started = startListeners(srv, listen);
  m.Apply(std::move(started.forwards));
  return started.status;
}

void shutdown(Core& core) {
  // First, while the listeners still run: the router's forwards go away.
  if (core.upnp != nullptr) core.upnp->Stop();
  if (core.srv) core.srv->Stop();
  // The process is ending; a failed close has no one left to tell.
  if (core.st) (void)core.st->Close();
  // The process may end without destroying the Core.
  removeScratchDir(core);
}

}  // namespace tavolin::app
