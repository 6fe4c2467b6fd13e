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

/// Reads `path` as an export document (decodeExport). A file that is not
/// JSON names the place the parser stopped, as "FILE:LINE:COLUMN: invalid
/// JSON: syntax error"; others read "open FILE: no such file or directory",
/// "FILE: empty file" or "FILE: not a Tavolin export: routes[1]:
/// route.status: expected an integer".
Result<std::vector<store::Route>> ReadRoutesFile(const std::string& path);

/// Makes `routes` the stored routes, in their order, and rebuilds the route
/// table: each is saved as a new route as ImportRoutes saves it (id, position
/// and update time replaced), and every route stored before is deleted with
/// its key/value state, in one transaction (store::Store::ReplaceRoutes).
/// The table is swapped whole, so connections stay and each request sees
/// either the old routes or the new ones. When the store fails, the old
/// routes stay, in the store and in the table. Returns the number of routes.
Result<size_t> ReplaceRoutes(const store::Store& st, server::Server& srv, std::vector<store::Route> routes);

}  // namespace tavolin::app
