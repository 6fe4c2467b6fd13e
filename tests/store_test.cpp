/*
 * Checks the route rules, the SQLite-backed store and its key/value cache. The RouteRecord tests
 * call plain functions on values: what a route's type, status, auth and headers mean, and how they
 * go to text and back. The Store tests save and read through a Store, in memory where one
 * connection is enough and in a temporary file where the test reopens it, inspects it or needs a
 * second connection. Failures inside the database are provoked from that second connection, mostly
 * with triggers that abort a chosen statement, so the error text a test expects is often the
 * trigger's own.
 */
#include "store/kv_cache.h"
#include "store/store.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace tavolin::store {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// Declare it before the Store that uses it: locals are destroyed in reverse order, so the database
// closes before its directory is removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavolin-store-XXXXXX").string();
    // mkdtemp writes the name it chose over the six X characters, so it needs the string's own
    // writable buffer. The directory it makes is the owner's alone.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Despite its name it doesn't stop the test: a failed open is recorded and gives null, as gtest's
// ASSERT macros can't be used in a function that returns a value. Callers that go on to use the
// store assert it first where a failure is plausible.
std::unique_ptr<Store> openOrDie(const std::string& path) {
  auto s = Store::Open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// The type stays empty, which makes it a script route, and no ID is set, so SaveRoute inserts it
// as a new one.
Route scriptRoute(std::string name, std::string path) {
  Route r;
  r.Name = std::move(name);
  r.Path = std::move(path);
  r.Script = "export default () => 'ok'";
  r.Enabled = true;
  return r;
}

// Runs plain SQL on a database file, outside the Store.
void rawSQL(const fs::path& file, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  // sqlite3_exec runs the statements in turn and stops at the first that fails, leaving its text
  // in err. With no error err stays null, which sqlite3_free accepts.
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  sqlite3_close(db);
}

TEST(RouteRecord, DerivedRules) {
  struct Case {
    std::string type;
    int64_t status;
    bool isStatic;
    std::string contentType;
    int64_t code;
    bool valid;
  };
  // Type names match by exact case, yet any type that isn't empty counts as static: "JSON" is
  // static but has no content type. Status 0 stands for 200. Other codes pass through unchanged,
  // and 100 to 999 are valid, so 99, 1000 and -1 come back as they are but are reported invalid.
  const std::vector<Case> cases = {
      {"", 0, false, "", 200, true},
      {"json", 0, true, "application/json", 200, true},
      {"xml", 201, true, "application/xml", 201, true},
      {"text", 100, true, "text/plain; charset=utf-8", 100, true},
      {"JSON", 999, true, "", 999, true},
      {"html", 99, true, "", 99, false},
      {"json", 1000, true, "application/json", 1000, false},
      {"json", -1, true, "application/json", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    Route r;
    r.Type = c.type;
    r.Status = c.status;
    EXPECT_EQ(IsStatic(r), c.isStatic);
    EXPECT_EQ(ContentType(r), c.contentType);
    EXPECT_EQ(StatusCode(r), c.code);
    EXPECT_EQ(ValidStatus(r), c.valid);
  }
}

TEST(RouteRecord, AuthNormalizeEncodeDecode) {
  // Each field is filled and the type is empty, so that every case below starts from the same
  // values and shows which of them its type keeps.
  Auth all{"", "u", "p", "t", "X-Key", "v"};
  struct Case {
    std::string type;
    Auth normalized;
    std::string encoded;
  };
  // A known type keeps its own fields and clears the rest, an unknown one such as "oauth2" keeps
  // its name alone, and an empty one keeps nothing. The encoded text then holds just the fields of
  // that type.
  const std::vector<Case> cases = {
      {"basic", {"basic", "u", "p", "", "", ""}, R"({"type":"basic","username":"u","password":"p"})"},
      {"bearer", {"bearer", "", "", "t", "", ""}, R"({"type":"bearer","token":"t"})"},
      {"apikey", {"apikey", "", "", "", "X-Key", "v"}, R"({"type":"apikey","header":"X-Key","value":"v"})"},
      {"oauth2", {"oauth2", "", "", "", "", ""}, R"({"type":"oauth2"})"},
      {"", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Auth a = all;
    a.Type = c.type;
    Auth n = Normalized(a);
    EXPECT_EQ(n, c.normalized);
    EXPECT_EQ(encode(n), c.encoded);
    // The round trip is exact because the value was normalized first: encoding drops the fields
    // foreign to the type, so a raw value could come back with less.
    EXPECT_EQ(decodeAuth(encode(n)), n);
  }
  // An empty type encodes as nothing, whatever else is set.
  Auth untyped = all;
  EXPECT_EQ(encode(untyped), "");
  // Escaping survives the round trip.
  Auth quoted{"bearer", "", "", "a\"b\\c\n\xE2\x80\xA8", "", ""};
  EXPECT_EQ(decodeAuth(encode(quoted)), quoted);
  // Bad text decodes without failing.
  EXPECT_EQ(decodeAuth(""), Auth{});
  EXPECT_EQ(decodeAuth("not json"), Auth{});
  // A token of the wrong type doesn't spoil the rest of a stored auth, and unknown members are
  // passed over. RouteFromJSON is stricter and refuses the same kind of mistake.
  EXPECT_EQ(decodeAuth(R"({"type":"bearer","token":5,"other":1})").Type, "bearer");
}

TEST(RouteRecord, JSONForm) {
  Route r = scriptRoute("n", "/p");
  r.ID = 3;
  json::object o = ToJSON(r);
  // The comparison is on the serialized text, so it fixes the order of the members too. Headers
  // and delay are unset here and leave no member behind, while an empty auth is still written with
  // its type.
  EXPECT_EQ(json::serialize(o),
            R"({"id":3,"name":"n","host":"","method":"","path":"/p","script":"export default () => 'ok'",)"
            R"("type":"","status":0,"enabled":true,"auth":{"type":""},"position":0,"updatedAt":0})");

  r.auth = {"bearer", "", "", "tok", "", ""};
  auto back = RouteFromJSON(json::value(ToJSON(r)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // Member names match whatever their case; wrong types are refused by name.
  auto cased = RouteFromJSON(json::parse(R"({"NAME":"x","Enabled":true,"AUTH":{"Type":"basic"}})"));
  ASSERT_TRUE(cased);
  EXPECT_EQ(cased->Name, "x");
  EXPECT_TRUE(cased->Enabled);
  EXPECT_EQ(cased->auth.Type, "basic");
  auto bad = RouteFromJSON(json::parse(R"({"status":"200"})"));
  ASSERT_FALSE(bad);
  // The error gives the path of the member in the route's own spelling, here "route.status", so a
  // caller can show where the input is wrong.
  EXPECT_EQ(bad.error().message(), "route.status: expected an integer");
  EXPECT_FALSE(RouteFromJSON(json::parse(R"({"auth":{"token":1}})")));
  EXPECT_FALSE(RouteFromJSON(json::parse("[1]")));
}

TEST(RouteRecord, HeaderRules) {
  struct Case {
    std::string name, value, want;  // want "" for no problem
  };
  // Token characters and length decide first whether a name is acceptable, then the names kept for
  // the listener are refused whatever their case, and last the value is checked. An empty value
  // and a tab are fine. The NUL case gives its length of 3, because a plain literal would end at
  // the NUL and pass.
  const std::vector<Case> cases = {
      {"X-Upstream", "a, b", ""},
      {"set-cookie", "id=1; Path=/; HttpOnly", ""},
      {"Content-Type", "text/html; charset=utf-8", ""},
      {"X-Tab", "a\tb", ""},
      {"!#$%&'*+-.^_`|~09az", "", ""},
      {"", "x", "header name is empty"},
      {"X Y", "x", "header name \"X Y\" is not a token (letters, digits and !#$%&'*+-.^_`|~)"},
      {"X:Y", "x", "header name \"X:Y\" is not a token (letters, digits and !#$%&'*+-.^_`|~)"},
      {"Content-Length", "3", "header \"Content-Length\" is set by the listener"},
      {"transfer-encoding", "chunked", "header \"transfer-encoding\" is set by the listener"},
      {"CONNECTION", "close", "header \"CONNECTION\" is set by the listener"},
      {"X-A", "a\r\nX-B: b", "header \"X-A\": the value holds a line break or NUL"},
      {"X-A", "a\nb", "header \"X-A\": the value holds a line break or NUL"},
      {"X-A", std::string("a\0b", 3), "header \"X-A\": the value holds a line break or NUL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // HeaderProblem gives no value for a good header, which value_or turns into the empty text the
    // table uses for "no problem".
    EXPECT_EQ(HeaderProblem({c.name, c.value}).value_or(""), c.want);
  }
  Route r;
  r.Type = "json";
  r.Headers = {{"X-A", "1"}};
  // Both ends of the range are allowed: 0 and 600000 pass, and the checks after the loop show that
  // one step beyond either end is refused.
  for (int64_t delay : {0, 1, 600000}) {
    r.DelayMs = delay;
    EXPECT_FALSE(HeadersProblem(r)) << delay;
  }
  r.DelayMs = 600001;
  EXPECT_EQ(HeadersProblem(r).value_or(""), "delay 600001 ms is out of range (0-600000)");
  r.DelayMs = -1;
  EXPECT_EQ(HeadersProblem(r).value_or(""), "delay -1 ms is out of range (0-600000)");
  // Back in range, so that the delay can't be the problem reported and the header added next must
  // be.
  r.DelayMs = 0;
  r.Headers.push_back({"Connection", "close"});
  EXPECT_EQ(HeadersProblem(r).value_or(""), "header \"Connection\" is set by the listener");

  // The database's text form.
  EXPECT_EQ(encodeHeaders({}), "");
  EXPECT_EQ(encodeHeaders({{"X-A", "1"}, {"Set-Cookie", "a=\"b\""}}),
            R"([{"name":"X-A","value":"1"},{"name":"Set-Cookie","value":"a=\"b\""}])");
  // Two headers of one name stay two, in their order. A map would lose one of them, which matters
  // for Set-Cookie.
  EXPECT_EQ(decodeHeaders(encodeHeaders({{"X-A", "1"}, {"X-A", "2"}})), (std::vector<Header>{{"X-A", "1"}, {"X-A", "2"}}));
  EXPECT_TRUE(decodeHeaders("").empty());
  EXPECT_TRUE(decodeHeaders("not json").empty());
}

TEST(RouteRecord, KeptHeadersOfARecordedAnswer) {
  // The recorded headers mix those worth replaying with those that belonged to one transfer:
  // dates, lengths, encodings, and what HTTP ties to a single connection. "x-hop" is among the
  // latter because the Connection header names it. The pseudo-header and the value with a line
  // break could not be sent as ordinary headers.
  const std::vector<Header> answer = {
      {"date", "Mon, 01 Jan 2024 00:00:00 GMT"},
      {"content-type", "text/html; charset=utf-8"},
      {"Content-Length", "12"},
      {"Content-Encoding", "gzip"},
      {"Connection", "keep-alive, X-Hop"},
      {"Keep-Alive", "timeout=5"},
      {"Transfer-Encoding", "chunked"},
      {"Proxy-Authenticate", "Basic"},
      {"x-hop", "one connection's"},
      {":status", "200"},
      {"set-cookie", "a=1"},
      {"Set-Cookie", "b=2"},
      {"location", "/next"},
      {"Cache-Control", "no-store"},
      {"X-Split", "a\nb"},
  };
  // Kept names take their usual capitals and both cookies stay, in order. The Content-Type stays
  // because text/html differs from the type's own text/plain. In the next check it goes, since the
  // comparison ignores case and outer spaces: " Application/JSON " equals application/json.
  EXPECT_EQ(KeptHeaders(answer, "text/plain; charset=utf-8"),
            (std::vector<Header>{{"Content-Type", "text/html; charset=utf-8"},
                                 {"Set-Cookie", "a=1"},
                                 {"Set-Cookie", "b=2"},
                                 {"Location", "/next"},
                                 {"Cache-Control", "no-store"}}));
  // The type's own Content-Type is left to the type.
  EXPECT_EQ(KeptHeaders({{"Content-Type", " Application/JSON "}, {"X-A", "1"}}, "application/json"),
            (std::vector<Header>{{"X-A", "1"}}));
}

TEST(RouteRecord, HeadersAndDelayInTheJSONForm) {
  Route r;
  r.ID = 1;
  r.Type = "text";
  r.Status = 302;
  r.Headers = {{"Location", "/next"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}};
  r.DelayMs = 250;
  r.Enabled = true;
  // Headers and delay, once set, are written between the status and the enabled flag. The text is
  // compared whole, so moving a member or adding one breaks this check.
  EXPECT_EQ(json::serialize(ToJSON(r)),
            R"({"id":1,"name":"","host":"","method":"","path":"","script":"","type":"text","status":302,)"
            R"("headers":[{"name":"Location","value":"/next"},{"name":"Set-Cookie","value":"a=1"},)"
            R"({"name":"Set-Cookie","value":"b=2"}],"delayMs":250,"enabled":true,"auth":{"type":""},)"
            R"("position":0,"updatedAt":0})");
  auto back = RouteFromJSON(json::value(ToJSON(r)));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // Without them the form is the one every older file has (see JSONForm);
  // null reads as none, and member names match whatever their case.
  auto none = RouteFromJSON(json::parse(R"({"headers":null,"delayMs":null})"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Headers.empty());
  EXPECT_EQ(none->DelayMs, 0);
  // A number with no fraction counts as an integer even when written 5.0, while 1.5 is refused in
  // the table below.
  auto cased = RouteFromJSON(json::parse(R"({"Headers":[{"NAME":"X-A","Value":"1"}],"DELAYMS":5.0})"));
  ASSERT_TRUE(cased) << cased.error().message();
  EXPECT_EQ(cased->Headers, (std::vector<Header>{{"X-A", "1"}}));
  EXPECT_EQ(cased->DelayMs, 5);

  struct Bad {
    const char* text;
    const char* want;
  };
  // Unlike the database's text form, which reads as no headers when it is bad, this input is
  // refused. The path carries the index from 0: in the third case the first header is good, so the
  // error names headers[1].
  const Bad bad[] = {
      {R"({"headers":{"X-A":"1"}})", "route.headers: expected an array"},
      {R"({"headers":["X-A: 1"]})", "route.headers[0]: expected an object"},
      {R"({"headers":[{"name":"X-A","value":"1"},{"name":2}]})", "route.headers[1].name: expected a string"},
      {R"({"headers":[{"name":"X-A","value":1}]})", "route.headers[0].value: expected a string"},
      {R"({"delayMs":"100"})", "route.delayMs: expected an integer"},
      {R"({"delayMs":1.5})", "route.delayMs: expected an integer"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    auto got = RouteFromJSON(json::parse(b.text));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), b.want);
  }
}

TEST(RouteRecord, TypeOfAContentType) {
  // The part before the semicolon decides, whatever its case. A subtype ending in +json or +xml
  // counts as JSON or XML, and other text types become "text". The line-delimited formats hold
  // many JSON values, not one document, and so give no type, like images and empty input.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"application/json", "json"},      {"Application/JSON; charset=utf-8", "json"},
      {"application/problem+json", "json"}, {"text/json", "json"},
      {"text/xml", "xml"},               {"application/atom+xml", "xml"},
      {"text/html", "text"},             {"text/plain;charset=iso-8859-1", "text"},
      {"image/png", ""},                 {"application/octet-stream", ""},
      {"application/x-ndjson", ""},      {"application/jsonl", ""},
      {"", ""},
  };
  for (const auto& [mime, type] : cases) {
    SCOPED_TRACE(mime);
    EXPECT_EQ(routeTypeFor(mime), type);
  }
}

TEST(Store, OpenCreatesFileAndReopens) {
  TempDir dir;
  fs::path file = dir.path() / "tavolin.db";
  {
    auto s = openOrDie(file.string());
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->SaveRoute(scriptRoute("a", "/a")));
    ASSERT_TRUE(s->KVSet("shared", "k", "1"));
    // The -wal file beside the database shows that the store works in write-ahead mode. It is
    // looked for before Close, as SQLite normally removes it when the last connection closes.
    EXPECT_TRUE(fs::exists(file.string() + "-wal"));
    ASSERT_TRUE(s->Close());
    EXPECT_FALSE(s->ListRoutes());  // closed
  }
  // The block above has ended, so the first store is gone and what is read here came from the
  // file, not from memory.
  auto s = openOrDie(file.string());
  auto routes = s->ListRoutes();
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  EXPECT_EQ((*routes)[0].Name, "a");
  EXPECT_EQ(s->KVGet("shared", "k").value(), "1");
}

// The database holds route credentials: it and its -wal and -shm files are
// the owner's alone under a umask that lets others read, whether the file
// is new or an older run left it readable.
TEST(Store, FilesAreTheOwnersAloneWhateverTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process, so the old one is kept and put back after the loop.
  // Under 022 a new file would normally be readable by group and others.
  const mode_t saved = ::umask(022);
  struct Case {
    const char* name;
    bool existing;
  };
  for (const Case& c : {Case{"new", false}, Case{"left readable", true}}) {
    SCOPED_TRACE(c.name);
    fs::path file = dir.path() / (std::string(c.name) + ".db");
    if (c.existing) {
      // Closing the raw connection leaves a plain database file already in write-ahead mode, which
      // is then made readable to all, as the case needs.
      rawSQL(file, "PRAGMA journal_mode=WAL; CREATE TABLE t (x);");
      fs::permissions(file, fs::perms(0644));
    }
    auto s = openOrDie(file.string());
    ASSERT_TRUE(s);
    // A write makes SQLite create the -wal and -shm files, and the open store keeps them there
    // while the loop looks at their modes.
    ASSERT_TRUE(s->SetSetting("k", "v"));
    for (const std::string suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      struct stat sb {};
      ASSERT_EQ(::stat((file.string() + suffix).c_str(), &sb), 0);
      // The mask leaves out the file type, which st_mode holds as well, so the comparison sees
      // only the permissions.
      EXPECT_EQ(sb.st_mode & 0777, 0600u);
    }
  }
  ::umask(saved);
}

TEST(Store, PathWithURICharacters) {
  TempDir dir;
  // In an SQLite URI "?" starts the parameters, "#" the fragment and "%" an escape. Finding the
  // file under this very name shows that the path was taken literally.
  fs::path file = dir.path() / "odd?name#1%.db";
  auto s = openOrDie(file.string());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting("k", "v"));
  EXPECT_TRUE(fs::exists(file));
}

TEST(Store, OpenFailures) {
  TempDir dir;
  // The database file is created when missing, but not the directory it should lie in.
  EXPECT_FALSE(Store::Open((dir.path() / "missing" / "x.db").string()));

  // A "routes" that is a view cannot be altered: the upgrade fails.
  fs::path file = dir.path() / "view.db";
  rawSQL(file, "CREATE VIEW routes AS SELECT 1 AS id;");
  auto s = Store::Open(file.string());
  ASSERT_FALSE(s);
  // The prefix tells a failed upgrade from a file that can't be opened at all. The text after it
  // is left unchecked, since SQLite words it.
  EXPECT_TRUE(s.error().message().starts_with("migrate: ")) << s.error().message();

  fs::path junk = dir.path() / "junk.db";
  {
    FILE* f = fopen(junk.c_str(), "w");
    fputs("this is not a database, not at all, it is just a text file of some length..........", f);
    fclose(f);
  }
  auto j = Store::Open(junk.string());
  ASSERT_FALSE(j);
}

TEST(Store, UpgradesOldRoutesTable) {
  TempDir dir;
  fs::path file = dir.path() / "old.db";
  // This table has no auth, type, status, headers or delay. Its row must survive the upgrade with
  // those read as unset: a script route with no auth and status 0, still at position 4.
  rawSQL(file,
         "CREATE TABLE routes (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '',"
         " host TEXT NOT NULL DEFAULT '', method TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '/',"
         " script TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,"
         " position INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0);"
         "INSERT INTO routes (name, path, script, position) VALUES ('old', '/o', 'x', 4);");
  auto s = openOrDie(file.string());
  ASSERT_TRUE(s);
  auto routes = s->ListRoutes();
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  const Route& r = (*routes)[0];
  EXPECT_EQ(r.Name, "old");
  EXPECT_EQ(r.Type, "");
  EXPECT_EQ(r.Status, 0);
  EXPECT_EQ(r.auth, Auth{});
  EXPECT_TRUE(r.Enabled);
  EXPECT_EQ(r.Position, 4);
  // The new columns are usable at once.
  Route saved = r;
  saved.Type = "json";
  saved.auth.Type = "bearer";
  saved.auth.Token = "t";
  ASSERT_TRUE(s->SaveRoute(saved));
  EXPECT_EQ(s->GetRoute(r.ID)->auth.Token, "t");
  // The store is closed before the file is opened again, so the second open meets the upgraded
  // table as a new process would.
  s.reset();
  EXPECT_TRUE(openOrDie(file.string()));  // a second open finds nothing to add
}

// The schema before headers and delays: the design's twelve columns.
constexpr const char* kPreviousSchema =
    "CREATE TABLE routes (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '',"
    " host TEXT NOT NULL DEFAULT '', method TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '/',"
    " script TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1, auth TEXT NOT NULL DEFAULT '',"
    " type TEXT NOT NULL DEFAULT '', status INTEGER NOT NULL DEFAULT 0, position INTEGER NOT NULL DEFAULT 0,"
    " updated_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE kv (scope TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL, PRIMARY KEY (scope, key));"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);";

