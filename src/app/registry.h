#pragma once

// The one registry of the page's operations: name -> JSON arguments -> JSON
// result or an error message. Both transports call through it.

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "common/error.h"

namespace tavolin::app {

class App;

/// What a transport hands to an operation besides its arguments.
struct CallContext {
  Dialogs* dialogs = nullptr;  // never null inside a handler
};

/// One operation: JSON arguments (a list) -> JSON result or an error whose
/// message the page's call fails with.
using Handler = std::function<Result<boost::json::value>(const boost::json::array& args, CallContext& ctx)>;

/// Operation name -> handler.
///
/// Threads: Add before any Call; after that Call from any thread at once
/// (the map is read-only then; handlers bring their own safety).
class Registry {
 public:
  void Add(std::string name, Handler h);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  /// Runs the operation. Errors: "unknown operation %q", the argument
  /// checks ("SaveRoute: want 1 argument, got 2", "DeleteRoute: argument 1:
  /// expected an integer"), or the operation's own error.
  Result<boost::json::value> Call(std::string_view name, const boost::json::array& args, CallContext& ctx) const;

 private:
  std::map<std::string, Handler, std::less<>> ops_;
};

/// Registers every operation of `app` under its name (GetInfo, ...,
/// ImportRoutes). `app` must outlive the registry's use.
void RegisterOperations(Registry& reg, App& app);

}  // namespace tavolin::app
