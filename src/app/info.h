#pragma once

// The records that cross to the page besides routes and log entries: a
// script's or a body's problem, the outcome of a save, and Info (settings,
// listener and forwarding status, database path), with their JSON forms.

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "server/server.h"
#include "store/route.h"

namespace tavolin::app {

/// What is wrong with a script or a response body, for the editor's marker.
/// Line and Column are 1-based; 0 when there is no position.
struct Problem {
  std::string Message;
  int64_t Line = 0;
  int64_t Column = 0;

  bool operator==(const Problem&) const = default;
};
/// {"message","line","column"}.
boost::json::object ToJSON(const Problem& p);

/// The outcome of SaveRoute: the stored route and advice for the editor.
struct SaveResult {
  store::Route route;
  std::optional<Problem> error;  // JSON null when there is none
};
/// {"route","error"}.
boost::json::object ToJSON(const SaveResult& r);

/// Settings, listener status, forwarding status and database path.
struct Info {
  server::Settings settings;
  server::Status status;
  boost::json::value UPnP;  // the forwarding status as JSON
  std::string DBPath;
  /// The routes file (--routes) whose routes replace the stored ones at
  /// each of its changes; "" when there is none.
  std::string RoutesFile;
};
/// {"settings","status","upnp","dbPath","routesFile"}.
boost::json::object ToJSON(const Info& i);

/// The forwarding status before anything was applied: state "off", every
/// other field empty, no forwards list (JSON null).
boost::json::object OffUPnPStatus();

}  // namespace tavolin::app
