// The App's operations: thin layers over the store, the server and the
// engine, plus the validation of SaveRoute and the import/export steps.

#include <cerrno>
#include <future>
#include <mutex>

#include "app/app.h"
#include "common/file.h"
#include "common/text.h"
#include "app/startup.h"

namespace tavolin::app {

namespace json = boost::json;


namespace {

// Carries out what the page asks for by passing it to the attached store and server, either of
// which may be absent. An operation takes mu_ shared, checks the pointers it needs and makes its
// calls under that lock, while Attach, Detach and the setters take mu_ exclusively. A route change
// goes to the store first and then to the server's Reload, so that the rebuilt table includes it.
// Work that may wait long, such as a file dialog, runs with mu_ released, and the pointers are
// checked again where they are used afterwards.
constexpr std::string_view kNotStarted = "not started yet";


// The JSON text a key/value operation stores: one JSON value, without the
// white space around it.
Result<std::string_view> kvValue(std::string_view key, std::string_view jsonText) {
  // The result is a view into jsonText, so it must be used while the caller's text is alive.
  if (key.empty()) return fail("key is empty");
  static constexpr std::string_view kBlank = " \t\r\n";
  size_t first = jsonText.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return fail("value is not JSON: the text is empty");
  // Scripts nest values as deep as the interpreter's JSON allows, and their
  // state must stay editable.
  constexpr size_t kDepth = 100000;
  // The untrimmed text is parsed, so the line and column in the message count from the start of
  // what was typed, leading blanks included.
  if (std::optional<Problem> p = jsonProblem(jsonText, kDepth)) {
    return fail("value is not JSON: " + p->Message + " at line " + std::to_string(p->Line) + " column " +
                std::to_string(p->Column));
  }
  // For "  42\n" first is 2 and the last non-blank is 3, so the length is 3 - 2 + 1 = 2 and "42"
  // is stored. The blank check above guarantees that both positions exist.
  return jsonText.substr(first, jsonText.find_last_not_of(kBlank) - first + 1);
}

}  // namespace

json::object ToJSON(const Problem& p) {
  json::object o;
  o["message"] = p.Message;
  o["line"] = p.Line;
  o["column"] = p.Column;
  return o;
}

// "error" is present in both cases, null when the check found no problem. A problem here does not
// mean that the save failed: the route is stored either way.
json::object ToJSON(const SaveResult& r) {
  json::object o;
  o["route"] = store::ToJSON(r.route);
  if (r.error) {
    o["error"] = ToJSON(*r.error);
  } else {
    o["error"] = nullptr;
  }
  return o;
}

json::object ToJSON(const Info& i) {
  json::object o;
  o["settings"] = server::ToJSON(i.settings);
  o["status"] = server::ToJSON(i.status);
  o["upnp"] = i.UPnP;
  o["dbPath"] = i.DBPath;
  o["routesFile"] = i.RoutesFile;
  return o;
}

// The answer while no status function is set. It has the members of a real status, so the page can
// read them without testing for their absence.
json::object OffUPnPStatus() {
  json::object o;
  o["state"] = "off";
  o["gateway"] = "";
  o["externalIp"] = "";
  o["error"] = "";
  o["warning"] = "";
  o["forwards"] = nullptr;
  return o;
}

// The store and server pointers stay null, which is what the operations test for "not started
// yet".
App::App(std::string dbPath) { a_.dbPath = std::move(dbPath); }

App::App(store::Store& st, server::Server& srv, std::string dbPath) {
  a_.st = &st;
  a_.srv = &srv;
  a_.dbPath = std::move(dbPath);
}

// The exclusive lock sets both pointers in one step, so no operation sees the store without its
// server.
void App::Attach(store::Store& st, server::Server& srv, std::string dbPath) {
  std::unique_lock lock(mu_);
  a_.st = &st;
  a_.srv = &srv;
  a_.dbPath = std::move(dbPath);
}

void App::Detach() {
  {
    // Waits for the operations that hold mu_ shared, then makes later ones find null. The block
    // must end before applyMu_ is taken: ApplySettings holds applyMu_ while it asks for mu_, so
    // waiting for applyMu_ with mu_ held would deadlock. dbPath is kept, and GetInfo goes on
    // naming it.
    std::unique_lock lock(mu_);
    a_.st = nullptr;
    a_.srv = nullptr;
  }
  // An ApplySettings under way finishes its forwards first (the manager's
  // Apply, at most 8 s), so that shutdown's Stop of the manager comes after
  // it; later ones find nothing attached.
  std::lock_guard applying(applyMu_);
}

// infoLocked calls fn with mu_ held shared, so fn must not call Attach, Detach or a setter. An
// empty function brings back OffUPnPStatus.
void App::SetUPnPStatus(std::function<json::value()> fn) {
  std::unique_lock lock(mu_);
  a_.upnp = std::move(fn);
}

void App::SetRoutesFile(std::string path) {
  std::unique_lock lock(mu_);
  a_.routesFile = std::move(path);
}

void App::SetApplyListeners(ApplyHook fn) {
  std::unique_lock lock(mu_);
  a_.apply = std::move(fn);
}

// The caller must hold mu_, shared or exclusive; taking it here again would lock it twice on one
// thread.
Info App::infoLocked() const {
  Info info;
  // Without a server the answer is default settings with the default HTTP address filled in, and a
  // default status, rather than an error.
  if (a_.srv == nullptr) {
    info.settings = server::Settings{};
    info.settings.HTTPAddr = server::kDefaultHTTPAddr;
  } else {
    info.settings = a_.srv->LoadSettings();
    info.status = a_.srv->Status();
  }
  info.UPnP = a_.upnp ? a_.upnp() : json::value(OffUPnPStatus());
  info.DBPath = a_.dbPath;
  info.RoutesFile = a_.routesFile;
  return info;
}

Info App::GetInfo() const {
  std::shared_lock lock(mu_);
  return infoLocked();
}

// Saves the settings, starts the listeners from them, then runs what the hook left over. applyMu_
// is held throughout, so two calls cannot mix one's listeners with the other's forwards.
Result<Info> App::ApplySettings(server::Settings s) const {
  std::lock_guard applying(applyMu_);
  std::function<void()> after;
  {
    std::shared_lock lock(mu_);
    if (a_.srv == nullptr) return fail(std::string(kNotStarted));
    // White space around a pasted address or URL is dropped before saving, so " :8080 " is stored
    // as ":8080".
    s.HTTPAddr = std::string(trimSpace(s.HTTPAddr));
    s.HTTPSAddr = std::string(trimSpace(s.HTTPSAddr));
    s.UpstreamURL = std::string(trimSpace(s.UpstreamURL));
    // Saving comes first because the listeners are set up from the stored settings. If it fails,
    // the listeners are left as they were.
    TAVOLIN_TRY(a_.srv->SaveSettings(s));
    if (a_.apply) {
      after = a_.apply(*a_.srv);
    } else {
      (void)applyListeners(*a_.srv);
    }
  }
  // Runs with mu_ released, since it may wait for the router and would otherwise hold up Attach,
  // Detach and the setters.
  if (after) after();
  // The lock is taken anew so that the returned status is read after the listeners and the
  // forwards have changed.
  std::shared_lock lock(mu_);
  return infoLocked();
}

Result<std::vector<store::Route>> App::ListRoutes() const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->ListRoutes();
}