TEST(Store, OpensADatabaseOfThePreviousSchema) {
  TempDir dir;
  fs::path file = dir.path() / "previous.db";
  rawSQL(file, kPreviousSchema);
  // The row and the pair are written without the store, just as the earlier schema holds them,
  // auth as its JSON text. All of it must read the same after the upgrade, down to the update time
  // of 17.
  rawSQL(file,
         "INSERT INTO routes (name, path, script, type, status, auth, position, updated_at)"
         " VALUES ('Page', '/page', '<p>hi</p>', 'text', 200, '{\"type\":\"bearer\",\"token\":\"t\"}', 3, 17);"
         "INSERT INTO kv VALUES ('route:1', 'n', '1');");
  auto s = openOrDie(file.string());
  ASSERT_TRUE(s);
  auto routes = s->ListRoutes();
  ASSERT_TRUE(routes) << routes.error().message();
  ASSERT_EQ(routes->size(), 1u);
  Route r = (*routes)[0];
  EXPECT_EQ(r.Name, "Page");
  EXPECT_EQ(r.Script, "<p>hi</p>");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.auth.Token, "t");
  EXPECT_EQ(r.Position, 3);
  EXPECT_EQ(r.UpdatedAt, 17);
  EXPECT_TRUE(r.Headers.empty());
  EXPECT_EQ(r.DelayMs, 0);
  EXPECT_EQ(s->KVGet("route:1", "n")->value_or(""), "1");

  // The row's type is "text", so saving keeps the headers and the delay. On a script route
  // SaveRoute would clear both and the check after reopening would prove nothing.
  r.Headers = {{"Content-Type", "text/html"}, {"X-A", "1"}};
  r.DelayMs = 40;
  ASSERT_TRUE(s->SaveRoute(r));
  s.reset();
  s = openOrDie(file.string());  // nothing left to add
  ASSERT_TRUE(s);
  auto again = s->GetRoute(r.ID);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Headers, r.Headers);
  EXPECT_EQ(again->DelayMs, 40);
}

