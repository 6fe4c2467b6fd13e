#pragma once

// The App: the object whose operations the page calls, over the store and
// the server that start-up attaches.

#include <boost/json/value.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/dialogs.h"
#include "app/import.h"
#include "app/info.h"
#include "common/error.h"
#include "server/server.h"
#include "store/route.h"
#include "store/store.h"

namespace tavolin::app {

/// What the settings dialog shows of the local CA.
struct CAState {
  bool Trusted = false;    // this computer trusts the CA certificate
  bool CanInstall = true;  // the page may offer to trust it
  std::string Error;       // why the CA is not available; "" when it is

  bool operator==(const CAState&) const = default;
};
/// {"trusted","canInstall","error"}.
boost::json::object ToJSON(const CAState& s);

/// The object whose operations the page calls.
///
/// Threads: every operation may be called from any thread, several at once.
/// The App takes no lock of its own around the work: the Store is safe for
/// concurrent use and the Server swaps its route table whole. A shared
/// mutex guards only the attachment of the store and server: operations
/// hold it shared while they call the store or the server, and never while
/// they wait for anything else (a file dialog, the trust install, a
/// composer or replay request on the network, the router); Attach, Detach
/// and the setters take it exclusively (so Detach waits only for calls on
/// the store and server in progress). Operations that need the store or the
/// server fail with "not started yet" before Attach, and once an operation
/// comes back from such a wait after Detach.
/// ApplySettings also takes a mutex of its own, first, for its whole run,
/// so that the forwards it applies always follow the listeners it started
/// (lock order: the settings' mutex, then the attachment's). Detach takes
/// it after it let go of the attachment, so that an ApplySettings under
/// way has applied its forwards (the manager's Apply) when Detach returns.
class App {
 public:
  /// Not started: GetInfo answers the defaults.
  explicit App(std::string dbPath = "");
  /// Started over an open store and its server; both must outlive the App
  /// or a call of Detach.
  App(store::Store& st, server::Server& srv, std::string dbPath);

  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// Start-up has opened the store and created the server.
  void Attach(store::Store& st, server::Server& srv, std::string dbPath);
  /// Shutdown is about to close the store: waits for the calls on the
  /// store and the server in progress and for an ApplySettings under way,
  /// not for a dialog, the trust install or a request on the network.
  void Detach();

  /// Where the "upnp" member of Info comes from; OffUPnPStatus until set.
  void SetUPnPStatus(std::function<boost::json::value()> fn);
  /// The routes file (--routes) that Info names; "" for none.
  void SetRoutesFile(std::string path);

  /// Applies the stored settings to the listeners with the server (called
  /// under the attachment's lock) and returns what is left to do without
  /// it (the router forwards, which may wait for the router; run after the
  /// lock is released), or an empty function. By default
  /// app::applyListeners (startup.h) and nothing after. Replaced when
  /// forwarding joins in.
  using ApplyHook = std::function<std::function<void()>(server::Server&)>;
  void SetApplyListeners(ApplyHook fn);

  Info GetInfo() const;
  Result<Info> ApplySettings(server::Settings s) const;

