// The registry of operations and the JSON form of every App operation's
// arguments and result.

#include <future>

#include "app/app.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

// Turns a named call with a JSON argument array into an App operation, and its result back into
// JSON. Handlers sit in ops_ in one form that answers through a Reply: Add wraps a handler that
// returns its result, while AddAsync stores one that calls the Reply itself. Call is CallAsync
// plus a wait. RegisterOperations fills the table with handlers that check the arguments through
// Args, call the App and encode the answer. Registration must be finished before other threads
// make calls, since ops_ is used here without a lock.
void Registry::Add(std::string name, Handler h) {
  ops_[std::move(name)] = [h = std::move(h)](const json::array& args, CallContext& ctx, Reply done) {
    done(h(args, ctx));
  };
}

// Registering a name again replaces its earlier handler, as with Add.
void Registry::AddAsync(std::string name, AsyncHandler h) { ops_[std::move(name)] = std::move(h); }

bool Registry::Has(std::string_view name) const { return ops_.find(name) != ops_.end(); }

std::vector<std::string> Registry::Names() const {
  std::vector<std::string> names;
  for (const auto& [name, h] : ops_) names.push_back(name);
  return names;
}

// Blocks until the handler has answered, possibly from another thread. The promise lives in this
// frame, so a handler must call its Reply once: without that call this one does not return.
Result<json::value> Registry::Call(std::string_view name, const json::array& args, CallContext& ctx) const {
  std::promise<Result<json::value>> outcome;
  auto got = outcome.get_future();
  CallAsync(name, args, ctx, [&outcome](Result<json::value> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

void Registry::CallAsync(std::string_view name, const json::array& args, CallContext& ctx, Reply done) const {
  auto it = ops_.find(name);
  // An unknown name is reported through done, like any other outcome, so callers have one place to
  // look for errors.
  if (it == ops_.end()) return done(fail("unknown operation " + quote(name)));
  NoDialogs none;
  if (ctx.dialogs == nullptr) ctx.dialogs = &none;
  it->second(args, ctx, std::move(done));
  if (ctx.dialogs == &none) ctx.dialogs = nullptr;
}

namespace {

// Argument readers: each names the operation and the argument on failure.
struct Args {
  // Both members refer to data owned elsewhere, so an Args is for use during the handler's run and
  // not for keeping.
  std::string_view op;
  const json::array& a;

  // Must succeed before an argument is read: the readers index the array without a bounds check of
  // their own. With two arguments for SetKV it answers "SetKV: want 3 arguments, got 2".
  Result<void> count(size_t want) const {
    if (a.size() == want) return {};
    return fail(std::string(op) + ": want " + std::to_string(want) + (want == 1 ? " argument" : " arguments") +
                ", got " + std::to_string(a.size()));
  }

  // Positions are counted from 1 for the reader of the message: index 0 of SaveRoute gives
  // "SaveRoute: argument 1".
  std::string where(size_t i) const { return std::string(op) + ": argument " + std::to_string(i + 1); }

  Result<int64_t> integer(size_t i) const { return readInteger(a[i], where(i)); }

  Result<std::string> text(size_t i) const { return readString(a[i], where(i)); }

  template <class T>
  Result<T> record(size_t i, Result<T> (*from)(const json::value&)) const {
    // The conversion's own error is kept and gets the operation and argument as context.
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(T value, from(a[i]), where(i));
    return value;
  }
};

// Operations without a result answer JSON null on success.
json::value nothing() { return nullptr; }

// Null means that the check found nothing; a problem is a normal result of the call, not an error.
json::value problemOrNull(const std::optional<Problem>& p) {
  if (!p) return nullptr;
  return ToJSON(*p);
}

json::array routesJSON(const std::vector<store::Route>& routes) {
  json::array out;
  out.reserve(routes.size());
  for (const auto& r : routes) out.push_back(store::ToJSON(r));
  return out;
}

json::object mapJSON(const std::map<std::string, std::string>& m) {
  json::object o;
  // Values are passed on as strings holding JSON text and are not parsed, so a stored 42 reaches
  // the page as "42".
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

// Joins the two outcomes of a call that returns no value: its error, or null.
Result<json::value> status(Result<void> s) {
  TAVOLIN_TRY(s);
  return nothing();
}

}  // namespace

void RegisterOperations(Registry& reg, App& app) {
  // The handlers keep this pointer, so the App must outlive the registry's use of them.
  App* a = &app;
  // Each handler: check the argument count and types, call, encode.
  auto add = [&reg](std::string name, auto fn) {
    // The name is captured by value because the handler outlives this function, and the op view in
    // Args points at that captured copy.
    reg.Add(name, [name, fn](const json::array& args, CallContext& ctx) -> Result<json::value> {
      return fn(Args{name, args}, ctx);
    });
  };

  add("GetInfo", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    return ToJSON(a->GetInfo());
  });
  add("ApplySettings", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    // A settings object that cannot be read ends the call here, before the stored settings or the
    // listeners are touched.
    TAVOLIN_ASSIGN_OR_RETURN(server::Settings s, in.record<server::Settings>(0, &server::SettingsFromJSON));
    TAVOLIN_ASSIGN_OR_RETURN(Info info, a->ApplySettings(std::move(s)));
    return ToJSON(info);
  });
  add("ListRoutes", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    TAVOLIN_ASSIGN_OR_RETURN(auto routes, a->ListRoutes());
    return routesJSON(routes);
  });
  add("DefaultScript", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    return json::string(a->DefaultScript());
  });
  add("NewRoute", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    TAVOLIN_ASSIGN_OR_RETURN(store::Route r, a->NewRoute());
    return store::ToJSON(r);
  });
  add("SaveRoute", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(store::Route r, in.record<store::Route>(0, &store::RouteFromJSON));
    TAVOLIN_ASSIGN_OR_RETURN(SaveResult saved, a->SaveRoute(std::move(r)));
    // A route whose check found a problem still counts as a successful call; the page finds the
    // problem in the result's "error".
    return ToJSON(saved);
  });
  add("CheckScript", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(std::string script, in.text(0));
    return problemOrNull(a->CheckScript(script));
  });
  add("CheckResponse", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(2));
    TAVOLIN_ASSIGN_OR_RETURN(std::string type, in.text(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string text, in.text(1));
    return problemOrNull(a->CheckResponse(type, text));
  });
  add("DeleteRoute", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    return status(a->DeleteRoute(id));
  });
  add("GetKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    TAVOLIN_ASSIGN_OR_RETURN(auto kv, a->GetKV(id));
    return mapJSON(kv);
  });
  add("ClearKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    return status(a->ClearKV(id));
  });
  add("GetSharedKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    TAVOLIN_ASSIGN_OR_RETURN(auto kv, a->GetSharedKV());
    return mapJSON(kv);
  });
  add("ClearSharedKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    return status(a->ClearSharedKV());
  });
  add("SetKV", [a](Args in, CallContext&) -> Result<json::value> {
    // The third argument is a string of JSON text, not a JSON value: [7, "n", "42"] stores the
    // number 42 for route 7, while storing the string hi takes "\"hi\"", quotes included.
    TAVOLIN_TRY(in.count(3));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string key, in.text(1));
    TAVOLIN_ASSIGN_OR_RETURN(std::string value, in.text(2));
    return status(a->SetKV(id, key, value));
  });
  add("DeleteKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(2));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string key, in.text(1));
    return status(a->DeleteKV(id, key));
  });
  add("SetSharedKV", [a](Args in, CallContext&) -> Result<json::value> {
    // There is no route ID in the shared form, so the key is argument 1 and the value argument 2,
    // one place earlier than in SetKV.
    TAVOLIN_TRY(in.count(2));
    TAVOLIN_ASSIGN_OR_RETURN(std::string key, in.text(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string value, in.text(1));
    return status(a->SetSharedKV(key, value));
  });
  add("DeleteSharedKV", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(std::string key, in.text(0));
    return status(a->DeleteSharedKV(key));
  });
  add("GetLog", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    json::array out;
    for (const auto& e : a->GetLog()) out.push_back(server::ToJSON(e));
    return out;
  });
  add("ClearLog", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    a->ClearLog();
    return nothing();
  });
  // Replay and SendRequest may wait on the network (a script's fetch, the
  // upstream): they answer from the server's threads, not the caller's.
  auto entryReply = [](Reply done) {
    // Owns the Reply until the entry arrives, and encodes the entry on whichever thread delivers
    // it. An error passes through without being encoded.
    return [done = std::move(done)](Result<server::Entry> e) {
      if (!e) return done(std::unexpected(std::move(e).error()));
      done(json::value(server::ToJSON(*e)));
    };
  };
  reg.AddAsync("Replay", [a, entryReply](const json::array& args, CallContext&, Reply done) {
    Args in{"Replay", args};
    // The handler returns void, while the TAVOLIN macros return an error from the function they
    // stand in. The lambda, called at once, gives them a Result to return, which is then passed to
    // done.
    auto id = [&]() -> Result<int64_t> {
      TAVOLIN_TRY(in.count(1));
      return in.integer(0);
    }();
    if (!id) return done(std::unexpected(std::move(id).error()));
    // done is moved away here, on the path where the error branch above has not used it, so it is
    // called once.
    a->ReplayAsync(*id, entryReply(std::move(done)));
  });
  add("RecordEntry", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    TAVOLIN_ASSIGN_OR_RETURN(SaveResult saved, a->RecordEntry(id));
    return ToJSON(saved);
  });
  reg.AddAsync("SendRequest", [a, entryReply](const json::array& args, CallContext&, Reply done) {
    Args in{"SendRequest", args};
    // Same pattern as in Replay: count and conversion errors are gathered in a Result, then sent
    // through done.
    auto c = [&]() -> Result<server::ComposeRequest> {
      TAVOLIN_TRY(in.count(1));
      return in.record<server::ComposeRequest>(0, &server::ComposeRequestFromJSON);
    }();
    if (!c) return done(std::unexpected(std::move(c).error()));
    a->SendRequestAsync(*c, entryReply(std::move(done)));
  });
  add("OpenWebSocket", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(auto c, in.record<server::ComposeRequest>(0, &server::ComposeRequestFromJSON));
    // Unlike SendRequest this is a plain handler, so the calling thread is held until the
    // connection is open or has failed. The entry's ID is what the next two operations take as
    // their first argument.
    TAVOLIN_ASSIGN_OR_RETURN(server::Entry e, a->OpenWebSocket(c));
    return json::value(server::ToJSON(e));
  });
  add("SendWebSocket", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(2));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string text, in.text(1));
    return status(a->SendWebSocket(id, std::move(text)));
  });
  add("CloseWebSocket", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(1));
    TAVOLIN_ASSIGN_OR_RETURN(int64_t id, in.integer(0));
    return status(a->CloseWebSocket(id));
  });
  add("ExportRoutes", [a](Args in, CallContext& ctx) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    // CallAsync has made sure that the pointer is set. A cancelled dialog gives an empty path,
    // which goes out as "" and not as an error.
    TAVOLIN_ASSIGN_OR_RETURN(std::string path, a->ExportRoutes(*ctx.dialogs));
    return json::string(path);
  });
  add("ImportRoutes", [a](Args in, CallContext& ctx) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    // A cancelled dialog also succeeds here, with a count of 0.
    TAVOLIN_ASSIGN_OR_RETURN(ImportResult r, a->ImportRoutes(*ctx.dialogs));
    return ToJSON(r);
  });
  add("ExportCA", [a](Args in, CallContext& ctx) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    TAVOLIN_ASSIGN_OR_RETURN(std::string path, a->ExportCA(*ctx.dialogs));
    return json::string(path);
  });
  add("GetCAState", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    // An unavailable CA does not fail this call; it is described in the "error" member of the
    // state.
    return ToJSON(a->GetCAState());
  });
  add("InstallCA", [a](Args in, CallContext&) -> Result<json::value> {
    TAVOLIN_TRY(in.count(0));
    // Here a CA or trust failure is the error of the call itself, and no state is sent.
    TAVOLIN_ASSIGN_OR_RETURN(CAState state, a->InstallCA());
    return ToJSON(state);
  });
}

}  // namespace tavolin::app
