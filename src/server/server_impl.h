#pragma once

// The Server's state, shared by the files of this module. Private.

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/guarded.h"
#include "engine/engine.h"
#include "router/router.h"
#include "server/server.h"
#include "server/upstream.h"
#include "store/store.h"

namespace tavolin::server {

/// A lock for critical sections of a few instructions: spins, then yields.
class SpinLock {
 public:
  void lock() {
    for (int spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
      while (flag_.load(std::memory_order_relaxed)) {
        if (++spins > 64) std::this_thread::yield();
      }
    }
  }
  void unlock() { flag_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> flag_{false};
};

/// A shared_ptr that one thread replaces whole while others take copies:
/// each under a SpinLock, held for a reference count's change (the value a
/// store replaces is released after it). Not std::atomic<std::shared_ptr>:
/// libstdc++ 12's load gives its lock bit back with a relaxed write, so a
/// store that takes the lock next is not ordered after the load's read of
/// the pointer, a data race by the memory model (ThreadSanitizer reports
/// it; x86's ordering hides it).
template <class T>
class SharedSlot {
 public:
  explicit SharedSlot(std::shared_ptr<const T> value = nullptr) : value_(std::move(value)) {}
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void store(std::shared_ptr<const T> value) {
    {
      std::lock_guard lock(mu_);
      value_.swap(value);
    }
  }

 private:
  mutable SpinLock mu_;
  std::shared_ptr<const T> value_;
};

class IOPool;
class Listener;
class ComposerSockets;
struct WSAccept;

/// One enabled route ready to answer; immutable once built.
struct CompiledRoute {
  store::Route route;
  std::optional<engine::Script> script;        // script route that compiled
  std::optional<engine::CompileError> err;     // script route that did not
  std::shared_ptr<const store::KV> kv;         // scope "route:%d"
  // Static route with a valid status: its answer (without headers), the
  // answer's header map and log form, made once.
  std::optional<engine::Response> answer;
  std::shared_ptr<const engine::Headers> answerHeaders;
  LoggedBody answerLogged;
};

/// A published route table: the enabled routes in store order, which
/// dispatch chooses from, and the patterns of the disabled ones with each
/// route's label, which only the log lines of a request that matched
/// nothing read. A compiled route is shared by every table that holds it,
/// so a table made from another by adding one route copies patterns and
/// pointers, never routes or their answers.
struct Table {
  std::vector<router::Entry<std::shared_ptr<const CompiledRoute>>> routes;
  std::vector<router::Entry<std::string>> disabled;
};

/// A plain-text answer: the status, "Content-Type: text/plain;
/// charset=utf-8", the text as body.
engine::Response textResponse(int status, std::string text);

/// The first value of the header `name` (in canonical form); "" when it
/// has none.
inline std::string_view firstValue(const engine::Headers& headers, const std::string& name) {
  auto it = headers.find(name);
  if (it == headers.end() || it->second.empty()) return {};
  return it->second.front();
}

/// How a log line names a route: its name and its patterns as the route
/// list shows them, "Users" (GET */users/:id), "Shop" (shop.lan/cart).
std::string routeLabel(const store::Route& route);

/// The log lines of a request no enabled route accepts: first the disabled
/// routes that would have accepted it (most specific first), then the
/// enabled routes that came nearest (router::Nearest), at most
/// kNearestRoutes in all, each with the first reason it missed:
///   "Old users" (GET */users/:id): the route is disabled
///   "Users" (GET */users/:id): path segment 1 is "orders", the route wants "users"
std::vector<std::string> whyNoMatch(const Table& table, const engine::Request& req);
inline constexpr size_t kNearestRoutes = 3;

/// What compiling one script text gave.
using CompileOutcome = std::expected<engine::Script, engine::CompileError>;

/// "route-%d.js": the file name of a route's script in positions.
std::string scriptName(int64_t routeID);

/// Builds one table entry. A script route takes `script` when given (an
/// outcome of its name and text compiled before), else compiles its text
/// here (a trial run of up to 2 s on the pool).
CompiledRoute compileRoute(const store::Route& route, const store::Store& st, const CompileOutcome* script = nullptr);

/// CORS answers (cors.cpp). A preflight: OPTIONS with
/// Access-Control-Request-Method.
bool isPreflight(const engine::Request& req);
/// The headers of the 204 that answers a preflight (Server::Apply).
engine::Headers preflightHeaders(const engine::Request& req);
/// Adds Access-Control-Allow-Origin (echoing the request's Origin),
/// -Allow-Credentials, -Expose-Headers and Vary: Origin to the headers of an
/// answer to `req`; nothing, and false, when the request has no Origin or
/// the answer has an Access-Control-Allow-Origin of its own.
bool addCorsHeaders(engine::Headers& headers, const engine::Request& req);

inline constexpr size_t kLogCapacity = 300;
/// The request bodies the log keeps for replay, in all: past it the oldest
/// entries go before the 300th (the newest always stays), so that 300
/// bodies of 16 MiB cannot pin 4.8 GiB.
inline constexpr size_t kLogBodyBudget = 256u << 20;
/// The log form of a body keeps its first 1 MiB.
inline constexpr size_t kMaxLoggedBody = 1 << 20;
/// Bounds of one entry's script log: lines, and bytes of their text (a
/// line cut at the budget carries a marker that does not count).
inline constexpr size_t kMaxLogLines = 500;
inline constexpr size_t kMaxLogBytes = 1 << 20;

/// The log lines of one entry, within kMaxLogLines and kMaxLogBytes.
struct LogLines {
  std::vector<std::string> lines;
  size_t bytes = 0;   // text in `lines`, cut markers not counted
  bool full = false;  // a line was cut at the byte budget: later ones are dropped
};
/// Keeps `line` whole while the budget lasts; the line that would pass it
/// keeps what is left (never half a UTF-8 sequence) and " [log line cut]".
void addLine(LogLines& l, std::string_view line);

// One logged exchange: the entry and the request kept for replay.
struct Logged {
  std::shared_ptr<const Entry> entry;  // never changed once recorded
  std::shared_ptr<const engine::Request> req;
};

struct LogState {
  // Oldest first. Ids are consecutive (one per record, none skipped), so
  // the entry of id n sits at n - log.front().entry->ID.
  std::deque<Logged> log;
  size_t bodyBytes = 0;  // the sum of log[i].req->Body.size()
  int64_t nextID = 0;
  // Every callback ever set stays alive with the server (it is set once or
  // twice in a process), so a record reads the current one without
  // touching a reference count.
  std::deque<Server::EntryHook> callbacks;
  const Server::EntryHook* onEntry = nullptr;
};

struct Listeners {
  std::unique_ptr<IOPool> io;  // made with the first listener, kept until the Server ends
  std::unique_ptr<Listener> httpSrv;
  std::unique_ptr<Listener> httpsSrv;
};

struct Server::Impl {
  explicit Impl(store::Store& s);
  ~Impl();

