#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/guarded.h"
#include "common/handle.h"
#include "store/kv_cache.h"

namespace tavolin::store {

const std::string_view kSchema =
    "\n"
    "CREATE TABLE IF NOT EXISTS routes (\n"
    "\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\tname TEXT NOT NULL DEFAULT '',\n"
    "\thost TEXT NOT NULL DEFAULT '',\n"
    "\tmethod TEXT NOT NULL DEFAULT '',\n"
    "\tpath TEXT NOT NULL DEFAULT '/',\n"
    "\tscript TEXT NOT NULL DEFAULT '',\n"
    "\tenabled INTEGER NOT NULL DEFAULT 1,\n"
    "\tauth TEXT NOT NULL DEFAULT '',\n"
    "\ttype TEXT NOT NULL DEFAULT '',\n"
    "\tstatus INTEGER NOT NULL DEFAULT 0,\n"
    "\tposition INTEGER NOT NULL DEFAULT 0,\n"
    "\tupdated_at INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS kv (\n"
    "\tscope TEXT NOT NULL,\n"
    "\tkey TEXT NOT NULL,\n"
    "\tvalue TEXT NOT NULL,\n"
    "\tPRIMARY KEY (scope, key)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS settings (\n"
    "\tkey TEXT PRIMARY KEY,\n"
    "\tvalue TEXT NOT NULL\n"
    ");\n";

const std::string_view kPositionIndex = "CREATE INDEX IF NOT EXISTS routes_position ON routes (position, id)";

namespace {

using SqliteDB = UniqueHandle<sqlite3, sqlite3_close_v2>;
using SqliteStmt = UniqueHandle<sqlite3_stmt, sqlite3_finalize>;

// The twelve columns of the design, then the static answer's headers and
// delay, which later files added.
constexpr const char* kSelectRoutes =
    "SELECT id, name, host, method, path, script, type, status, enabled, auth, position, updated_at, headers, delay_ms FROM routes ORDER BY position, id";
constexpr const char* kSelectRoute =
    "SELECT id, name, host, method, path, script, type, status, enabled, auth, position, updated_at, headers, delay_ms FROM routes WHERE id = ?";
constexpr const char* kUpdateRoute =
    "UPDATE routes SET name = ?, host = ?, method = ?, path = ?, script = ?, type = ?, status = ?, enabled = ?, auth = ?, position = ?, updated_at = ?, headers = ?, delay_ms = ? WHERE id = ?";
constexpr const char* kNextPosition = "SELECT COALESCE(MAX(position), -1) + 1 FROM routes";
constexpr const char* kInsertRoute =
    "INSERT INTO routes (name, host, method, path, script, type, status, enabled, auth, position, updated_at, headers, delay_ms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kRouteIDs = "SELECT id FROM routes";
constexpr const char* kDeleteRoute = "DELETE FROM routes WHERE id = ?";
constexpr const char* kDeleteScope = "DELETE FROM kv WHERE scope = ?";
constexpr const char* kKVGet = "SELECT value FROM kv WHERE scope = ? AND key = ?";
constexpr const char* kKVSet =
    "INSERT INTO kv (scope, key, value) VALUES (?, ?, ?) ON CONFLICT(scope, key) DO UPDATE SET value = excluded.value";
constexpr const char* kBegin = "BEGIN IMMEDIATE";
constexpr const char* kCommit = "COMMIT";
constexpr const char* kRollback = "ROLLBACK";
constexpr const char* kSavepoint = "SAVEPOINT route";
constexpr const char* kRelease = "RELEASE route";
constexpr const char* kRollbackTo = "ROLLBACK TO route";
constexpr const char* kKVDelete = "DELETE FROM kv WHERE scope = ? AND key = ?";
constexpr const char* kKVAll = "SELECT key, value FROM kv WHERE scope = ? ORDER BY key";
constexpr const char* kGetSetting = "SELECT value FROM settings WHERE key = ?";
constexpr const char* kSetSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value";
constexpr const char* kColumnCount = "SELECT COUNT(*) FROM pragma_table_info('routes') WHERE name = ?";

Error dbError(sqlite3* db) { return Error::make(sqlite3_errmsg(db)); }

// A bound value of a statement parameter.
struct Arg {
  enum { Text, Int } kind;
  std::string_view text;
  int64_t num = 0;
  Arg(std::string_view s) : kind(Text), text(s) {}
  Arg(const std::string& s) : kind(Text), text(s) {}
  Arg(const char* s) : kind(Text), text(s) {}
  Arg(int64_t n) : kind(Int), num(n) {}
  Arg(bool b) : kind(Int), num(b ? 1 : 0) {}
};

// "file:" URI of a path. Characters that mean something in a URI file name
// are escaped so that any path names the file it says.
std::string fileURI(std::string_view path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '?': out += "%3f"; break;
      case '#': out += "%23"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

// SQLite makes a new database 0644 less the umask, and its -wal and -shm
// files with the database's own mode; route credentials are in there. So
// the file is made 0600 before SQLite opens it, and a file that was there
// (an older run's) loses its group and other bits. A path that cannot be
// opened here is left to SQLite, whose error the caller sees; a file system
// that keeps no modes refuses fchmod, and the database matters more.
void makeOwnerOnly(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) {
    (void)::fchmod(fd, 0600);
    ::close(fd);
    return;
  }
  if (errno != EEXIST) return;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::string file = path + suffix;
    do {
      fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) continue;
    struct stat sb {};
    if (::fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && (sb.st_mode & 077) != 0) {
      (void)::fchmod(fd, sb.st_mode & 0700);
    }
    ::close(fd);
  }
}

std::string columnText(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i)));
}

