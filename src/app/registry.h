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

/// Where an operation's outcome goes; called once.
using Reply = std::function<void(Result<boost::json::value>)>;
/// An operation that may answer later, from another thread (one that waits
/// on the network). `args` and `ctx` are valid only until it returns.
using AsyncHandler = std::function<void(const boost::json::array& args, CallContext& ctx, Reply done)>;

/// Operation name -> handler.
///
/// Threads: Add before any Call; after that Call from any thread at once
/// (the map is read-only then; handlers bring their own safety).
class Registry {
 public:
  void Add(std::string name, Handler h);
  void AddAsync(std::string name, AsyncHandler h);
  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

  /// Runs the operation and waits for its outcome. Errors: "unknown
  /// operation %q", the argument checks ("SaveRoute: want 1 argument, got
  /// 2", "DeleteRoute: argument 1: expected an integer"), or the
  /// operation's own error.
  Result<boost::json::value> Call(std::string_view name, const boost::json::array& args, CallContext& ctx) const;

  /// Starts the operation: `done` gets what Call would return, once, on
  /// this thread or (an operation added with AddAsync) on another, so that
  /// the caller's thread is not held while the operation waits.
  void CallAsync(std::string_view name, const boost::json::array& args, CallContext& ctx, Reply done) const;

 private:
  std::map<std::string, AsyncHandler, std::less<>> ops_;
};

/// Registers every operation of `app` under its name (GetInfo, ...,
/// ImportRoutes). `app` must outlive the registry's use.
void RegisterOperations(Registry& reg, App& app);

}  // namespace tavolin::app
