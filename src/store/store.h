#pragma once

// The SQLite database: routes, key/value state of scripts, and settings.
//
// Thread safety: a Store may be used from any number of threads at once.
// It has one connection; every operation takes the connection's lock, runs
// its statements one at a time and reads each result to its end before the
// next statement, so no call ever waits for itself. Key/value reads are
// answered from a cache (kv_cache.h) when they can, without the lock;
// key/value writes of concurrent callers are committed together (group
// commit), each caller returning once its own write is committed.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/route.h"

namespace tavolin::store {

/// "no rows in result set": GetRoute of an id that is not stored.
inline constexpr Error::Kind kNoRows{"no rows"};
/// "route not found": SaveRoute of an id that is not stored.
inline constexpr Error::Kind kRouteNotFound{"route not found"};

/// The schema, run as one batch at every open.
extern const std::string_view kSchema;
/// The index of the route list's order, made after the schema and the
/// added columns; it also answers the next position of an insert at once.
extern const std::string_view kPositionIndex;

/// Key/value state seen through one scope. Values are JSON texts written by
/// scripts; the store does not look inside. Implementations are safe to call
/// from any thread.
class KV {
 public:
  virtual ~KV() = default;
  /// The value, std::nullopt when the key is not there.
  virtual Result<std::optional<std::string>> Get(std::string_view key) const = 0;
  virtual Result<void> Set(std::string_view key, std::string_view value) const = 0;
  virtual Result<void> Delete(std::string_view key) const = 0;
  /// Every pair of the scope by key; empty when there is none.
  virtual Result<std::map<std::string, std::string>> All() const = 0;
};

class Store {
 public:
  /// Opens or creates the database at `path` (":memory:" for a private
  /// in-memory one), creates the tables and adds the columns and the index
  /// (kPositionIndex) older files lack, the columns in one transaction (a
  /// failed upgrade adds none). The file and its -wal and -shm companions
  /// are readable by their owner alone (0600, whatever the umask; an
  /// existing file loses its group and other bits). Errors: the open error
  /// unchanged, "init schema: ...", "migrate: ...".
  static Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// Closes the handle; later calls fail with "database is closed".
  Result<void> Close();

  /// Every route by position, then id.
  Result<std::vector<Route>> ListRoutes() const;
  /// One route; kNoRows when the id is not stored.
  Result<Route> GetRoute(int64_t id) const;
  /// Inserts (ID 0: placed after the last route) or updates a route and
  /// returns it as stored: new id and position, UpdatedAt, normalised auth,
  /// kind and status. Updating a missing id fails with "route not found".
  Result<Route> SaveRoute(Route route) const;
  /// Deletes the route and its key/value scope in one transaction. A
  /// missing id is no error.
  Result<void> DeleteRoute(int64_t id) const;
  /// Inserts `routes` as new routes (their ids and positions are not looked
  /// at), each stored as SaveRoute stores it, in their order after the
  /// stored ones: one transaction, with a savepoint per route. When a route
  /// fails, the routes before it are committed and neither it nor any after
  /// it is stored, and the result is its error. Returns the number stored.
  /// (An error after which SQLite ends the transaction itself, such as a
  /// full disk, leaves none of them.) The connection is held for the whole
  /// transaction, so other calls wait meanwhile (about 0.1 s per 10,000
  /// routes).
  Result<size_t> InsertRoutes(std::vector<Route> routes) const;
  /// Makes `routes` the stored routes: inserted as by InsertRoutes, then
  /// every route stored before deleted with its key/value scope, all in one
  /// transaction; after any failure the store is as it was. Returns the
  /// number inserted.
  Result<size_t> ReplaceRoutes(std::vector<Route> routes) const;

  Result<std::optional<std::string>> KVGet(std::string_view scope, std::string_view key) const;
  Result<void> KVSet(std::string_view scope, std::string_view key, std::string_view value) const;
  Result<void> KVDelete(std::string_view scope, std::string_view key) const;
  Result<void> KVClear(std::string_view scope) const;
  Result<std::map<std::string, std::string>> KVAll(std::string_view scope) const;

  /// The stored value (an empty one included), or `fallback` when the key
  /// has no row. A failed read is an error, never the fallback, so that a
  /// caller that writes what it did not find cannot take a broken database
  /// for an empty one.
  Result<std::string> GetSetting(std::string_view key, std::string_view fallback) const;
  Result<void> SetSetting(std::string_view key, std::string_view value) const;

 private:
  struct Impl;
  explicit Store(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

/// "route:12" for route 12.
std::string RouteScope(int64_t id);
inline constexpr std::string_view kSharedScope = "shared";

/// A KV bound to one scope of a Store. Copied freely; the Store must
/// outlive it.
class ScopedKV final : public KV {
 public:
  ScopedKV(const Store* s, std::string scope) : S(s), Scope(std::move(scope)) {}

  Result<std::optional<std::string>> Get(std::string_view key) const override { return S->KVGet(Scope, key); }
  Result<void> Set(std::string_view key, std::string_view value) const override { return S->KVSet(Scope, key, value); }
  Result<void> Delete(std::string_view key) const override { return S->KVDelete(Scope, key); }
  Result<std::map<std::string, std::string>> All() const override { return S->KVAll(Scope); }

  const Store* S;
  std::string Scope;
};

}  // namespace tavolin::store