// The route as the store keeps it: the update time now, the auth of its
// type only, and a kind the server knows (a static route's status 0 is
// 200; any other type is a script route, status 0).
void normalise(Route& r) {
  r.UpdatedAt = unixMillis();
  r.auth = Normalized(r.auth);
  if (r.Type == "xml" || r.Type == "json" || r.Type == "text") {
    if (r.Status == 0) r.Status = 200;
  } else {
    // A script sets its own headers and faults.
    r.Type.clear();
    r.Status = 0;
    r.Headers.clear();
    r.DelayMs = 0;
  }
}

Route scanRoute(sqlite3_stmt* st) {
  Route r;
  r.ID = sqlite3_column_int64(st, 0);
  r.Name = columnText(st, 1);
  r.Host = columnText(st, 2);
  r.Method = columnText(st, 3);
  r.Path = columnText(st, 4);
  r.Script = columnText(st, 5);
  r.Type = columnText(st, 6);
  r.Status = sqlite3_column_int64(st, 7);
  r.Enabled = sqlite3_column_int64(st, 8) != 0;
  r.auth = decodeAuth(columnText(st, 9));
  r.Position = sqlite3_column_int64(st, 10);
  r.UpdatedAt = sqlite3_column_int64(st, 11);
  r.Headers = decodeHeaders(columnText(st, 12));
  r.DelayMs = sqlite3_column_int64(st, 13);
  return r;
}

}  // namespace

// The connection and its prepared statements, reachable only under the lock.
struct Connection {
  SqliteDB db;
  std::unordered_map<const char*, SqliteStmt> cache;  // keyed by the SQL constant

