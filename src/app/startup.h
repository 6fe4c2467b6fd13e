#pragma once

// Start-up and shutdown of the program's core: the database, the mock
// server, the seeded first route, the route table and the listeners.
//
// Threads: startup and shutdown are called once each, from the thread that
// runs the program (or the window shell's start-up thread); applyListeners
// from any thread (the Server serialises it).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "server/server.h"
#include "store/route.h"
#include "store/store.h"

namespace tavolin::app {

/// What start-up builds. Members are destroyed server first, then store.
struct Core {
  std::string dbPath;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;

  ~Core() { srv.reset(); }
};

struct StartupHooks {
  /// Hooked to the server's OnEntry before any request is served.
  server::Server::EntryHook onEntry;
  /// Non-fatal start-up errors ("load routes: ...").
  std::function<void(const std::string&)> logError;
};

/// The database path: "TAVOLIN_DB" when set and not empty, else
/// defaultDBPath().
std::string dbPathFromEnv();

/// The route "Hello" seeded into a fresh database.
store::Route helloRoute();

/// Saves helloRoute() and sets "seeded" = "1" when the store has no route
/// and was never seeded. Errors of both writes are ignored.
void seedFirstRun(const store::Store& st);

/// Finds the database, creates its directory (0700), opens the store,
/// creates the server with `hooks.onEntry`, seeds a first run and builds
/// the route table ("load routes: ..." goes to hooks.logError). Fatal
/// errors: "create data dir: ...", "open database: ...". The listeners are
/// not started: call applyListeners next.
Result<std::unique_ptr<Core>> startup(const StartupHooks& hooks);

/// LoadSettings, then Apply; returns the listener status.
server::Status applyListeners(server::Server& srv);

/// Stops the listeners (graceful for up to 2 s), then closes the database
/// (a close error is ignored).
void shutdown(Core& core);

}  // namespace tavolin::app