std::string App::DefaultScript() const { return std::string(kDefaultScript); }

// The new route goes straight to the store, without checkRoute, because its fields are the fixed
// ones below. The returned route is the store's version, not the one built here.
Result<store::Route> App::NewRoute() const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr || a_.srv == nullptr) return fail(std::string(kNotStarted));
  store::Route r;
  r.Name = "New route";
  r.Path = "/new";
  r.Script = std::string(kDefaultScript);
  r.Enabled = true;
  TAVOLIN_ASSIGN_OR_RETURN(store::Route stored, a_.st->SaveRoute(std::move(r)));
  TAVOLIN_TRY(a_.srv->Reload());
  return stored;
}

Result<SaveResult> App::SaveRoute(store::Route route) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr || a_.srv == nullptr) return fail(std::string(kNotStarted));
  // checkRoute has two kinds of bad outcome: an error ends the call with nothing stored, while a
  // problem is kept and returned beside the stored route. It must run before the next line, which
  // moves the route away.
  TAVOLIN_ASSIGN_OR_RETURN(std::optional<Problem> problem, checkRoute(route));
  TAVOLIN_ASSIGN_OR_RETURN(store::Route stored, a_.st->SaveRoute(std::move(route)));
  // If Reload fails the caller gets its error, although the route is already in the store.
  TAVOLIN_TRY(a_.srv->Reload());
  return SaveResult{std::move(stored), std::move(problem)};
}

// Neither this nor CheckResponse reads a_, so they take no lock and work before Attach.
std::optional<Problem> App::CheckScript(std::string_view script) const { return check(script); }

std::optional<Problem> App::CheckResponse(std::string_view type, std::string_view text) const {
  return checkResponse(type, text);
}

Result<void> App::DeleteRoute(int64_t id) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr || a_.srv == nullptr) return fail(std::string(kNotStarted));
  TAVOLIN_TRY(a_.st->DeleteRoute(id));
  return a_.srv->Reload();
}

Result<std::map<std::string, std::string>> App::GetKV(int64_t id) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->KVAll(store::RouteScope(id));
}