  // A prepared, reset and bound statement. It stays owned by the cache; the
  // caller steps it to its end (or resets it) before taking the next one.
  Result<sqlite3_stmt*> prepare(const char* sql, std::initializer_list<Arg> args) {
    if (!db) return fail("database is closed");
    auto it = cache.find(sql);
    if (it == cache.end()) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
        return fail(dbError(db.get()));
      it = cache.emplace(sql, SqliteStmt(raw)).first;
    }
    sqlite3_stmt* st = it->second.get();
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    int i = 1;
    for (const Arg& a : args) {
      int rc = a.kind == Arg::Text
                   ? sqlite3_bind_text(st, i, a.text.data(), static_cast<int>(a.text.size()), SQLITE_TRANSIENT)
                   : sqlite3_bind_int64(st, i, a.num);
      if (rc != SQLITE_OK) return fail(dbError(db.get()));
      ++i;
    }
    return st;
  }

  // Runs a statement that returns no rows; reports the number of changed rows.
  Result<int64_t> exec(const char* sql, std::initializer_list<Arg> args) {
    TAVOLIN_ASSIGN_OR_RETURN(sqlite3_stmt * st, prepare(sql, args));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail(dbError(db.get()));
    return sqlite3_changes64(db.get());
  }

  // Runs a statement and calls `row` for every result row.
  template <class F>
  Result<void> query(const char* sql, std::initializer_list<Arg> args, F&& row) {
    TAVOLIN_ASSIGN_OR_RETURN(sqlite3_stmt * st, prepare(sql, args));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) row(st);
    Error err = rc == SQLITE_DONE ? Error() : dbError(db.get());
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) return fail(std::move(err));
    return {};
  }

  // Inserts a normalised route at `position`; sets its position and id.
  Result<void> insert(Route& r, int64_t position) {
    r.Position = position;
    TAVOLIN_TRY(exec(kInsertRoute, {r.Name, r.Host, r.Method, r.Path, r.Script, r.Type, r.Status, r.Enabled,
                                    encode(r.auth), r.Position, r.UpdatedAt, encodeHeaders(r.Headers), r.DelayMs}));
    r.ID = sqlite3_last_insert_rowid(db.get());
    return {};
  }

  Result<int64_t> nextPosition() {
    int64_t next = 0;
    TAVOLIN_TRY(query(kNextPosition, {}, [&](sqlite3_stmt* st) { next = sqlite3_column_int64(st, 0); }));
    return next;
  }

  // Inside an open transaction: inserts the routes in order after the
  // stored ones, each under a savepoint of its own, up to the first that
  // fails, which leaves nothing behind. Returns how many went in; `failed`
  // holds the error that stopped it.
  size_t insertEach(std::vector<Route>& routes, std::optional<Error>& failed) {
    auto next = nextPosition();
    if (!next) {
      failed = std::move(next.error());
      return 0;
    }
    size_t done = 0;
    for (Route& r : routes) {
      normalise(r);
      if (auto sp = exec(kSavepoint, {}); !sp) {
        failed = std::move(sp.error());
        break;
      }
      Result<void> in = insert(r, *next + static_cast<int64_t>(done));
      if (!in) {
        failed = std::move(in.error());
        (void)exec(kRollbackTo, {});
        (void)exec(kRelease, {});
        break;
      }
      if (auto rel = exec(kRelease, {}); !rel) {
        failed = std::move(rel.error());
        break;
      }
      ++done;
    }
    return done;
  }

  Result<void> batch(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db.get(), sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string text = msg != nullptr ? msg : sqlite3_errmsg(db.get());
      sqlite3_free(msg);
      return fail(std::move(text));
    }
    return {};
  }
};

// A ctx.kv write (a set, or a delete when value is empty) waiting for the
// commit that makes it durable; it lives on its caller's stack.
struct KVWrite {
  std::string_view scope, key;
  std::optional<std::string_view> value;
  std::optional<Error> error;
  bool done = false;
};

// Writes wait here while another commit is under way; the next commit
// takes every one of them at once.
struct WriteQueue {
  std::vector<KVWrite*> waiting;
  bool committing = false;
};

// Copies the write-ahead log back into the database file on a thread of
// its own, with a connection of its own, so that commits do not wait for
// it: a checkpoint syncs the file, which takes milliseconds on some disks,
// and SQLite's own runs inside the commit that crosses its threshold (every
// thousand pages), holding up every writer queued behind it.
//
// A checkpoint beside a stream of writes never finds the log quite copied,
// and only a copied log starts again from its beginning; so once the log
// has grown to kBehindPages the committing connection checkpoints itself,
// which finds little left to copy and lets the next commit start the log
// again. Under a steady stream of writes that pause comes once every
// kBehindPages commits instead of once a thousand.
class Checkpointer {
 public:
  static constexpr int kPages = 1000;
  static constexpr int kBehindPages = 16 * 1024;  // 64 MiB of 4 KiB pages

  explicit Checkpointer(SqliteDB db) : db_(std::move(db)), thread_([this] { loop(); }) {}
  ~Checkpointer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  /// The commit hook of the writing connection (run by the committing
  /// thread, under the connection's lock): `pages` in the log now.
  static int onCommit(void* self, sqlite3* db, const char* name, int pages) {
    auto* c = static_cast<Checkpointer*>(self);
    if (pages < c->asked_) c->asked_ = 0;  // the log started again
    if (pages >= kBehindPages) {
      sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= c->asked_ + kPages) {
      c->asked_ = pages;
      {
        std::lock_guard lock(c->mu_);
        c->due_ = true;
      }
      c->cv_.notify_one();
    }
    return SQLITE_OK;
  }