  Result<std::vector<store::Route>> ListRoutes() const;
  std::string DefaultScript() const;
  Result<store::Route> NewRoute() const;
  Result<SaveResult> SaveRoute(store::Route route) const;
  std::optional<Problem> CheckScript(std::string_view script) const;
  std::optional<Problem> CheckResponse(std::string_view type, std::string_view text) const;
  Result<void> DeleteRoute(int64_t id) const;
  Result<std::map<std::string, std::string>> GetKV(int64_t id) const;
  Result<void> ClearKV(int64_t id) const;
  Result<std::map<std::string, std::string>> GetSharedKV() const;
  Result<void> ClearSharedKV() const;
  /// Stores the JSON text `jsonText` under `key` in the route's scope
  /// ("route:%d"), as ctx.kv.set would store the value it denotes: the
  /// text as typed, without the white space around it. Errors: "key is
  /// empty", "value is not JSON: <parser message> at line L column C",
  /// "route not found", a store error.
  Result<void> SetKV(int64_t id, std::string_view key, std::string_view jsonText) const;
  /// Removes `key` from the route's scope. A missing key is no error, and
  /// the empty key (which a script may have set) can be removed.
  Result<void> DeleteKV(int64_t id, std::string_view key) const;
  /// SetKV and DeleteKV on the scope "shared" (every script's ctx.shared).
  Result<void> SetSharedKV(std::string_view key, std::string_view jsonText) const;
  Result<void> DeleteSharedKV(std::string_view key) const;
  std::vector<server::Entry> GetLog() const;
  void ClearLog() const;
  Result<server::Entry> Replay(int64_t id) const;
  /// Saves the static route of the logged exchange `id`
  /// (server::Server::RouteFromLog) as SaveRoute does. Errors "record: "
  /// and why: "request is no longer in the log", a body or type that a
  /// static route cannot hold.
  Result<SaveResult> RecordEntry(int64_t id) const;
  Result<server::Entry> SendRequest(const server::ComposeRequest& c) const;

  /// Replay and SendRequest without blocking (Server::ReplayAsync,
  /// ComposeAsync): `done` is called once, on this thread (an error, an
  /// answer made at once; possibly under the attachment's lock, so it must
  /// not call Attach, Detach or the setters) or on a thread of the server's.
  void ReplayAsync(int64_t id, server::Server::EntryDone done) const;
  void SendRequestAsync(const server::ComposeRequest& c, server::Server::EntryDone done) const;

  /// The composer's WebSocket (Server::OpenWebSocket, SendWebSocket,
  /// CloseWebSocket): opens a connection to the route of `c`'s URL, sends
  /// it a text message, closes it. The entry's ID names the connection.
  Result<server::Entry> OpenWebSocket(const server::ComposeRequest& c) const;
  Result<void> SendWebSocket(int64_t id, std::string text) const;
  Result<void> CloseWebSocket(int64_t id) const;

  /// The path written, or "" when the dialog was cancelled.
  Result<std::string> ExportRoutes(Dialogs& dialogs) const;
  /// Reads the chosen file (readImport: a Tavolin export, OpenAPI or HAR)
  /// and stores its routes after the existing ones. The count is 0 when
  /// the dialog was cancelled; the format stays kFormatTavolin then.
  Result<ImportResult> ImportRoutes(Dialogs& dialogs) const;

  // The local CA, from the server's accessor (the first use opens or
  // creates it, which blocks on the key store). Errors: the CA's own.
  /// Writes the CA certificate (one PEM block, rw-r--r--) where the save
  /// dialog says; "" when it was cancelled.
  Result<std::string> ExportCA(Dialogs& dialogs) const;
  /// Never fails: a CA that is not available is reported in Error.
  CAState GetCAState() const;
  /// Asks the system to trust the CA, then reads the state again (trusted
  /// may still be false when the trust is not yet in effect). Errors: the
  /// CA's, the trust operation's ("trusting the CA failed: ...").
  Result<CAState> InstallCA() const;

 private:
  struct Attached {
    store::Store* st = nullptr;
    server::Server* srv = nullptr;
    std::string dbPath;
    std::string routesFile;
    std::function<boost::json::value()> upnp;
    ApplyHook apply;
  };
  // Serialises ApplySettings (listeners, then forwards), and Detach after
  // it. Taken before mu_, never while mu_ is held.
  mutable std::mutex applyMu_;
  // Guards a_. Held shared by an operation while it calls the store or the
  // server, exclusively by Attach, Detach and the two setters. A raw shared
  // mutex rather than a Guarded: operations read a_ under the shared lock
  // while they use what it points to.
  mutable std::shared_mutex mu_;
  Attached a_;

  Info infoLocked() const;
  /// The server's CA accessor, under the attachment's lock.
  Result<std::shared_ptr<certs::Authority>> authority() const;
};

}  // namespace tavolin::app