TEST(Store, UpgradeAddsAllColumnsOrNone) {
  TempDir dir;
  fs::path file = dir.path() / "odd.db";
  // The last column to add is there under another case: SQLite refuses to
  // add it, after the ones before it were added in the same transaction.
  rawSQL(file,
         "CREATE TABLE routes (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL DEFAULT '',"
         " host TEXT NOT NULL DEFAULT '', method TEXT NOT NULL DEFAULT '', path TEXT NOT NULL DEFAULT '/',"
         " script TEXT NOT NULL DEFAULT '', enabled INTEGER NOT NULL DEFAULT 1,"
         " position INTEGER NOT NULL DEFAULT 0, updated_at INTEGER NOT NULL DEFAULT 0, DELAY_MS INTEGER);");
  auto s = Store::Open(file.string());
  ASSERT_FALSE(s);
  // SQLite compares column names without regard to case, so DELAY_MS and delay_ms clash and the
  // last step of the upgrade fails.
  EXPECT_EQ(s.error().message(), "migrate: duplicate column name: delay_ms");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM pragma_table_info('routes')", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 10) << "no column of the failed upgrade stays";
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// Files made before the index get it at their next open.
TEST(Store, OpenAddsThePositionIndex) {
  TempDir dir;
  fs::path file = dir.path() / "old.db";
  // kSchema makes the tables without the index, which the check before the first open confirms.
  rawSQL(file, std::string(kSchema).c_str());
  // Each call reads the schema over its own connection and joins the SQL of the table's indexes
  // into one text. A second index would lengthen that text, so the comparisons below show that
  // there is exactly one. The null check covers indexes SQLite makes itself, which have no SQL.
  auto indexes = [&] {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    std::string sql;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'routes'", -1, &st,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        if (const unsigned char* t = sqlite3_column_text(st, 0)) sql += reinterpret_cast<const char*>(t);
      }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return sql;
  };
  EXPECT_EQ(indexes(), "");
  // The store is closed in the same statement: opening it is enough to add the index.
  openOrDie(file.string()).reset();
  EXPECT_EQ(indexes(), "CREATE INDEX routes_position ON routes (position, id)");
  openOrDie(file.string()).reset();  // and keep it as it is
  EXPECT_EQ(indexes(), "CREATE INDEX routes_position ON routes (position, id)");
}

