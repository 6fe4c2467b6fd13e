#pragma once

// The application shell: the App whose operations the page calls, the one
// registry of those operations (name -> JSON arguments -> JSON result or an
// error message), the event hub that carries "request" and "upnp" to every
// attached page, and the two transports that connect a page to them:
//
//   window   (GTK 3 + WebKitGTK 4.1)   RunWindow
//   headless (loopback HTTP + SSE)     StartHeadlessBridge
//
//   page --call--> transport --worker thread--> Registry::Call -> App::Op
//   Server::OnEntry --> EventHub::PublishEntry --> Subscription
//   forwarding --> EventHub::Publish --> Subscription
//        --every 50 ms, one batch--> transport --> page
//
// No GTK type appears here; only window_gtk.cpp sees GTK.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/scripts.h"
#include "common/error.h"
#include "common/guarded.h"
#include "server/server.h"
#include "store/route.h"
#include "store/store.h"

namespace tavolin::app {

// ---------------------------------------------------------------------------
// Records that cross to the page.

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
};
/// {"settings","status","upnp","dbPath"}.
boost::json::object ToJSON(const Info& i);

/// The forwarding status before anything was applied: state "off", every
/// other field empty, no forwards list (JSON null).
boost::json::object OffUPnPStatus();

// ---------------------------------------------------------------------------
// Pure helpers of the operations. Any thread.

/// Compiles `script` as the server will (under the name "route.js");
/// std::nullopt when it compiles. May take up to the trial run's 2 s limit.
std::optional<Problem> check(std::string_view script);

/// Checks a route's response text by its type: "" a script (check), "json"
/// one JSON value or blank, "xml" a well-formed token stream, "text"
/// anything; any other type: "unknown response type %q".
std::optional<Problem> checkResponse(std::string_view type, std::string_view text);

/// 1-based (line, column) of a byte offset, both counted in bytes; the
/// offset is first limited to the text's length.
///   lineCol("ab\ncd", 4) == {2, 2}
std::pair<int64_t, int64_t> lineCol(std::string_view text, size_t offset);


/// The export document's written form: {"tavolin": 1, "routes": [...]},
/// two-space indent, "<", ">", "&", U+2028 and U+2029 escaped, no final
/// line feed.
std::string encodeExport(const std::vector<store::Route>& routes);

/// Reads an export document: member names match without regard to case,
/// "tavolin" is not looked at, missing members are empty, a member of the
/// wrong JSON type is an error. The error is the decoder's message alone
/// (ImportRoutes puts "not a Tavolin export: " in front).
Result<std::vector<store::Route>> decodeExport(std::string_view text);


// ---------------------------------------------------------------------------
// File dialogs, as the operations see them.

struct SaveDialog {
  std::string Title;
  std::string ProposedName;
};

struct OpenDialog {
  std::string Title;
  std::string FilterName;     // "Tavolin export (*.json)"; "" = no filter
  std::string FilterPattern;  // "*.json"
};

/// The transport's file dialogs. A cancelled dialog gives "" and no error.
/// Called on the thread that runs the operation (never the GTK main
/// thread); implementations block until the user has chosen.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<std::string> SaveFile(const SaveDialog& d) = 0;
  virtual Result<std::string> OpenFile(const OpenDialog& d) = 0;
};

/// Dialogs that are always cancelled (a transport without any).
class NoDialogs final : public Dialogs {
 public:
  Result<std::string> SaveFile(const SaveDialog&) override { return std::string(); }
  Result<std::string> OpenFile(const OpenDialog&) override { return std::string(); }
};

inline const SaveDialog kExportRoutesDialog{"Export routes", "tavolin-routes.json"};
inline const OpenDialog kImportRoutesDialog{"Import routes", "Tavolin export (*.json)", "*.json"};
inline const SaveDialog kExportCADialog{"Save Tavolin CA certificate", "tavolin-ca.pem"};

// ---------------------------------------------------------------------------
// The App.

