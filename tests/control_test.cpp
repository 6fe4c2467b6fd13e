// The control module's parts on their own: journal queries, the journal's
// bound and waiters, the access log's lines, and the API's OpenAPI document
// as Tavolin's own import reads it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <set>

#include "app/import.h"
#include "control/control.h"

namespace tavolin::control {
namespace {

// Drives the control module's classes directly, with no server running: hand-made entries go into
// Query, Journal, JournalForm and AccessLog, and the results are compared with exact values.
// entry() fixes the source, host and one header and derives the time from the ID, so many
// expectations below follow from it. Tests that need other fields change a copy, since what it
// returns is const. The journal tests read their counters right after each call, so they rely on
// waiters being woken before that call returns. The last test instead imports the API document
// from the source tree and compares its routes with a fixed list.
std::shared_ptr<const server::Entry> entry(int64_t id, std::string method, std::string url, std::string body = "",
                                           int status = 200) {
  auto e = std::make_shared<server::Entry>();
  e->ID = id;
  e->Time = 1000 * id;
  e->Source = "http";
  e->Method = std::move(method);
  e->Host = "127.0.0.1:8787";
  e->URL = std::move(url);
  e->ReqBody = std::move(body);
  e->Status = status;
  // Copying an Entry copies only this pointer, so the copy shares its headers with the original;
  // the JournalForm test depends on that.
  e->ReqHeaders = std::make_shared<const engine::Headers>(engine::Headers{{"X-Trace", {"abc"}}});
  return e;
}

TEST(ControlQueryTest, MatchesAnEntry) {
  auto e = entry(5, "post", "/orders/7?page=2&tag=a+b", R"({"order":{"id":7,"tags":["x"]},"s":"paid"})", 201);
  struct Case {
    std::string query;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"method=POST", true},  // the entry's method as sent, matched as the routes match it
      {"method=GET", false},
      {"path=/orders/:id", true},
      {"path=/orders", false},
      {"host=127.0.0.1", true},
      {"host=localhost", false},
      {"header=x-trace:abc", true},
      {"header=X-Trace:ab", false},
      {"query=tag=a%20b", true},
      {"query=page=2&query=tag", true},
      {"query=nope", false},
      {"body=paid", true},
      {"body=paid&body=unpaid", false},
      {"json=/order/id=7", true},
      {"json=/order/id=7e0", true},
      {"json=/order/id=%227%22", false},  // the string "7" is not the number 7
      {"json=/order/tags/0=x", true},
      {"json=/s=paid", true},
      {"json=/missing", false},
      {"json=", true},  // the whole body is JSON
      {"status=201", true},
      {"status=2xx", true},
      {"status=4xx", false},
      {"since=5000&until=5001", true},
      {"until=5000", false},
      {"afterId=4", true},
      {"afterId=5", false},
      {"route=0", true},
      {"source=replay", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto q = Query::Parse(c.query);
    // Stops the test on a parse error, because q is dereferenced next.
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->Matches(*e), c.matches);
  }
  // A body that is not JSON matches no json condition, and nothing breaks.
  EXPECT_FALSE(Query::Parse("json=/a")->Matches(*entry(1, "POST", "/", "{not json")));
}

TEST(ControlQueryTest, ParameterErrors) {
  // Messages are compared whole. Limits are probed just outside the range, as with 600001 against
  // 600000. The last case shows that escapes are checked before names: "a" is no known parameter
  // either, yet the bad escape is what gets reported.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"nope=1", "unknown parameter \"nope\""},
      {"status=99", "status: want a code (201) or a class (4xx)"},
      {"status=0xx", "status: want a code (201) or a class (4xx)"},
      {"limit=-1", "limit: want 0 to 9223372036854775807"},
      {"atLeast=x", "atLeast: want 1 to 9223372036854775807"},
      {"atLeast=1&timeoutMs=600001", "timeoutMs: want 0 to 600000"},
      {"countOnly=maybe", "countOnly: want true or false"},
      {"json=a", "json: the path \"a\" must begin with /"},
      {"json=/a~2", "json: the path \"/a~2\" has a ~ that is not ~0 or ~1"},
      {"header=:x", "header: want Name or Name:value"},
      {"query==1", "query: want name or name=value"},
      {"route=", "route: want a route id or name"},
      {"path=/a&path=/b", "path: given more than once"},
      {"a=%g0", "bad percent escape in \"a=%g0\""},
  };
  for (const auto& [query, message] : cases) {
    SCOPED_TRACE(query);
    auto q = Query::Parse(query);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), message);
  }
}