// Many routes in one transaction, a savepoint each: a failing route ends
// the insert with its error, the routes before it stored, none after it.
TEST(Store, InsertRoutesKeepsThoseBeforeAFailure) {
  TempDir dir;
  fs::path file = dir.path() / "t.db";
  auto s = openOrDie(file.string());
  Route existing = scriptRoute("existing", "/e");
  ASSERT_TRUE(s->SaveRoute(existing));
  // The trigger refuses one route by its name, so the third of the four fails after two have gone
  // in, and "c" is never reached.
  rawSQL(file,
         "CREATE TRIGGER refuse BEFORE INSERT ON routes WHEN NEW.name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); "
         "END;");

  std::vector<Route> batch;
  for (const char* name : {"a", "b", "bad", "c"}) batch.push_back(scriptRoute(name, std::string("/") + name));
  batch[0].ID = 77;        // not looked at
  batch[0].Position = 99;  // nor this
  batch[1].Type = "text";  // stored as SaveRoute stores it: status 200
  batch[1].auth = Auth{"bearer", "user", "", "tok", "", ""};
  auto r = s->InsertRoutes(batch);
  ASSERT_FALSE(r);
  // The database's own message reaches the caller, here the text given to RAISE.
  EXPECT_EQ(r.error().message(), "refused");

  auto names = [&] {
    std::vector<std::string> out;
    std::vector<Route> list = s->ListRoutes().value();
    for (const Route& x : list) out.push_back(x.Name + "@" + std::to_string(x.Position));
    return out;
  };
  // New routes go to the end, after "existing" at 0, in the order of the batch. The position of 99
  // set on the first had no effect.
  EXPECT_EQ(names(), (std::vector<std::string>{"existing@0", "a@1", "b@2"}));
  auto list = s->ListRoutes().value();
  EXPECT_NE(list[1].ID, 77);
  EXPECT_GT(list[1].UpdatedAt, 0);
  EXPECT_EQ(list[2].Status, 200);
  // The username is gone: a bearer auth keeps its token only, normalized here as it is by
  // SaveRoute.
  EXPECT_EQ(list[2].auth, (Auth{"bearer", "", "", "tok", "", ""}));

  // The store goes on: the same batch without the refused route.
  batch.erase(batch.begin() + 2);
  auto ok = s->InsertRoutes(batch);
  ASSERT_TRUE(ok) << ok.error().message();
  // The result counts the routes stored. Those left by the failed call stay as well, so "a" and
  // "b" now appear twice, at new positions from 3 on.
  EXPECT_EQ(*ok, 3u);
  EXPECT_EQ(names(), (std::vector<std::string>{"existing@0", "a@1", "b@2", "a@3", "b@4", "c@5"}));
  // An empty batch is a success with 0 routes. The fallback of 99 would show up if it were an
  // error instead.
  EXPECT_EQ(s->InsertRoutes({}).value_or(99), 0u);
}