  store::Store& st;
  SharedSlot<Table> table;
  std::atomic<uint64_t> tableVersion{0};  // bumped after every publish
  const uint64_t serverID;                // tells apart the servers of one process
  std::atomic<int64_t> timeoutNs;
  std::shared_ptr<engine::HTTPClient> client;
  std::shared_ptr<const store::KV> shared;

  /// The compile cache of Reload: each script of the last rebuild's
  /// listing by its name and text ("route-3.js", source).
  struct CompileCache {
    std::map<std::pair<std::string, std::string>, CompileOutcome> scripts;
  };
  // Held for a whole Reload (listing, compiling, publishing) and for the
  // publishing of a recorded route (addRecorded): besides the cache it
  // guards, it serialises every change of the table, so an older listing
  // never replaces a newer table.
  Guarded<CompileCache> compileCache;
  Guarded<LogState, SpinLock> requestLog;  // held for a few pointer moves only
  // The running listeners: held by Apply and Stop for their whole run, the
  // listeners' graceful shutdown (up to 2 s) included, which serialises
  // them.
  Guarded<Listeners> listeners;
  // The last Status: held only to copy it in or out, so Status() never
  // waits for an Apply or Stop in progress. Lock order: listeners, then
  // lastStatus (Apply and Stop store the status while they hold listeners);
  // nothing takes listeners while it holds lastStatus.
  Guarded<server::Status> lastStatus;

  // The local CA's sources, set by New and never changed, and the outcome
  // of their one use (CA()): written once under caOnce, read only after it.
  Server::Options caSources;
  std::once_flag caOnce;
  std::shared_ptr<certs::Authority> ca;
  std::optional<Error> caErr;

  /// Dispatches finishing off the caller's thread and not finished yet:
  /// script runs handed to the engine's pool and exchanges handed to the
  /// pass-through's. ~Impl waits until there are none. `mu` guards
  /// `count` and `stopped`; `cv` is notified when the count drops to 0.
  struct Inflight {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool stopped = false;  // the server is going: tryBegin refuses

    void begin() {
      std::lock_guard lock(mu);
      ++count;
    }
    /// begin(), unless the server is going (a WebSocket callback that
    /// would start after ~Impl's wait).
    bool tryBegin() {
      std::lock_guard lock(mu);
      if (stopped) return false;
      ++count;
      return true;
    }
    void stop() {
      std::lock_guard lock(mu);
      stopped = true;
    }
    void end() {
      std::lock_guard lock(mu);
      --count;
      assert(count >= 0);
      if (count == 0) cv.notify_all();
    }
    void waitNone() {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return count == 0; });
    }
  };
  Inflight inflight;

