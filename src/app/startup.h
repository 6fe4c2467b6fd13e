#pragma once

// Start-up and shutdown of the program's core: the database, the mock
// server, the seeded first route, the route table, the listeners and the
// router forwards of the listeners.
//
// Threads: startup and shutdown are called once each, from the thread that
// runs the program (or the window shell's start-up thread); applyListeners
// from any thread (the Server serialises it).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "server/server.h"
#include "store/route.h"
#include "store/store.h"
#include "upnp/manager.h"

namespace tavolin::app {

class App;
class DatabaseClaim;

/// What start-up builds. Members are destroyed server first, then store.
struct Core {
  ~Core();

  std::string dbPath;
  /// An ephemeral run's folder for the CA certificate's file (made when the
  /// file is first written); removed, with the file, when the Core goes.
  std::string scratchDir;
  /// A serving run's claim on its database file (db_claim.h); none for an
  /// ephemeral run and for the commands. Released after the store closes.
  std::unique_ptr<DatabaseClaim> claim;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  /// The process's forwarding manager (not owned); null without forwarding.
  upnp::Manager* upnp = nullptr;
};

/// Listener addresses of one run that take the place of the stored
/// settings (--http, --https) in every applyListeners of the run; the
/// settings themselves are not changed.
struct ListenOverride {
  std::optional<std::string> HTTPAddr;
  std::optional<std::string> HTTPSAddr;
  /// --upstream: the upstream URL of this run.
  std::optional<std::string> UpstreamURL;
  /// --cors: CORS requests are answered in this run, whatever the setting.
  bool Cors = false;

  /// `s` with the addresses (and the CORS switch) given here in place of
  /// its own.
  server::Settings apply(server::Settings s) const;
};

struct StartupHooks {
  /// Hooked to the server's OnEntry before any request is served.
  server::Server::EntryHook onEntry;
  /// Non-fatal start-up errors ("load routes: ...").
  std::function<void(const std::string&)> logError;
  /// The forwarding manager, whose change handler start-up installs; it
  /// must outlive the Core.
  upnp::Manager* upnp = nullptr;
  /// Emits the "upnp" event with a status the manager published.
  std::function<void(const upnp::Status&)> onUPnP;
  /// An in-memory database (":memory:", "TAVOLIN_DB" and the data directory
  /// are not looked at), and a CA whose key is kept in the process's memory
  /// alone (certs::MemoryKeyStore): never in the Secret Service or a file.
  bool ephemeral = false;
};

/// The process's forwarding manager: Discover = DiscoverGateways, state
/// "off", every other setting at its default.
std::unique_ptr<upnp::Manager> newManager();

/// The forwards the settings mark: "HTTP" then "HTTPS", each with the
/// listener's bound address from `st` ("" when it is not running).
std::vector<upnp::Forward> forwardsFor(const server::Settings& s, const server::Status& st);

/// The manager's change handler: stores the external port of every active
/// forward whose port was picked by the program (auto flag set) when it
/// differs from the stored one (write errors are ignored), then calls
/// `emit`. Runs on the manager's threads, under no lock of the manager;
/// `srv` must outlive the manager's workers (shutdown stops the manager
/// first, and a report that Stop gave up on finishes on the store that
/// shutdown has closed, whose calls then fail).
std::function<void(const upnp::Status&)> upnpChangeHandler(server::Server& srv,
                                                          std::function<void(const upnp::Status&)> emit);

/// Info's "upnp" from `m` and ApplySettings through applyListeners(srv, m,
/// listen).
void hookForwarding(App& app, upnp::Manager& m, ListenOverride listen = {});

/// The database path: "TAVOLIN_DB" when set and not empty, else
/// defaultDBPath().
std::string dbPathFromEnv();

/// The route "Hello" seeded into a fresh database.
store::Route helloRoute();

/// Saves helloRoute() and sets "seeded" = "1" when the store has no route
/// and was never seeded. Errors of both writes are ignored.
void seedFirstRun(const store::Store& st);

/// The first steps of start-up, which the commands (tavolin config,
/// tavolin ca) share: finds the database, creates its directory (0700),
/// opens the store and creates the server with its CA sources. No route
/// table, no seeding, no claim. Fatal errors: "create data dir: ...",
/// "open database: ...".
Result<std::unique_ptr<Core>> openCore(bool ephemeral);

/// Finds the database, creates its directory (0700), opens the store,
/// claims the database file, creates the server with `hooks.onEntry`,
/// seeds a first run, builds
/// the route table ("load routes: ..." goes to hooks.logError) and installs
/// the forwarding manager's change handler (hooks.upnp, hooks.onUPnP). Fatal
/// errors: "create data dir: ...", "open database: ...". The listeners are
/// not started: call applyListeners next.
Result<std::unique_ptr<Core>> startup(const StartupHooks& hooks);

/// LoadSettings, then Apply; returns the listener status.
server::Status applyListeners(server::Server& srv);
/// The same with the addresses of `listen`, then the forwards of those
/// settings (an empty list too) to `m`.
server::Status applyListeners(server::Server& srv, upnp::Manager& m, const ListenOverride& listen = {});

/// Stops the forwarding manager (its forwards are removed, at most 8 s),
/// then the listeners (graceful for up to 2 s), then closes the database
/// (a close error is ignored).
void shutdown(Core& core);

}  // namespace tavolin::app
