#pragma once

// The control API: Tavolin driven by test code over HTTP, beside the page's
// operations, under the reserved prefix "/__tavolin/":
//
//   GET    /__tavolin/health                      no token; version, listeners
//   GET    /__tavolin/v1/routes                   the export document
//   PUT    /__tavolin/v1/routes                   replace all, atomically
//   POST   /__tavolin/v1/routes                   create one
//   GET|PUT|DELETE /__tavolin/v1/routes/{id}
//   GET|DELETE     /__tavolin/v1/state            every scope
//   GET|DELETE     /__tavolin/v1/state/shared     ctx.shared
//   GET|DELETE     /__tavolin/v1/state/routes/{id}          a route's ctx.kv
//   GET|PUT|DELETE /__tavolin/v1/state/shared/{key}
//   GET|PUT|DELETE /__tavolin/v1/state/routes/{id}/{key}
//   POST   /__tavolin/v1/reset                    routes, state, log, journal
//   GET    /__tavolin/v1/requests                 the journal, queried
//   DELETE /__tavolin/v1/requests                 the journal emptied
//
// Every call but health needs "Authorization: Bearer TOKEN"; without a
// token configured the API is off. Answers are JSON; errors read
// {"error": "..."}. docs/control-api.yaml documents it in full.
//
// The module's public header; the parts:
//   Journal     every exchange since the last reset, bounded, with waiters
//   Query       a journal query read from the URL's parameters
//   AccessLog   one line per exchange on standard output
//   Service     the HTTP handlers over the App, the store and the server

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "common/error.h"
#include "common/guarded.h"
#include "router/router.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::control {

/// The journal's default capacity (--journal N) and the longest body text
/// it keeps of each side of an exchange.
inline constexpr size_t kJournalCapacity = 10000;
inline constexpr size_t kJournalBodyLimit = 64 << 10;

/// The entry as the journal and the access log keep it: bodies cut to
/// kJournalBodyLimit (`Truncated` then set), header maps and bodies copied
/// so that nothing of the request the server keeps for replay stays
/// pinned. Any thread.
std::shared_ptr<const server::Entry> JournalForm(const server::Entry& e);

/// A journal query, read from a URL's query parameters (see Query::Parse).
/// Value type; Matches is a pure function, safe on any thread.
struct Query {
  struct Header {
    std::string name;                  // canonical form
    std::optional<std::string> value;  // absent: the header is present
  };
  struct Param {
    std::string name;
    std::optional<std::string> value;  // absent: the parameter is present
  };
  struct JSONAt {
    std::string pointer;                        // RFC 6901 ("/order/id"; "" the whole body)
    std::shared_ptr<const boost::json::value> value;  // null: the member is present
  };

  router::Pattern pattern;  // host, method and path in the routes' syntax
  std::vector<Header> headers;
  std::vector<Param> params;
  std::vector<std::string> bodyContains;
  std::vector<JSONAt> json;
  std::optional<std::string> route;  // a route id or name
  std::optional<std::string> source;
  int statusFrom = 0, statusTo = 0;  // 0, 0: any; "404" 404..404; "4xx" 400..499
  std::optional<int64_t> since, until;  // ms since the epoch; since <= time < until
  std::optional<int64_t> afterID;       // entries with a larger id
  std::optional<size_t> limit;          // at most this many entries answered
  bool countOnly = false;
  std::optional<size_t> atLeast;            // wait for this many matches
  std::chrono::milliseconds timeout{0};     // ... this long at most

  /// The longest wait a query may ask for.
  static constexpr std::chrono::milliseconds kMaxTimeout{10 * 60 * 1000};

  /// Reads the raw query text of GET /__tavolin/v1/requests (names and
  /// values percent-decoded, "+" as a space). Parameters:
  ///   method=GET,POST   host=*.shop.lan   path=/orders/:id    (routes' syntax)
  ///   header=X-Trace    header=X-Trace:abc    (repeatable; name any case)
  ///   query=page        query=page=2          (repeatable)
  ///   body=substring                          (repeatable)
  ///   json=/order/id=42   json=/status=paid   json=/items  (repeatable; the
  ///       value is JSON, or else a string; without "=" the member exists)
  ///   route=7 | route=Orders   source=http   status=201 | status=4xx
  ///   since=MS  until=MS  afterId=N  limit=N  countOnly=true
  ///   atLeast=N  timeoutMs=T
  /// Errors name the parameter: "unknown parameter \"x\"", "status: want a
  /// code (201) or a class (4xx)", "timeoutMs: want 0 to 600000".
  static Result<Query> Parse(std::string_view rawQuery);

  /// Whether the (journal form of the) entry satisfies every condition.
  bool Matches(const server::Entry& e) const;
};

/// Every exchange since the last reset, oldest first, bounded by count;
/// entries beyond the capacity push the oldest out and are counted as
/// dropped until the next reset, so that a verification never passes on
/// lost data. Waiters are told as soon as enough entries match them.
///
/// Threads: any member from any thread. One mutex guards the entries, the
/// counters and the waiter list; it is held to append, copy the list or
/// reset, never while a query is matched or a waiter is called.
class Journal {
 public:
  explicit Journal(size_t capacity = kJournalCapacity);