  /// The upstream of the last Apply; null: none, requests that match no
  /// route get the 404. Read only when nothing matched.
  SharedSlot<UpstreamState> upstream;
  /// Settings::Cors of the last Apply: preflights answered and CORS
  /// headers added (see Server::Apply).
  std::atomic<bool> cors{false};
  /// Takes the listeners' requests under the reserved prefix; null: none.
  SharedSlot<ReservedHandler> reserved;
  /// A listener's request: to `reserved` when its path is reserved and a
  /// handler is set, else dispatched (reserved.cpp).
  void serveListener(engine::Request&& req, const char* source,
                     std::function<void(std::shared_ptr<const Entry>, engine::Response&&)>&& reply);
  /// The address no upstream may reach (ForbidUpstream); null: none.
  SharedSlot<Forbidden> forbidden;
  /// ParseUpstream, and an upstream URL that names `forbidden` refused:
  ///   upstream URL "http://127.0.0.1:9300/x": that is the page's bridge
  Result<Upstream> upstreamFor(std::string_view url) const;
  /// This server's mark in the CDN-Loop entries its pass-through sends
  /// (random, so that two servers passing to each other are told apart).
  const std::string hopID;
  // The patterns of the recorded routes being stored and not yet in the
  // table. Held only while an exchange is checked against the table and
  // this list and, when neither answers it, while its pattern joins the
  // list (and again to take it out once the table has the route), so that
  // two alike exchanges make one route; never held while the store writes
  // or the table is published. Taken alone: recordUpstream releases it
  // before it takes compileCache.
  Guarded<std::list<router::Pattern>> recordingPatterns;

  using Done = std::function<void(std::shared_ptr<const Entry>, engine::Response&&)>;
  /// An upgrade's outcome: the answer, and when a route takes the
  /// WebSocket, what its connection needs (the answer is then the 101).
  using UpgradeDone =
      std::function<void(std::shared_ptr<const Entry>, engine::Response&&, std::unique_ptr<WSAccept>)>;

  /// The current table; a thread keeps its own reference between rebuilds,
  /// so reading it costs no shared reference count.
  const std::shared_ptr<const Table>& currentTable();
  void publish(std::shared_ptr<const Table> t);

  /// Numbers the entry (it is not changed afterwards) and appends it.
  std::shared_ptr<const Entry> record(std::shared_ptr<const engine::Request> req, std::shared_ptr<Entry> e);
  /// Answers on this thread, or on the engine's pool for a script route.
  /// Without `keepHeaders` (a listener) the answer's headers are moved into
  /// the entry, not copied: the reply finds them there.
  void dispatchAsync(engine::Request&& req, std::string_view source, bool keepHeaders, Done&& done);
  Answer dispatch(engine::Request&& req, std::string_view source);
  /// A WebSocket upgrade request (websocket.h): chosen and checked as any
  /// request; a script route with WebSocket callbacks and a valid handshake
  /// gives a WSAccept with its entry recorded as 101, any other route its
  /// refusal (400, 426), no route or a refused credential their usual
  /// answers. `done` as dispatchAsync's.
  void dispatchUpgrade(engine::Request&& req, std::string_view source, UpgradeDone&& done);
  /// Replaces the logged entry of the same ID with `e` (a WebSocket
  /// connection's newer version, a stream's parts sent so far) and
  /// notifies OnEntry. False when the log no longer holds that ID
  /// (cleared, or pushed out). Any thread.
  bool republish(std::shared_ptr<const Entry> e);
  /// The composer's WebSocket connections, made with the first.
  ComposerSockets& composerSockets();
  void stopLocked(Listeners& ls);
  /// Server::Reload.
  Result<void> reload();
  /// Publishes the current table with the stored route `id` added where a
  /// rebuild would put it (store order), without listing or compiling the
  /// others. Nothing when the table holds it already (a rebuild listed it)
  /// or the store no longer holds it as an enabled static route (a change
  /// is under way, and its own rebuild follows). Errors: the store's.
  Result<void> addRecorded(int64_t id);
  /// With recording on: stores the exchange as a static route unless a
  /// route of the current table answers its request already; the line for
  /// the entry's log, "" when nothing was tried.
  std::string recordUpstream(const Entry& e, const engine::Request& req, const engine::Response& resp);

  std::once_flag composerOnce;
  std::unique_ptr<ComposerSockets> composer;  // ended in ~Impl's body, after `inflight`

  // Last: destroyed first, joining its threads (its jobs ended before
  // ~Impl's body returned, see `inflight`).
  std::unique_ptr<UpstreamPool> upstreamPool = std::make_unique<UpstreamPool>();
};

}  // namespace tavolin::server