 private:
  // Passive checkpoints: each copies what it can and never waits for the
  // writer. One that finds frames written meanwhile, or finds the log busy
  // (a commit rewriting its index as it looked), is followed by another
  // after kAgain, until one finds the log whole and as the one before it
  // left it (the writer paused), so a burst of writes does not leave the
  // log to grow from where it ended. (A checkpoint copies the log as it
  // found it: it cannot tell a commit made while it copied, nor one whose
  // frames came just after it looked, from none.) A failure (the disk)
  // leaves the log to the next attempt.
  void loop() {
    std::unique_lock lock(mu_);
    bool behind = false;
    int lastLog = -1;  // the log's frames as the last checkpoint found them
    while (true) {
      if (behind) cv_.wait_for(lock, kAgain, [&] { return stop_; });
      else cv_.wait(lock, [&] { return due_ || stop_; });
      if (stop_) return;
      due_ = false;
      lock.unlock();
      int log = 0, copied = 0;
      int rc = sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      behind = rc == SQLITE_BUSY || (rc == SQLITE_OK && (copied < log || log != lastLog));
      lastLog = log;
      lock.lock();
    }
  }

  static constexpr std::chrono::milliseconds kAgain{50};

  int asked_ = 0;  // the log's pages at the last request; the committing thread's
  SqliteDB db_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool due_ = false;
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is made
};

struct Store::Impl {
  ~Impl() {
    auto c = conn.lock();
    if (c->db) sqlite3_wal_hook(c->db.get(), nullptr, nullptr);
  }

  Guarded<Connection> conn;
  std::unique_ptr<Checkpointer> checkpointer;  // file databases only
  // Updated only under conn's lock, so it follows the database's order.
  KVCache kv;
  Guarded<WriteQueue> writes;
  std::condition_variable committed;

  Result<void> write(KVWrite& w);
  void commit(const std::vector<KVWrite*>& batch);
};

// Group commit: the first writer to find no commit running commits every
// write queued by then in one transaction, while later writers queue for the
// next one. A caller returns only once its own write is committed, so what a
// script was told is written survives the process; under many concurrent
// runs, one transaction (and one log append) serves them all instead of one
// each.
Result<void> Store::Impl::write(KVWrite& w) {
  auto q = writes.lock();
  q->waiting.push_back(&w);
  while (!w.done) {
    if (q->committing) {
      committed.wait(q.unique());
      continue;
    }
    q->committing = true;
    std::vector<KVWrite*> batch;
    batch.swap(q->waiting);
    q.unique().unlock();
    commit(batch);
    q.unique().lock();
    for (KVWrite* b : batch) b->done = true;
    q->committing = false;
    committed.notify_all();
  }
  if (w.error) return fail(std::move(*w.error));
  return {};
}