Result<void> App::ClearKV(int64_t id) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->KVClear(store::RouteScope(id));
}

Result<std::map<std::string, std::string>> App::GetSharedKV() const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->KVAll(store::kSharedScope);
}

Result<void> App::ClearSharedKV() const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->KVClear(store::kSharedScope);
}

Result<void> App::SetKV(int64_t id, std::string_view key, std::string_view jsonText) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  // Key and value are checked before the store is asked, so a bad value is reported even when the
  // route does not exist.
  TAVOLIN_ASSIGN_OR_RETURN(std::string_view value, kvValue(key, jsonText));
  // A scope of a route that is gone would never be deleted with it.
  if (auto r = a_.st->GetRoute(id); !r) {
    // A missing row is turned into the route error that callers can recognise; other store errors
    // pass through unchanged.
    if (r.error().is(store::kNoRows)) return fail(Error::make("route not found", store::kRouteNotFound));
    return fail(std::move(r.error()));
  }
  return a_.st->KVSet(store::RouteScope(id), key, value);
}

Result<void> App::DeleteKV(int64_t id, std::string_view key) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  // The key is not run through kvValue, which would refuse the empty key that a script may have
  // set.
  return a_.st->KVDelete(store::RouteScope(id), key);
}

Result<void> App::SetSharedKV(std::string_view key, std::string_view jsonText) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  // No route lookup is needed here, because the shared scope belongs to no route.
  TAVOLIN_ASSIGN_OR_RETURN(std::string_view value, kvValue(key, jsonText));
  return a_.st->KVSet(store::kSharedScope, key, value);
}

Result<void> App::DeleteSharedKV(std::string_view key) const {
  std::shared_lock lock(mu_);
  if (a_.st == nullptr) return fail(std::string(kNotStarted));
  return a_.st->KVDelete(store::kSharedScope, key);
}

std::vector<server::Entry> App::GetLog() const {
  std::shared_lock lock(mu_);
  // The return type has no room for an error, so a missing server reads as an empty log.
  if (a_.srv == nullptr) return {};
  return a_.srv->Log();
}

void App::ClearLog() const {
  std::shared_lock lock(mu_);
  if (a_.srv != nullptr) a_.srv->ClearLog();
}

namespace {

// Waits for the outcome that `start` hands its callback.
Result<server::Entry> waitFor(const std::function<void(server::Server::EntryDone)>& start) {
  // The callback holds a reference to this local promise, which get() keeps in scope until an
  // outcome arrives. start must lead to one call of the callback: with none this thread waits
  // forever, and a second would throw from set_value.
  std::promise<Result<server::Entry>> outcome;
  auto got = outcome.get_future();
  start([&outcome](Result<server::Entry> r) { outcome.set_value(std::move(r)); });
  return got.get();
}

}  // namespace

Result<server::Entry> App::Replay(int64_t id) const {
  // ReplayAsync gives up mu_ when it returns, so the wait for the outcome happens without the
  // lock.
  return waitFor([&](server::Server::EntryDone done) { ReplayAsync(id, std::move(done)); });
}

void App::ReplayAsync(int64_t id, server::Server::EntryDone done) const {
  std::shared_lock lock(mu_);
  // done runs here on the caller's thread with mu_ still held shared.
  if (a_.srv == nullptr) return done(fail(std::string(kNotStarted)));
  a_.srv->ReplayAsync(id, std::move(done));
}

Result<SaveResult> App::RecordEntry(int64_t id) const {
  store::Route route;
  {
    // This block must close before SaveRoute is called: locking a shared_mutex twice on one thread
    // is undefined, and can hang when Detach is waiting in between.
    std::shared_lock lock(mu_);
    if (a_.srv == nullptr) return fail(std::string(kNotStarted));
    auto made = a_.srv->RouteFromLog(id);
    if (!made) return fail(std::move(made).error().wrap("record"));
    route = std::move(*made);
  }
  // SaveRoute takes the lock itself.
  return SaveRoute(std::move(route));
}

Result<server::Entry> App::SendRequest(const server::ComposeRequest& c) const {
  return waitFor([&](server::Server::EntryDone done) { SendRequestAsync(c, std::move(done)); });
}

void App::SendRequestAsync(const server::ComposeRequest& c, server::Server::EntryDone done) const {
  std::shared_lock lock(mu_);
  if (a_.srv == nullptr) return done(fail(std::string(kNotStarted)));
  a_.srv->ComposeAsync(c, std::move(done));
}

Result<server::Entry> App::OpenWebSocket(const server::ComposeRequest& c) const {
  std::shared_lock lock(mu_);
  if (a_.srv == nullptr) return fail(std::string(kNotStarted));
  return a_.srv->OpenWebSocket(c);
}