TEST(ControlJournalTest, KeepsItsCapacityAndCountsWhatItDropped) {
  Journal j(2);
  // With room for two, adding the third entry pushes out entry 1, leaving 2 and 3 with the oldest
  // first.
  for (int i = 1; i <= 3; ++i) j.Add(entry(i, "GET", "/" + std::to_string(i)));
  Journal::Snapshot s = j.Take();
  ASSERT_EQ(s.entries.size(), 2u);
  EXPECT_EQ(s.entries[0]->ID, 2);
  EXPECT_EQ(s.dropped, 1u);
  // Reset clears the dropped count along with the entries.
  j.Reset();
  s = j.Take();
  EXPECT_TRUE(s.entries.empty());
  EXPECT_EQ(s.dropped, 0u);
}

TEST(ControlJournalTest, WaitersWakeOnceWhenEnoughMatch) {
  Journal j(10);
  j.Add(entry(1, "GET", "/a"));
  std::atomic<int> woke{0};
  auto q = *Query::Parse("path=/a");
  // Entry 1 is already in the journal and counts towards the two, so a single further match is
  // enough.
  auto w = j.Watch(q, 2, [&] { ++woke; });
  EXPECT_EQ(woke, 0);  // one of two so far
  j.Add(entry(2, "GET", "/b"));
  EXPECT_EQ(woke, 0);
  j.Add(entry(3, "GET", "/a"));
  EXPECT_EQ(woke, 1);
  // A third match goes past the threshold, but the waiter has already fired and stays quiet.
  j.Add(entry(4, "GET", "/a"));
  EXPECT_EQ(woke, 1);
  // The callback holds a reference to a local counter, so the waiter is removed while that counter
  // still exists.
  j.Unwatch(w);

  // After a reset a waiter counts from zero.
  std::atomic<int> later{0};
  auto w2 = j.Watch(q, 4, [&] { ++later; });  // three /a there: not enough
  j.Reset();
  // Had the three matches from before the reset still counted, the first of these would have made
  // four and woken the waiter.
  for (int i = 5; i < 8; ++i) j.Add(entry(i, "GET", "/a"));
  EXPECT_EQ(later, 0);
  j.Add(entry(8, "GET", "/a"));
  EXPECT_EQ(later, 1);
  j.Unwatch(w2);
}

TEST(ControlJournalTest, AnOverflowWakesEveryWaiter) {
  Journal j(1);
  std::atomic<int> woke{0};
  // No entry here has this path, so only the overflow can wake this waiter.
  auto w = j.Watch(*Query::Parse("path=/never"), 1, [&] { ++woke; });
  j.Add(entry(1, "GET", "/x"));
  EXPECT_EQ(woke, 0);
  j.Add(entry(2, "GET", "/x"));  // drops the first
  EXPECT_EQ(woke, 1);
  Journal::Fire(w);  // once only
  EXPECT_EQ(woke, 1);
  j.Unwatch(w);
  // Watching an overflowed journal wakes at once.
  std::atomic<int> now{0};
  // The journal holds one entry, short of the five asked for, so the wake comes from the earlier
  // drop and not from the count.
  j.Unwatch(j.Watch(*Query::Parse(""), 5, [&] { ++now; }));
  EXPECT_EQ(now, 1);
}

TEST(ControlJournalTest, JournalFormCutsBodiesAndCopiesTheRequestHeaders) {
  server::Entry e = *entry(1, "POST", "/");
  e.ReqBody = std::string(70000, 'a');
  // The body is one byte over the limit. A cut exactly at the limit would keep \xc3 without its
  // second byte, so the cut moves back to limit - 1.
  e.RespBody = std::string(kJournalBodyLimit - 1, 'b') + "\xc3\xa9";  // a two-byte character across the cut
  auto j = JournalForm(e);
  EXPECT_EQ(j->ReqBody.size(), kJournalBodyLimit);
  EXPECT_EQ(j->RespBody.size(), kJournalBodyLimit - 1);
  EXPECT_TRUE(j->Truncated);
  // Different pointers with equal contents show that the headers were copied, not shared.
  EXPECT_NE(j->ReqHeaders.get(), e.ReqHeaders.get());
  EXPECT_EQ(*j->ReqHeaders, *e.ReqHeaders);
  server::Entry b64 = e;
  // Base64 packs three bytes into four characters, so a cut at a multiple of 4 leaves only whole
  // groups.
  b64.ReqBody = std::string(kJournalBodyLimit + 3, 'A');
  b64.ReqBodyBase64 = true;
  EXPECT_EQ(JournalForm(b64)->ReqBody.size(), kJournalBodyLimit);  // a multiple of 4
  EXPECT_FALSE(JournalForm(*entry(1, "GET", "/"))->Truncated);
}