  /// A waiter of Watch: called at most once, on the thread that made
  /// enough entries match (or that overflowed the journal, or Fire).
  class Waiter;

  struct Snapshot {
    std::vector<std::shared_ptr<const server::Entry>> entries;  // oldest first
    uint64_t dropped = 0;  // entries pushed out since the last reset
  };

  /// Appends an entry (JournalForm) and wakes the waiters it satisfies.
  void Add(std::shared_ptr<const server::Entry> e);
  Snapshot Take() const;
  /// Empties the journal and its dropped count; waiters count from zero.
  void Reset();
  size_t Capacity() const { return capacity_; }

  /// Calls `wake` once `want` entries matching `q` are in the journal
  /// (those there now count), or when the journal drops an entry. Returns
  /// the waiter, for Unwatch and Fire.
  std::shared_ptr<Waiter> Watch(const Query& q, size_t want, std::function<void()> wake);
  void Unwatch(const std::shared_ptr<Waiter>& w);
  /// Wakes `w` now unless it was woken already (a time-out, a stop).
  static void Fire(const std::shared_ptr<Waiter>& w);

 private:
  struct State {
    std::deque<std::shared_ptr<const server::Entry>> entries;
    uint64_t seq = 0;  // entries ever added
    uint64_t dropped = 0;
    std::vector<std::shared_ptr<Waiter>> waiters;
  };
  const size_t capacity_;
  mutable Guarded<State> state_;
};

/// How the access log writes an exchange.
enum class LogFormat { kOff, kText, kJSON };

/// Reads "text", "json" or "off". Error: "--log: want text, json or off".
Result<LogFormat> ParseLogFormat(std::string_view text);

/// One line per exchange, as a container's log collector expects:
///   text: 2025-01-02T03:04:05.678Z http 127.0.0.1:51234 GET /orders?x=1 201 "Orders" 1.234ms
///         followed by the script's ctx.log lines, each indented by four
///         spaces, and "error: ..." when the exchange had one; control
///         characters are written as \xNN (\n inside a log line starts an
///         indented line), so a request cannot forge lines of its own.
///   json: the journal's JSON form of the entry (server::ToJSON of
///         JournalForm), one object per line.
///
/// Threads: Write from any thread (it only queues); one writer thread of
/// its own formats and writes. At most kQueue entries (kQueueBytes of
/// their bodies and lines) wait: beyond that a slow reader of the output
/// loses lines, and a line says how many.
class AccessLog {
 public:
  static constexpr size_t kQueue = 4096;
  static constexpr size_t kQueueBytes = 32 << 20;

  /// Writes to `out` (standard output in the program).
  AccessLog(LogFormat format, std::FILE* out);
  ~AccessLog();  // Stop()
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Write(std::shared_ptr<const server::Entry> e);
  /// Writes what is queued and ends the writer; later entries are dropped
  /// without a word (the process is ending).
  void Stop();

  /// The line of one entry, without its line feed (text form: the ctx.log
  /// lines and the error follow on lines of their own).
  static std::string Format(const server::Entry& e, LogFormat format);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

/// Where a request under the reserved prefix came in.
enum class Where {
  kBridge,    // the headless bridge's loopback address
  kListener,  // an HTTP or HTTPS listener
};

/// The control token: the first line of `file` when given (trailing white
/// space removed), else the environment variable TAVOLIN_CONTROL_TOKEN, else
/// "" (the API is off). A token must be visible ASCII without spaces.
/// Errors: "control token: read FILE: ...", "control token: FILE is
/// empty", "control token: want visible ASCII characters without spaces".
Result<std::string> LoadToken(const std::string& file);

struct Options {
  std::string token;         // "" = off (health alone answers)
  bool onListener = false;   // the API on the HTTP/HTTPS listeners too
  std::string version;       // health's "version"
  /// The routes file of the run (--routes): reset reads it again. Empty:
  /// reset goes back to the routes stored when the Service started.
  std::string routesFile;
};

/// The HTTP handlers of the control API.
///
/// Threads: Handle from any thread (an I/O thread of a listener or the
/// bridge): it only hands the request to a pool of its own (four threads),
/// where the work runs and the reply is called. A long poll holds no
/// thread while it waits: its journal waiter or its timer finishes it.
/// Stop before the App detaches and the store closes.
class Service {
 public:
  /// `journal` must outlive the Service. The routes in the store now are
  /// what reset restores when there is no routes file.
  Service(app::App& app, store::Store& st, server::Server& srv, Journal& journal, Options options);
  ~Service();  // Stop()
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Answers one request under the reserved prefix. `reply` is called once.
  void Handle(engine::Request&& req, Where where, std::function<void(engine::Response&&)> reply);

  /// The handler the server and the bridge take (server::ReservedHandler).
  server::ReservedHandler Handler(Where where);

  /// Answers the waiting long polls (503 "tavolin is stopping") and waits for
  /// the calls under way; later requests get 503 at once.
  void Stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavolin::control