// The new routes and the deletion of the old ones commit together or not
// at all.
TEST(Store, ReplaceRoutesIsAllOrNothing) {
  TempDir dir;
  fs::path file = dir.path() / "t.db";
  auto s = openOrDie(file.string());
  auto old = s->SaveRoute(scriptRoute("old", "/old"));
  ASSERT_TRUE(old);
  ASSERT_TRUE(s->KVSet(RouteScope(old->ID), "k", "1"));
  ASSERT_TRUE(s->KVSet("shared", "k", "2"));
  auto names = [&] {
    std::vector<std::string> out;
    std::vector<Route> list = s->ListRoutes().value();
    for (const Route& x : list) out.push_back(x.Name);
    return out;
  };
  // "bad" is an ordinary name that only the first trigger objects to. With the triggers gone the
  // same two routes go in below.
  std::vector<Route> next = {scriptRoute("a", "/a"), scriptRoute("bad", "/bad")};

  struct Case {
    const char* name;
    const char* trigger;
  };
  // The two cases fail at different stages. In the first, "a" is already inserted when "bad" is
  // refused; in the second, the new routes' inserts succeed and clearing the old route's pairs
  // fails. Either way the old route and its state must be untouched.
  for (const Case& c : {Case{"an insert fails", "BEFORE INSERT ON routes WHEN NEW.name = 'bad'"},
                        Case{"a delete fails", "BEFORE DELETE ON kv"}}) {
    SCOPED_TRACE(c.name);
    rawSQL(file, (std::string("CREATE TRIGGER refuse ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'refused'); END;").c_str());
    auto r = s->ReplaceRoutes(next);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "refused");
    EXPECT_EQ(names(), (std::vector<std::string>{"old"}));
    EXPECT_EQ(s->KVGet(RouteScope(old->ID), "k").value(), "1");
    // Both cases use the same trigger name, so it has to go before the next one can be created,
    // and before the replacement that should succeed.
    rawSQL(file, "DROP TRIGGER refuse;");
  }

  auto r = s->ReplaceRoutes(next);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "bad"}));
  // The outer value() shows that the read worked, and the empty optional inside it that the key is
  // gone. The shared scope belongs to no route and stays.
  EXPECT_EQ(s->KVGet(RouteScope(old->ID), "k").value(), std::nullopt) << "the old route's state goes with it";
  EXPECT_EQ(s->KVGet("shared", "k").value(), "2");
}

TEST(Store, SaveRouteNormalises) {
  auto s = openOrDie(":memory:");
  struct Case {
    std::string type;
    int64_t status;
    std::string wantType;
    int64_t wantStatus;
  };
  // A type that isn't exactly json, xml or text is saved as a script route, and a script route has
  // status 0 whatever was given. A static route with status 0 gets 200. The range isn't checked
  // here: 1000 is stored as it is, and ValidStatus has to be asked before saving.
  const std::vector<Case> cases = {
      {"JSON", 404, "", 0}, {"html", 200, "", 0}, {"text", 0, "text", 200},
      {"json", 1000, "json", 1000}, {"", 201, "", 0}, {"xml", 201, "xml", 201},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " " + std::to_string(c.status));
    Route r = scriptRoute("r", "/r");
    r.Type = c.type;
    r.Status = c.status;
    auto saved = s->SaveRoute(r);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Type, c.wantType);
    EXPECT_EQ(saved->Status, c.wantStatus);
    auto stored = s->GetRoute(saved->ID);
    ASSERT_TRUE(stored);
    // The route returned by SaveRoute is the stored one, with its new ID, position and time, so
    // callers needn't read it back.
    EXPECT_EQ(*stored, *saved);
  }

  Route basic = scriptRoute("b", "/b");
  basic.auth = {"basic", "u", "p", "tok", "H", "v"};
  auto b = s->SaveRoute(basic);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->auth, (Auth{"basic", "u", "p", "", "", ""}));
  EXPECT_EQ(s->GetRoute(b->ID)->auth, b->auth);

  // Texts are kept exactly as given, and the time is set.
  Route raw = scriptRoute("  spaced  ", " /x ");
  raw.Host = " H ";
  auto rs = s->SaveRoute(raw);
  ASSERT_TRUE(rs);
  EXPECT_EQ(s->GetRoute(rs->ID)->Path, " /x ");
  EXPECT_EQ(rs->Name, "  spaced  ");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  // The update time is in milliseconds. A minute either way is enough to catch a time left at 0 or
  // given in seconds.
  EXPECT_LE(std::abs(now - rs->UpdatedAt), 60'000);

  // A static route keeps its headers and delay; a script route has none.
  Route page = scriptRoute("page", "/page");
  page.Type = "text";
  page.Headers = {{"Content-Type", "text/html"}};
  page.DelayMs = 5;
  auto ps = s->SaveRoute(page);
  ASSERT_TRUE(ps);
  EXPECT_EQ(s->GetRoute(ps->ID)->Headers, page.Headers);
  EXPECT_EQ(s->GetRoute(ps->ID)->DelayMs, 5);
  // The page still has no ID, as SaveRoute returned its result instead of changing it, so this
  // inserts a second route and leaves the static one alone.
  page.Type = "";
  auto script = s->SaveRoute(page);
  ASSERT_TRUE(script);
  EXPECT_TRUE(script->Headers.empty());
  EXPECT_EQ(script->DelayMs, 0);
  EXPECT_EQ(*s->GetRoute(script->ID), *script);
}