TEST(ControlAccessLogTest, TextLines) {
  // The newline and the escape byte must come out as \x0a and \x1b; written raw, they could split
  // the log line or control a terminal.
  server::Entry e = *entry(1, "GET", "/a\nb?x=\x1b[31m", "", 404);
  e.Time = 1735689600123;  // 2025-01-01T00:00:00.123Z
  e.RemoteAddr = "127.0.0.1:5000";
  e.DurationMs = 1.5;
  e.Error = "no route matches";
  // The "-" stands where the route's name would be, as no route is set yet.
  EXPECT_EQ(AccessLog::Format(e, LogFormat::kText),
            "2025-01-01T00:00:00.123Z http 127.0.0.1:5000 GET /a\\x0ab?x=\\x1b[31m 404 - 1.500ms\n"
            "    error: no route matches");
  e.RouteID = 3;
  e.RouteName = "Users";
  e.Error.clear();
  e.Logs = {"one", "two\nlines"};
  e.Source = "composer";
  // Source and remote address are now the same word, and the line shows it once.
  e.RemoteAddr = "composer";
  EXPECT_EQ(AccessLog::Format(e, LogFormat::kText),
            "2025-01-01T00:00:00.123Z composer GET /a\\x0ab?x=\\x1b[31m 404 \"Users\" 1.500ms\n"
            "    one\n"
            "    two\n"
            "    lines");
  std::string json = AccessLog::Format(e, LogFormat::kJSON);
  // The second log message contains a newline, so this also checks that JSON output escapes it and
  // stays on one line.
  EXPECT_EQ(json.find('\n'), std::string::npos);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(json.rfind("{\"id\":1,\"time\":1735689600123,", 0), 0u) << json;
}

TEST(ControlAPIDocumentTest, TavolinsOwnOpenAPIImportReadsIt) {
  std::ifstream in(std::string(TAVOLIN_SOURCE_DIR) + "/docs/control-api.yaml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // A file that cannot be opened reads as an empty string without an error, so it is caught here.
  ASSERT_FALSE(text.empty());
  auto doc = app::readImport(text);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Format, app::kFormatOpenAPI);
  // Each item the import could not take is a failure of its own, listed with its reason.
  for (const auto& s : doc->Skipped) ADD_FAILURE() << s.Item << ": " << s.Reason;
  std::set<std::string> ops;
  for (const auto& r : doc->Routes) ops.insert(r.Method + " " + r.Path);
  const std::set<std::string> want = {
      "GET /__tavolin/health",
      "GET /__tavolin/v1/routes", "POST /__tavolin/v1/routes", "PUT /__tavolin/v1/routes",
      "GET /__tavolin/v1/routes/:id", "PUT /__tavolin/v1/routes/:id", "DELETE /__tavolin/v1/routes/:id",
      "GET /__tavolin/v1/state", "DELETE /__tavolin/v1/state",
      "GET /__tavolin/v1/state/shared", "DELETE /__tavolin/v1/state/shared",
      "GET /__tavolin/v1/state/shared/:key", "PUT /__tavolin/v1/state/shared/:key",
      "DELETE /__tavolin/v1/state/shared/:key",
      "GET /__tavolin/v1/state/routes/:id", "DELETE /__tavolin/v1/state/routes/:id",
      "GET /__tavolin/v1/state/routes/:id/:key", "PUT /__tavolin/v1/state/routes/:id/:key",
      "DELETE /__tavolin/v1/state/routes/:id/:key",
      "POST /__tavolin/v1/reset",
      "GET /__tavolin/v1/requests", "DELETE /__tavolin/v1/requests",
  };
  // Comparing whole sets catches an operation missing from the document as well as one added to
  // it, whatever their order.
  EXPECT_EQ(ops, want);
  for (const auto& r : doc->Routes) {
    // The loop would pass unnoticed if the health route were absent; the set comparison above
    // covers that case.
    if (r.Path != "/__tavolin/health") continue;
    EXPECT_EQ(r.Type, "json");
    EXPECT_EQ(r.Status, 200);
    EXPECT_NE(r.Script.find("\"status\": \"ok\""), std::string::npos) << r.Script;
  }
}

}  // namespace
}  // namespace tavolin::control