Result<void> App::SendWebSocket(int64_t id, std::string text) const {
  std::shared_lock lock(mu_);
  if (a_.srv == nullptr) return fail(std::string(kNotStarted));
  return a_.srv->SendWebSocket(id, std::move(text));
}

Result<void> App::CloseWebSocket(int64_t id) const {
  std::shared_lock lock(mu_);
  if (a_.srv == nullptr) return fail(std::string(kNotStarted));
  return a_.srv->CloseWebSocket(id);
}

Result<std::string> App::ExportRoutes(Dialogs& dialogs) const {
  std::vector<store::Route> routes;
  {
    // The routes are read before the dialog opens, so the file holds them as they were then, and a
    // change made while the dialog is open is not in it.
    std::shared_lock lock(mu_);
    if (a_.st == nullptr) return fail(std::string(kNotStarted));
    TAVOLIN_ASSIGN_OR_RETURN(routes, a_.st->ListRoutes());
  }
  TAVOLIN_ASSIGN_OR_RETURN(std::string path, dialogs.SaveFile(kExportRoutesDialog));
  // An empty path means that the dialog was cancelled, which is a success with "" and not an
  // error.
  if (path.empty()) return std::string();
  TAVOLIN_TRY(writeFile(path, encodeExport(routes)));
  return path;
}

json::object ToJSON(const CAState& s) {
  json::object o;
  o["trusted"] = s.Trusted;
  o["canInstall"] = s.CanInstall;
  o["error"] = s.Error;
  return o;
}

namespace {

// The CA's state from the server's accessor's outcome.
CAState caState(const Result<std::shared_ptr<certs::Authority>>& ca) {
  // CanInstall keeps its default of true in both branches; Error and Trusted are what the outcome
  // decides.
  CAState state;
  if (!ca) {
    state.Error = ca.error().message();
    return state;
  }
  state.Trusted = (*ca)->Trusted();
  return state;
}

}  // namespace

// The CA outlives the lock: the authority is shared, and only the first use
// of the accessor (which may create it) needs the server.
Result<std::shared_ptr<certs::Authority>> App::authority() const {
  std::shared_lock lock(mu_);
  if (a_.srv == nullptr) return fail(std::string(kNotStarted));
  return a_.srv->CA();
}

Result<std::string> App::ExportCA(Dialogs& dialogs) const {
  // The CA is fetched before the dialog, so the user is not asked for a path when there is nothing
  // to write.
  TAVOLIN_ASSIGN_OR_RETURN(std::shared_ptr<certs::Authority> ca, authority());
  TAVOLIN_ASSIGN_OR_RETURN(std::string path, dialogs.SaveFile(kExportCADialog));
  if (path.empty()) return std::string();
  // The file holds the certificate, which other users may need to read, hence the mode.
  TAVOLIN_TRY(writeFile(path, ca->CertPEM(), 0644));
  return path;
}

// A server that is not attached also ends up in Error, as "not started yet".
CAState App::GetCAState() const { return caState(authority()); }

Result<CAState> App::InstallCA() const {
  TAVOLIN_ASSIGN_OR_RETURN(std::shared_ptr<certs::Authority> ca, authority());
  // The outcome is kept aside while the state is read, so that Trusted shows the situation after
  // the attempt; the outcome is then checked before the state is returned.
  Result<void> installed = ca->Install();
  CAState state = caState(ca);
  TAVOLIN_TRY(std::move(installed));
  return state;
}

Result<ImportResult> App::ImportRoutes(Dialogs& dialogs) const {
  {
    std::shared_lock lock(mu_);
    // Checked before the dialog so that no file is asked for in vain. The same test is repeated
    // below because Detach may run while the dialog is open.
    if (a_.st == nullptr || a_.srv == nullptr) return fail(std::string(kNotStarted));
  }
  TAVOLIN_ASSIGN_OR_RETURN(std::string path, dialogs.OpenFile(kImportRoutesDialog));
  if (path.empty()) return ImportResult{};
  TAVOLIN_ASSIGN_OR_RETURN(std::string text, readFile(path));
  TAVOLIN_ASSIGN_OR_RETURN(ImportDoc doc, readImport(text));
  // Counted now because InsertRoutes is handed the vector by move. Entries that the reader skipped
  // are reported separately.
  const auto count = static_cast<int64_t>(doc.Routes.size());
  std::shared_lock lock(mu_);
  if (a_.st == nullptr || a_.srv == nullptr) return fail(std::string(kNotStarted));
  // One transaction for all: a failing route ends the import with its
  // error, the routes before it stored (live from the next rebuild).
  TAVOLIN_TRY(a_.st->InsertRoutes(std::move(doc.Routes)));
  TAVOLIN_TRY(a_.srv->Reload());
  return ImportResult{doc.Format, count, std::move(doc.Skipped)};
}

}  // namespace tavolin::app