TEST(Store, PositionsAndOrder) {
  auto s = openOrDie(":memory:");
  Route r = scriptRoute("first", "/1");
  r.Position = 42;  // ignored on insert
  auto first = s->SaveRoute(r);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Position, 0);

  auto second = s->SaveRoute(scriptRoute("second", "/2"));
  auto third = s->SaveRoute(scriptRoute("third", "/3"));
  ASSERT_TRUE(second && third);
  Route moved = *third;
  // An update keeps the position it is given, unlike an insert. The next new route goes one past
  // the highest, 7 + 1 = 8, and not to 3, the number of routes stored.
  moved.Position = 7;
  ASSERT_TRUE(s->SaveRoute(moved));
  auto fourth = s->SaveRoute(scriptRoute("fourth", "/4"));
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->Position, 8);

  // Equal positions list in id order.
  Route tie = *fourth;
  // "fourth" now shares position 1 with "second", whose smaller ID lists it first. The order is by
  // position 0, 1, 1, 7, so "third" comes last.
  tie.Position = 1;
  ASSERT_TRUE(s->SaveRoute(tie));
  auto list = s->ListRoutes();
  ASSERT_TRUE(list);
  std::vector<std::string> names;
  for (const Route& x : *list) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "second", "fourth", "third"}));
}

TEST(Store, UpdateMissingAndDelete) {
  auto s = openOrDie(":memory:");
  Route ghost = scriptRoute("ghost", "/g");
  // A route with an ID is an update, and one that matches no row fails instead of inserting, as
  // the empty list below confirms.
  ghost.ID = 99;
  auto missing = s->SaveRoute(ghost);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "route not found");
  EXPECT_TRUE(missing.error().is(kRouteNotFound));
  EXPECT_TRUE(s->ListRoutes()->empty());

  auto gone = s->GetRoute(99);
  ASSERT_FALSE(gone);
  // Reading and updating report a missing route with different errors, so callers must test for
  // the one that belongs to their call.
  EXPECT_TRUE(gone.error().is(kNoRows));

  auto a = s->SaveRoute(scriptRoute("a", "/a"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->KVSet(RouteScope(a->ID), "count", "3"));
  // A pair under the next ID and one in the shared scope stand by, to show that the deletion
  // clears the scope of its own route and no other.
  ASSERT_TRUE(s->KVSet(RouteScope(a->ID + 1), "other", "1"));
  ASSERT_TRUE(s->KVSet("shared", "k", "\"v\""));
  ASSERT_TRUE(s->DeleteRoute(a->ID));
  EXPECT_TRUE(s->KVAll(RouteScope(a->ID))->empty());
  EXPECT_EQ(s->KVAll(RouteScope(a->ID + 1))->size(), 1u);
  EXPECT_EQ(s->KVGet("shared", "k").value(), "\"v\"");
  EXPECT_TRUE(s->DeleteRoute(12345));  // a missing id is no error

  // Ids are never handed out twice.
  auto b = s->SaveRoute(scriptRoute("b", "/b"));
  ASSERT_TRUE(b);
  // The table was empty again when "b" was saved, and plain SQLite row IDs would have started
  // over. AUTOINCREMENT remembers the highest ID, so a new route can't be mistaken for a deleted
  // one.
  EXPECT_GT(b->ID, a->ID);
}

TEST(Store, DeleteRouteIsAtomic) {
  TempDir dir;
  fs::path file = dir.path() / "t.db";
  auto s = openOrDie(file.string());
  auto a = s->SaveRoute(scriptRoute("a", "/a"));
  ASSERT_TRUE(a);
  ASSERT_TRUE(s->KVSet(RouteScope(a->ID), "k", "1"));
  // Make the second statement fail: the route must survive.
  rawSQL(file, "CREATE TRIGGER no_kv_delete BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'kv locked'); END;");
  // Deleting a route removes its row and its key/value pairs in one transaction. With the pairs
  // refused, the row comes back too, and the pair can still be read.
  auto del = s->DeleteRoute(a->ID);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().message(), "kv locked");
  EXPECT_TRUE(s->GetRoute(a->ID));
  EXPECT_EQ(s->KVGet(RouteScope(a->ID), "k").value(), "1");
  // The store stays usable.
  EXPECT_TRUE(s->SetSetting("after", "1"));
}

TEST(Store, KeyValueAndSettings) {
  auto s = openOrDie(":memory:");
  auto none = s->KVGet("shared", "missing");
  ASSERT_TRUE(none);
  // Two layers answer different questions: the outer one whether the read worked, the inner one
  // whether the key exists. A missing key is therefore no error.
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(s->KVSet("shared", "k", "1"));
  ASSERT_TRUE(s->KVSet("shared", "k", "2"));
  ASSERT_TRUE(s->KVSet("shared", "a", ""));
  ASSERT_TRUE(s->KVSet("route:1", "k", "x"));
  auto all = s->KVAll("shared");
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (std::map<std::string, std::string>{{"a", ""}, {"k", "2"}}));
  auto empty = s->KVGet("shared", "a");
  ASSERT_TRUE(empty && empty->has_value());
  // An empty value is stored and found as such, which is not the same as a missing key.
  EXPECT_EQ(**empty, "");
  ASSERT_TRUE(s->KVDelete("shared", "k"));
  // Deleting a key that isn't there succeeds, so callers needn't look first.
  ASSERT_TRUE(s->KVDelete("shared", "never"));
  EXPECT_EQ(s->KVAll("shared")->size(), 1u);
  ASSERT_TRUE(s->KVClear("shared"));
  EXPECT_TRUE(s->KVAll("shared")->empty());
  EXPECT_EQ(s->KVAll("route:1")->size(), 1u);

  // Keys and values are data, never SQL.
  ASSERT_TRUE(s->KVSet("shared", "'); DROP TABLE kv; --", "\0x"));
  // The scope was cleared just before, so the one pair counted is the one whose key looks like
  // SQL. The table is still there to be counted.
  EXPECT_EQ(s->KVAll("shared")->size(), 1u);

  EXPECT_EQ(s->GetSetting("http_addr", "127.0.0.1:8787"), "127.0.0.1:8787");
  ASSERT_TRUE(s->SetSetting("http_addr", "0.0.0.0:1"));
  ASSERT_TRUE(s->SetSetting("http_addr", "0.0.0.0:2"));
  EXPECT_EQ(s->GetSetting("http_addr", "x"), "0.0.0.0:2");

  // ScopedKV fixes the scope once and passes the rest to the store: what it writes as "n" is found
  // in the store under "route:5". It holds a bare pointer, so the store has to outlive it.
  ScopedKV kv(s.get(), RouteScope(5));
  ASSERT_TRUE(kv.Set("n", "5"));
  EXPECT_EQ(kv.Get("n")->value_or(""), "5");
  EXPECT_EQ(s->KVGet("route:5", "n")->value_or(""), "5");
  EXPECT_EQ(kv.All()->size(), 1u);
  ASSERT_TRUE(kv.Delete("n"));
  EXPECT_FALSE(kv.Get("n")->has_value());
}