void Store::Impl::commit(const std::vector<KVWrite*>& batch) {
  auto c = conn.lock();
  auto apply = [&](const KVWrite& w) -> Result<int64_t> {
    if (w.value) return c->exec(kKVSet, {w.scope, w.key, *w.value});
    return c->exec(kKVDelete, {w.scope, w.key});
  };
  // Prepared like the writes themselves: parsing the three words anew would
  // cost as much as a write.
  bool together = false;
  if (batch.size() > 1 && c->exec(kBegin, {})) {
    together = true;
    for (const KVWrite* w : batch)
      if (!apply(*w)) {
        together = false;
        break;
      }
    together = together && c->exec(kCommit, {});
    if (!together) (void)c->exec(kRollback, {});
  }
  // Alone, or again one by one after a failed transaction, so that each
  // write gets its own outcome.
  if (!together)
    for (KVWrite* w : batch)
      if (auto r = apply(*w); !r) w->error = std::move(r.error());
  for (const KVWrite* w : batch)
    if (!w->error) kv.put(w->scope, w->key, w->value);
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

namespace {

// Adds the columns that older files lack, all or none: in one transaction,
// so that a file is never left with some of them (a version that no code
// wrote). The design's three first, then the static answer's headers and
// delay; a new file gets the last two here too, since the schema text
// stays the design's.
Result<void> upgrade(Connection& conn) {
  struct Column {
    const char* name;
    const char* definition;
  };
  constexpr Column upgrades[] = {
      {"auth", "TEXT NOT NULL DEFAULT ''"},
      {"type", "TEXT NOT NULL DEFAULT ''"},
      {"status", "INTEGER NOT NULL DEFAULT 0"},
      {"headers", "TEXT NOT NULL DEFAULT ''"},
      {"delay_ms", "INTEGER NOT NULL DEFAULT 0"},
  };
  std::vector<const Column*> missing;
  for (const Column& c : upgrades) {
    int64_t count = 0;
    TAVOLIN_TRY(conn.query(kColumnCount, {c.name}, [&](sqlite3_stmt* st) { count = sqlite3_column_int64(st, 0); }));
    if (count == 0) missing.push_back(&c);
  }
  if (missing.empty()) return {};
  TAVOLIN_TRY(conn.batch("BEGIN IMMEDIATE"));
  auto run = [&]() -> Result<void> {
    for (const Column* c : missing) {
      std::string alter = std::string("ALTER TABLE routes ADD COLUMN ") + c->name + " " + c->definition;
      TAVOLIN_TRY(conn.batch(alter.c_str()));
    }
    return conn.batch("COMMIT");
  };
  Result<void> done = run();
  if (!done) (void)conn.batch("ROLLBACK");
  return done;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  const bool memory = path == ":memory:";
  const std::string uri = memory ? path : fileURI(path);
  if (!memory) makeOwnerOnly(path);
  sqlite3* raw = nullptr;
  // One connection, guarded by our own lock, so SQLite's per-call mutex is
  // not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &raw, flags, nullptr);
  SqliteDB db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return fail(sqlite3_errstr(rc));
    return fail(dbError(db.get()));
  }
  sqlite3_extended_result_codes(db.get(), 0);

  auto impl = std::make_unique<Impl>();
  auto conn = impl->conn.lock();
  conn->db = std::move(db);

  if (!memory) {
    // Write-ahead log beside the file; writes that reached a client survive
    // a crash of the process (the OS keeps the log), and other processes wait
    // up to 5 s for a lock.
    TAVOLIN_TRY(conn->batch("PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  }
  TAVOLIN_TRY_WRAP(conn->batch(std::string(kSchema).c_str()), "init schema");

  TAVOLIN_TRY_WRAP(upgrade(*conn), "migrate");
  TAVOLIN_TRY_WRAP(conn->batch(std::string(kPositionIndex).c_str()), "migrate");
  // Statements prepared against the old table shape are dropped.
  conn->cache.clear();

  if (!memory) {
    sqlite3* second = nullptr;
    int crc = sqlite3_open_v2(uri.c_str(), &second, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                              nullptr);
    SqliteDB checkpoints(second);
    // The connection learns that the file is in WAL mode by reading it.
    // Without a second connection SQLite's own checkpoints stay on.
    if (crc == SQLITE_OK && sqlite3_exec(second, "PRAGMA schema_version", nullptr, nullptr, nullptr) == SQLITE_OK) {
      impl->checkpointer = std::make_unique<Checkpointer>(std::move(checkpoints));
      sqlite3_wal_hook(conn->db.get(), &Checkpointer::onCommit, impl->checkpointer.get());
    }
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Result<void> Store::Close() {
  auto conn = impl_->conn.lock();
  conn->cache.clear();
  impl_->kv.clear();
  if (!conn->db) return {};
  sqlite3_wal_hook(conn->db.get(), nullptr, nullptr);
  impl_->checkpointer.reset();
  sqlite3* db = conn->db.release();
  if (sqlite3_close(db) != SQLITE_OK) {
    Error err = dbError(db);
    sqlite3_close_v2(db);
    return fail(std::move(err));
  }
  return {};
}

Result<std::vector<Route>> Store::ListRoutes() const {
  std::vector<Route> routes;
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->query(kSelectRoutes, {}, [&](sqlite3_stmt* st) { routes.push_back(scanRoute(st)); }));
  return routes;
}

Result<Route> Store::GetRoute(int64_t id) const {
  std::optional<Route> found;
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->query(kSelectRoute, {id}, [&](sqlite3_stmt* st) { found = scanRoute(st); }));
  if (!found) return fail(Error::make("no rows in result set", kNoRows));
  return std::move(*found);
}

Result<Route> Store::SaveRoute(Route r) const {
  normalise(r);
  auto conn = impl_->conn.lock();
  if (r.ID != 0) {
    TAVOLIN_ASSIGN_OR_RETURN(int64_t changed,
                             conn->exec(kUpdateRoute, {r.Name, r.Host, r.Method, r.Path, r.Script, r.Type, r.Status,
                                                       r.Enabled, encode(r.auth), r.Position, r.UpdatedAt,
                                                       encodeHeaders(r.Headers), r.DelayMs, r.ID}));
    if (changed == 0) return fail(Error::make("route not found", kRouteNotFound));
    return r;
  }

  // The position query and the insert run under one lock hold, so two
  // concurrent inserts never get the same position.
  TAVOLIN_ASSIGN_OR_RETURN(int64_t next, conn->nextPosition());
  TAVOLIN_TRY(conn->insert(r, next));
  return r;
}

Result<size_t> Store::InsertRoutes(std::vector<Route> routes) const {
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->exec(kBegin, {}));
  std::optional<Error> failed;
  size_t done = conn->insertEach(routes, failed);
  // The routes before a failing one stay: what went in is committed either
  // way.
  if (auto c = conn->exec(kCommit, {}); !c) {
    (void)conn->exec(kRollback, {});
    return fail(failed ? std::move(*failed) : std::move(c.error()));
  }
  if (failed) return fail(std::move(*failed));
  return done;
}

Result<size_t> Store::ReplaceRoutes(std::vector<Route> routes) const {
  auto conn = impl_->conn.lock();
  std::vector<int64_t> old;
  TAVOLIN_TRY(conn->exec(kBegin, {}));
  auto run = [&]() -> Result<void> {
    TAVOLIN_TRY(conn->query(kRouteIDs, {}, [&](sqlite3_stmt* st) { old.push_back(sqlite3_column_int64(st, 0)); }));
    std::optional<Error> failed;
    conn->insertEach(routes, failed);
    if (failed) return fail(std::move(*failed));
    for (int64_t id : old) {
      TAVOLIN_TRY(conn->exec(kDeleteRoute, {id}));
      TAVOLIN_TRY(conn->exec(kDeleteScope, {RouteScope(id)}));
    }
    TAVOLIN_TRY(conn->exec(kCommit, {}));
    return {};
  };
  if (Result<void> s = run(); !s) {
    (void)conn->exec(kRollback, {});
    return fail(std::move(s.error()));
  }
  for (int64_t id : old) impl_->kv.eraseScope(RouteScope(id));
  return routes.size();
}

Result<void> Store::DeleteRoute(int64_t id) const {
  auto conn = impl_->conn.lock();
  // Both statements or neither: a failure never leaves a deleted route's
  // key/value scope behind.
  TAVOLIN_TRY(conn->batch("BEGIN IMMEDIATE"));
  auto run = [&]() -> Result<void> {
    TAVOLIN_TRY(conn->exec(kDeleteRoute, {id}));
    TAVOLIN_TRY(conn->exec(kDeleteScope, {RouteScope(id)}));
    return conn->batch("COMMIT");
  };
  Result<void> s = run();
  // The error that stopped the transaction is the one the caller can act
  // on; a failed ROLLBACK behind it would only hide that cause.
  if (!s) (void)conn->batch("ROLLBACK");
  impl_->kv.eraseScope(RouteScope(id));
  return s;
}

Result<std::optional<std::string>> Store::KVGet(std::string_view scope, std::string_view key) const {
  if (auto known = impl_->kv.find(scope, key)) return std::move(*known);
  std::optional<std::string> value;
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->query(kKVGet, {scope, key}, [&](sqlite3_stmt* st) { value = columnText(st, 0); }));
  impl_->kv.put(scope, key, value);
  return value;
}

Result<void> Store::KVSet(std::string_view scope, std::string_view key, std::string_view value) const {
  KVWrite w{scope, key, value, std::nullopt, false};
  return impl_->write(w);
}

Result<void> Store::KVDelete(std::string_view scope, std::string_view key) const {
  KVWrite w{scope, key, std::nullopt, std::nullopt, false};
  return impl_->write(w);
}

Result<void> Store::KVClear(std::string_view scope) const {
  auto conn = impl_->conn.lock();
  impl_->kv.eraseScope(scope);
  TAVOLIN_TRY(conn->exec(kDeleteScope, {scope}));
  return {};
}

Result<std::map<std::string, std::string>> Store::KVAll(std::string_view scope) const {
  std::map<std::string, std::string> all;
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->query(kKVAll, {scope}, [&](sqlite3_stmt* st) { all.emplace(columnText(st, 0), columnText(st, 1)); }));
  return all;
}

Result<std::string> Store::GetSetting(std::string_view key, std::string_view fallback) const {
  std::optional<std::string> value;
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->query(kGetSetting, {key}, [&](sqlite3_stmt* st) { value = columnText(st, 0); }));
  if (!value) return std::string(fallback);
  return std::move(*value);
}

Result<void> Store::SetSetting(std::string_view key, std::string_view value) const {
  auto conn = impl_->conn.lock();
  TAVOLIN_TRY(conn->exec(kSetSetting, {key, value}));
  return {};
}

std::string RouteScope(int64_t id) { return "route:" + std::to_string(id); }

}  // namespace tavolin::store