/// The object whose operations the page calls.
///
/// Threads: every operation may be called from any thread, several at once.
/// The App takes no lock of its own around the work: the Store is safe for
/// concurrent use and the Server swaps its route table whole. A shared
/// mutex guards only the attachment of the store and server: operations
/// hold it shared while they run, Attach and Detach take it exclusively (so
/// Detach waits for running operations to end). Operations that need the
/// store or the server fail with "not started yet" before Attach.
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
  /// Shutdown is about to close the store: waits for running operations.
  void Detach();

  /// Where the "upnp" member of Info comes from; OffUPnPStatus until set.
  void SetUPnPStatus(std::function<boost::json::value()> fn);

  /// Applies the stored settings to the listeners; by default
  /// app::applyListeners (startup.h). Replaced when forwarding joins in.
  void SetApplyListeners(std::function<server::Status(server::Server&)> fn);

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
  std::vector<server::Entry> GetLog() const;
  void ClearLog() const;
  Result<server::Entry> Replay(int64_t id) const;
  Result<server::Entry> SendRequest(const server::ComposeRequest& c) const;

  /// The path written, or "" when the dialog was cancelled.
  Result<std::string> ExportRoutes(Dialogs& dialogs) const;
  /// The number of routes imported, 0 when the dialog was cancelled.
  Result<int64_t> ImportRoutes(Dialogs& dialogs) const;

 private:
  struct Attached {
    store::Store* st = nullptr;
    server::Server* srv = nullptr;
    std::string dbPath;
    std::function<boost::json::value()> upnp;
    std::function<server::Status(server::Server&)> apply;
  };
  // Held shared by every operation while it runs.
  mutable std::shared_mutex mu_;
  Attached a_;

  Info infoLocked() const;
};

// ---------------------------------------------------------------------------
// The registry of operations.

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

// ---------------------------------------------------------------------------
// Events.

/// One event for the page: its name and its one argument, as JSON text or
/// as a log entry that is turned into JSON only when it is delivered (a
/// page that falls behind drops entries it would never have shown).
struct Event {
  std::string Name;
  std::shared_ptr<const std::string> Data;
  std::shared_ptr<const server::Entry> Entry;

  /// The argument's JSON text.
  std::string JSON() const;
};

/// The JSON text of a batch: [{"event":"request","data":{...}}, ...].
std::string EncodeBatch(const std::vector<Event>& batch);

/// One attached page's queue of undelivered events. Bounded: past `limit`
/// undelivered "request" events the oldest is dropped; of "upnp" only the
/// newest is kept (each carries the whole status).
///
/// Threads: any; one mutex guards the queue.
class Subscription {
 public:
  explicit Subscription(size_t limit) : limit_(limit) {}

  void Push(const Event& e);
  /// Everything undelivered, oldest first; empties the queue.
  std::vector<Event> Take();
  /// How many events were dropped since the subscription began.
  uint64_t Dropped();

 private:
  struct Queue {
    std::deque<Event> events;
    size_t requests = 0;  // events other than "upnp"
    uint64_t dropped = 0;
  };
  size_t limit_;
  Guarded<Queue> q_;
};

/// The one hub: publishers (the server's OnEntry, the forwarding manager)
/// push events; every attached page holds a Subscription and takes its
/// events in batches (the transports do so every kBatchInterval).
///
/// Threads: any; Publish is cheap (one JSON serialisation, then a push per
/// subscriber under its own lock; none for PublishEntry) and never blocks on
/// a page.
class EventHub {
 public:
  /// The page keeps at most 300 log entries, so more are never queued.
  static constexpr size_t kDefaultLimit = 300;
  static constexpr std::chrono::milliseconds kBatchInterval{50};

  std::shared_ptr<Subscription> Subscribe(size_t limit = kDefaultLimit);
  void Unsubscribe(const std::shared_ptr<Subscription>& s);
  void Publish(std::string name, const boost::json::value& arg);
  /// A "request" event; the entry is encoded by the transport that delivers it.
  void PublishEntry(std::shared_ptr<const server::Entry> e);
  /// Without taking a lock: it is asked for every request.
  size_t Subscribers() const { return count_.load(std::memory_order_relaxed); }