// A missing key gives the fallback; a read that fails is an error, not the
// fallback.
TEST(Store, GetSettingReportsReadErrors) {
  TempDir dir;
  fs::path file = dir.path() / "tavolin.db";
  auto s = openOrDie(file.string());
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SetSetting("empty", ""));
  EXPECT_EQ(s->GetSetting("missing", "fallback"), "fallback");
  // A setting saved as empty text is a value like others and isn't replaced by the fallback.
  EXPECT_EQ(s->GetSetting("empty", "fallback"), "");
  // Renaming the table from outside makes the next read fail in SQLite while the store stays open.
  // Giving the fallback here would hide the failure.
  rawSQL(file, "ALTER TABLE settings RENAME TO kept;");
  auto broken = s->GetSetting("empty", "fallback");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "no such table: settings");
}

TEST(Store, ConcurrentReadersAndWriters) {
  TempDir dir;
  auto s = openOrDie((dir.path() / "c.db").string());
  ASSERT_TRUE(s);
  constexpr int kThreads = 8, kOps = 200;
  std::vector<std::thread> threads;
  // The threads only count failures, and the test asserts once they have been joined, so one bad
  // call doesn't stop a thread midway.
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ScopedKV kv(s.get(), RouteScope(t));
      for (int i = 0; i < kOps; ++i) {
        if (!kv.Set("k" + std::to_string(i), std::to_string(i))) ++failures;
        // Key i / 2 was written earlier by the same thread. Only the success of the read is
        // counted here, not its value.
        if (!kv.Get("k" + std::to_string(i / 2))) ++failures;
        // True at 0, 50, 100 and 150, so each of the 8 threads inserts 4 routes, 32 in all, among
        // the reads and writes of the others.
        if (i % 50 == 0) {
          if (!s->ListRoutes() || !s->SaveRoute(scriptRoute("r", "/r")) || !kv.All()) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(s->KVAll(RouteScope(t))->size(), size_t{kOps});
  // Concurrent inserts never share a position.
  auto routes = s->ListRoutes();
  ASSERT_TRUE(routes);
  // The list comes in order of position, so a match with the index means 0 to 31 without a gap or
  // a repeat. Two inserts reading the same highest position would break it.
  for (size_t i = 0; i < routes->size(); ++i) EXPECT_EQ((*routes)[i].Position, static_cast<int64_t>(i));
}

// Key/value writes of many threads at once: each caller reads its own
// write back at once, a write that fails fails alone (the others of its
// transaction still land), and everything answered as written is in the
// file for the next process.
TEST(Store, KeyValueWritesAreCommittedTogetherAndSeen) {
  TempDir dir;
  fs::path file = dir.path() / "kv.db";
  {
    auto s = openOrDie(file.string());
    // The trigger refuses keys that start with "bad", so some writes fail in the midst of good
    // ones from other threads.
    rawSQL(file,
           "CREATE TRIGGER no_bad BEFORE INSERT ON kv WHEN NEW.key LIKE 'bad%' "
           "BEGIN SELECT RAISE(ABORT, 'bad key'); END;");
    constexpr int kThreads = 16, kOps = 120;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0}, refused{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ScopedKV kv(s.get(), RouteScope(t));
        for (int i = 0; i < kOps; ++i) {
          // The value tells thread and step apart, as i stays below 1000: thread 3 at step 7
          // writes 3007. A read that returned another scope's value would be noticed.
          std::string key = "k" + std::to_string(i), value = std::to_string(t * 1000 + i);
          if (!kv.Set(key, value) || kv.Get(key)->value_or("") != value) ++failures;
          // Every third key is deleted at once and must read as missing straight away. Of the 120
          // keys of a thread, 80 are left.
          if (i % 3 == 0 && (!kv.Delete(key) || kv.Get(key)->has_value())) ++failures;
          if (i % 10 == 0) {
            auto bad = kv.Set("bad" + std::to_string(i), "1");
            if (bad || bad.error().message() != "bad key") ++failures;
            else ++refused;
          }
          // The threads overwrite this one key in no fixed order, so at the end only its presence
          // can be checked, not which value won.
          if (!s->KVSet("shared", "last", value)) ++failures;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Steps 0, 10 and so on to 110 give 12 refusals a thread, 16 * 12 = 192 in all. Fewer would
    // mean that a refused write was answered as stored.
    EXPECT_EQ(refused.load(), kThreads * kOps / 10);
    ASSERT_TRUE(s->Close());
  }
  auto s = openOrDie(file.string());
  // The 16 and 120 here repeat kThreads and kOps, which end with the block above, and have to
  // change with them. Comparing whole maps also shows that no "bad" key got in.
  for (int t = 0; t < 16; ++t) {
    auto all = s->KVAll(RouteScope(t));
    ASSERT_TRUE(all);
    std::map<std::string, std::string> want;
    for (int i = 0; i < 120; ++i)
      if (i % 3 != 0) want["k" + std::to_string(i)] = std::to_string(t * 1000 + i);
    EXPECT_EQ(*all, want) << "scope " << t;
  }
  EXPECT_TRUE(s->KVGet("shared", "last")->has_value());
}

// Whatever removes pairs or fails leaves no stale answer behind: a
// cleared scope, a deleted route's scope, a value too large to keep, a
// write refused by the database.
TEST(Store, KeyValueReadsFollowTheDatabase) {
  TempDir dir;
  fs::path file = dir.path() / "c.db";
  auto s = openOrDie(file.string());
  auto a = s->SaveRoute(scriptRoute("a", "/a"));
  ASSERT_TRUE(a);
  // One byte over what the cache keeps for a value, so reads of it have to come from the database.
  const std::string big(KVCache::kMaxValueBytes + 1, 'x');
  ASSERT_TRUE(s->KVSet("shared", "big", big));
  EXPECT_EQ(s->KVGet("shared", "big")->value_or(""), big);
  ASSERT_TRUE(s->KVSet("shared", "big", "small"));
  EXPECT_EQ(s->KVGet("shared", "big")->value_or(""), "small");

  ASSERT_TRUE(s->KVSet("shared", "k", "1"));
  // This read makes sure the key has been looked up before its scope is cleared. An answer
  // remembered from it would be wrong in the next check.
  ASSERT_TRUE(s->KVGet("shared", "k")->has_value());
  ASSERT_TRUE(s->KVClear("shared"));
  EXPECT_FALSE(s->KVGet("shared", "k")->has_value());

  ASSERT_TRUE(s->KVSet(RouteScope(a->ID), "k", "1"));
  ASSERT_TRUE(s->DeleteRoute(a->ID));
  EXPECT_FALSE(s->KVGet(RouteScope(a->ID), "k")->has_value());

  ASSERT_TRUE(s->KVSet("shared", "kept", "old"));
  // Two triggers cover both ways of writing an existing key, as an insert or as an update, so the
  // write is refused whichever statement the store uses.
  rawSQL(file, "CREATE TRIGGER frozen BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'frozen'); END;"
               "CREATE TRIGGER frozen_insert BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'frozen'); END;");
  EXPECT_FALSE(s->KVSet("shared", "kept", "new"));
  // The old value must be answered after the refusal: remembering "new" before the database has
  // accepted it would fail here.
  EXPECT_EQ(s->KVGet("shared", "kept")->value_or(""), "old");

  ASSERT_TRUE(s->Close());
  // Even a key that was just read gives an error once the store is closed, so no remembered value
  // is answered in place of the database.
  auto closed = s->KVGet("shared", "kept");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "database is closed");
  EXPECT_FALSE(s->KVSet("shared", "kept", "x"));
}

// Whether the checkpoints have copied the whole write-ahead log of `db`
// into the file, as its wal-index (the "-shm" file, in the layout of
// sqlite.org/walformat.html, native byte order) tells: the log's last frame
// (mxFrame, at byte 16 of each of the two header copies) against the frames
// copied (nBackfill, at byte 96). Reading takes no lock.
bool walCopied(const fs::path& db) {
  std::ifstream in(db.string() + "-shm", std::ios::binary);
  // Just enough for the fields used: two header copies of 48 bytes each, then the 4 bytes of the
  // copied count at 96.
  char index[100];
  if (!in.read(index, sizeof index) || std::memcmp(index, index + 48, 48) != 0) return false;  // torn: again
  uint32_t last = 0, copied = 0;
  std::memcpy(&last, index + 16, 4);
  std::memcpy(&copied, index + 96, 4);
  // An index with no frames would match at 0 == 0 before anything was logged, so it doesn't count
  // as copied. With 1500 frames logged and 1200 copied the answer is no, and at 1500 of both it is
  // yes.
  return last > 0 && copied == last;
}

// The write-ahead log is copied back into the file beside the writes (no
// commit does it), and so stays short under bursts of writes: while the
// writer pauses, the checkpoints catch up (whatever was committed while
// they copied), and the next write starts the log again. The bursts are
// longer than the log's pages between two checkpoint requests, so each
// pause follows a checkpoint that ran beside the writes.
TEST(Store, WriteAheadLogStaysShortUnderWrites) {
  TempDir dir;
  fs::path file = dir.path() / "w.db";
  auto s = openOrDie(file.string());
  for (int i = 0; i < 8000; ++i) {
    // The same 50 keys are written over and over, so the database stays small and what grows is
    // the log alone.
    ASSERT_TRUE(s->KVSet("shared", "k" + std::to_string(i % 50), std::to_string(i)));
    // Pauses after 1500, 3000, 4500, 6000 and 7500 writes. The wait ends as soon as the log has
    // been copied and gives up after 10 s, so a checkpoint that never comes fails the test instead
    // of hanging it.
    if (i % 1500 == 1499) {
      auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!walCopied(file) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(walCopied(file)) << "after " << i + 1 << " writes the log was not copied while the writer paused";
    }
  }
  // Each commit appends a page or two: without checkpoints beside the
  // writes the log would grow to the committing connection's own limit of
  // 16,384 pages.
  EXPECT_LT(fs::file_size(fs::path(file.string() + "-wal")), uintmax_t{8000} * 4096);
  ASSERT_TRUE(s->Close());
  auto again = openOrDie(file.string());
  // Key k49 is written whenever i % 50 is 49, the last time at 7999. Finding that value shows that
  // restarting the log lost no write.
  EXPECT_EQ(again->KVGet("shared", "k49")->value_or(""), "7999");
}

TEST(KVCache, Bounds) {
  KVCache c;
  c.put("s", "k", std::string(KVCache::kMaxValueBytes + 1, 'x'));
  EXPECT_FALSE(c.find("s", "k"));
  c.put("s", "k", "v");
  // No value means that the key is known to be missing. find then gives an optional that is set
  // but holds an empty one, whereas a key the cache knows nothing about gives an unset one.
  c.put("s", "gone", std::nullopt);
  ASSERT_TRUE(c.find("s", "k"));
  EXPECT_EQ(**c.find("s", "k"), "v");
  ASSERT_TRUE(c.find("s", "gone"));
  EXPECT_FALSE(c.find("s", "gone")->has_value());
  // The size counts keys and values but not the scope: "k" and "v" make 2, and "gone" without a
  // value makes 4.
  EXPECT_EQ(c.bytes(), 6u);
  c.put("s", "k", std::string(KVCache::kMaxValueBytes + 1, 'x'));  // replaces by forgetting
  // The old "v" must not stay when its successor is too large to keep, or reads would go on
  // answering it. Its 2 bytes leave the count, and 4 remain.
  EXPECT_FALSE(c.find("s", "k"));
  EXPECT_EQ(c.bytes(), 4u);
  const std::string value(KVCache::kMaxValueBytes, 'v');
  // Fills the cache with the largest values it keeps, until another one would no longer fit within
  // kMaxBytes.
  for (int i = 0; c.bytes() + value.size() <= KVCache::kMaxBytes; ++i) c.put("s", "f" + std::to_string(i), value);
  EXPECT_LE(c.bytes(), KVCache::kMaxBytes);
  c.put("s", "over", value);  // past the bound: starts again
  // Nothing is evicted piece by piece: a pair that doesn't fit empties the cache and is then
  // stored alone, so the count is the 4 bytes of "over" plus its value. The older entry "gone"
  // goes with the rest.
  EXPECT_EQ(c.bytes(), 4 + value.size());
  EXPECT_FALSE(c.find("s", "gone"));
  c.eraseScope("s");
  // Erasing the scope has to take its bytes off the count too. If they stayed, the cache would
  // reach its bound early and empty itself too often.
  EXPECT_EQ(c.bytes(), 0u);
}

}  // namespace
}  // namespace tavolin::store
