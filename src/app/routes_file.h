#pragma once

// The routes file of a headless run (--routes FILE): an export document
// whose routes replace the stored ones.
//
// ReadRoutesFile is a pure function of the file; ReplaceRoutes may be called
// from any thread, the routes watcher's and the control API's alike: each
// replacement is one transaction of the store, and the table follows the
// store (the server serialises its rebuilds).

#include <string>
#include <vector>

#include "common/error.h"
#include "server/server.h"
#include "store/route.h"
#include "store/store.h"

namespace tavolin::app {

/// A routes file as read: its routes, and what the editor would say of them.
struct RoutesFile {
  std::vector<store::Route> Routes;
  /// One line per problem, in the file's order, each naming the place and
  /// the route: 'routes.json:14:7: route "Orders": script does not compile:
  /// ...' (an unnamed route is "route 3", its place in the file).
  std::vector<std::string> Problems;
  size_t Disabled = 0;      // routes with "enabled": false
  size_t WithProblems = 0;  // routes with at least one problem
};

/// Reads `path` as an export document (decodeExport) whose routes without
/// "enabled" are enabled, and checks every route as the editor does: its
/// type, path, authentication fields, script (compiled, as the server
/// will) or static body (against its type). A route with a problem is
/// read all the same, as an import would store it. A file that is not
/// JSON names the place the parser stopped, as "FILE:LINE:COLUMN: invalid
/// JSON: syntax error"; others read "open FILE: no such file or directory",
/// "FILE: empty file" or "FILE: not a Tavolin export: routes[1]:
/// route.status: expected an integer". Compiles scripts on a few threads
/// at once (each may take up to the trial run's 2 s).
Result<RoutesFile> ReadRoutesFile(const std::string& path);

/// The line every load prints: "routes: 12 from ci/routes.json (2
/// disabled, 1 with problems)", with `count` the routes now served.
std::string RoutesSummary(const RoutesFile& file, size_t count, const std::string& path);

/// Makes `routes` the stored routes, in their order, and rebuilds the route
/// table: each is saved as a new route as ImportRoutes saves it (id, position
/// and update time replaced), and every route stored before is deleted with
/// its key/value state, in one transaction (store::Store::ReplaceRoutes).
/// The table is swapped whole, so connections stay and each request sees
/// either the old routes or the new ones. When the store fails, the old
/// routes stay, in the store and in the table. Returns the number of routes.
Result<size_t> ReplaceRoutes(const store::Store& st, server::Server& srv, std::vector<store::Route> routes);

}  // namespace tavolin::app