 private:
  Guarded<std::vector<std::shared_ptr<Subscription>>> subs_;
  std::atomic<size_t> count_{0};  // subs_'s size
};

// ---------------------------------------------------------------------------
// The packed page.

struct PageFile {
  std::string_view Path;  // "index.html", "assets/app.js"
  std::string_view ContentType;
  std::string_view Data;
};
/// The file at `path` ("" and "/" give index.html), or null.
const PageFile* FindPageFile(std::string_view path);

// ---------------------------------------------------------------------------
// Transports.

/// Options of the window.
struct WindowOptions {
  /// Called on the GTK main thread once the window is shown (start-up may
  /// run here or on a thread of its own).
  std::function<void()> onStarted;
  /// Called after every call a page made, on the worker thread, with the
  /// operation's name (tests watch for GetInfo).
  std::function<void(const std::string& op)> onCall;
  /// Closes the window after this long (0: never). For tests.
  std::chrono::milliseconds closeAfter{0};
};

/// Opens the Tavolin window (GTK 3, WebKitGTK 4.1) with the page and runs
/// the GTK main loop on the calling thread until the window is closed.
/// Operations run on a pool of worker threads, never on the GTK main
/// thread. Returns 0 when the window was closed; an error when GTK cannot
/// start (no display) or WebKit cannot be set up. Call at most once per
/// process, from the main thread.
Result<int> RunWindow(App& app, Registry& reg, EventHub& hub, const WindowOptions& opts = {});

/// Asks the running window to close (any thread); no-op without a window.
void CloseWindow();

/// The window lives in a module of its own (libtavolin_window.so beside the
/// executable), loaded only when a window is wanted, so that headless mode
/// loads no GTK or WebKit at all.
struct WindowAPI {
  Result<int> (*Run)(App& app, Registry& reg, EventHub& hub, const WindowOptions& opts);
  void (*Close)();
};

/// Loads the window module. Errors: "load the window module: ..." with the
/// loader's text. Call from the main thread.
Result<WindowAPI> LoadWindow();

/// The headless bridge: the page and the registry on a loopback HTTP
/// endpoint. Every request must carry the token as the first path segment
/// (http://127.0.0.1:PORT/TOKEN/), a Host of 127.0.0.1, localhost or [::1]
/// with the bridge's port, and no Origin other than that; else 403.
///   GET  /TOKEN/            the page (and /TOKEN/assets/...)
///   POST /TOKEN/api/call    {"op":"GetInfo","args":[]} ->
///                           {"ok":true,"result":...} | {"ok":false,"error":"..."}
///   GET  /TOKEN/api/events  Server-Sent Events, one batch per message
///
/// Threads: one I/O thread of its own; calls run on a small worker pool.
/// Destroying it stops both and waits for running calls.
class HeadlessBridge {
 public:
  virtual ~HeadlessBridge() = default;
  /// "http://127.0.0.1:PORT/TOKEN/".
  virtual const std::string& URL() const = 0;
  /// "127.0.0.1:PORT".
  virtual const std::string& Address() const = 0;
};

/// The largest call body the bridge reads (an import file travels in it).
inline constexpr size_t kMaxCallBody = 32 * 1024 * 1024;

/// The bridge's address: "TAVOLIN_BRIDGE_ADDR" when set and not empty
/// (for example "127.0.0.1:9300"), else "127.0.0.1:0" (a random port).
std::string BridgeAddressFromEnv();

/// Starts the bridge on `address` (a loopback address with a port, 0 for a
/// random one). Errors: "bridge address %q is not a loopback address",
/// the bind error.
Result<std::unique_ptr<HeadlessBridge>> StartHeadlessBridge(App& app, Registry& reg, EventHub& hub,
                                                            const std::string& address);

}  // namespace tavolin::app
