/*
 * Checks route matching from several sides: how a pattern is parsed and matched, why it refuses a
 * request, which route wins, and which refused routes come closest. The table-driven tests put
 * each row under a SCOPED_TRACE, so a failure names its row. One score links matching and
 * choosing: Match adds it up from host, method and path, and Best takes the highest, or the
 * earlier entry on a tie. Refusals have a scale of their own, the progress of a Miss, which
 * decides the order Nearest returns. The tests share no state and can run in any order.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavolin::router {
namespace {

// Host part of the score for an empty pattern or "*". A wildcard host scores 2,000,000 plus 1,000
// for each byte of its suffix: ".example.com" has 12 bytes and gives 2,012,000, so a longer suffix
// wins.
constexpr int kAny = 1'000'000;
// The steps between host kinds are far larger than the path and method points in these tables, so
// a better host outweighs a better path here.
constexpr int kExact = 3'000'000;

// One pattern, one request and the expected outcome. In a row with ok false, the score and params
// columns are not read: the test then demands zero and empty itself.
struct MatchCase {
  const char* name;
  const char* hostPat;
  const char* methodPat;
  const char* pathPat;
  const char* host;
  const char* method;
  const char* path;
  bool ok;
  int score;  // checked when ok
  // A catch-all without a name adds no pair, but a bare ":" adds one with an empty name. A
  // catch-all that covers nothing still stores its name with an empty value.
  Params params;
};

TEST(RouterMatch, Table) {
  const std::vector<MatchCase> cases = {
      // worked scores
      {"param", "", "", "/users/:id", "h", "GET", "/users/7", true, kAny + 20 + 10 + 5, {{"id", "7"}}},
      {"catch-all", "", "", "/users/*rest", "h", "GET", "/users/7", true, kAny + 20, {{"rest", "7"}}},
      {"literals", "", "", "/users/me", "h", "GET", "/users/me", true, kAny + 45, {}},
      {"method bonus", "", "GET", "/users/me", "h", "GET", "/users/me", true, kAny + 46, {}},
      {"exact host", "api.lan", "", "/users/me", "api.lan", "GET", "/users/me", true, kExact + 45, {}},
      // hosts
      {"empty host pattern, empty Host", "", "", "/", "", "GET", "/", true, kAny + 5, {}},
      {"star host", "*", "", "/", "anything:1", "GET", "/", true, kAny + 5, {}},
      {"host case and port", "shop.lan", "", "/", "SHOP.Lan:8787", "GET", "/", true, kExact + 5, {}},
      {"pattern port dropped", "SHOP.LAN:9999", "", "/", "SHOP.Lan:8787", "GET", "/", true, kExact + 5, {}},
      {"wrong host", "shop.lan", "", "/", "shop.lan.evil", "GET", "/", false, 0, {}},
      {"wildcard one level", "*.example.com", "", "/", "a.example.com", "GET", "/", true, 2'000'000 + 12'000 + 5, {}},
      {"wildcard two levels, port", "*.example.com", "", "/", "a.b.example.com:8443", "GET", "/", true,
       2'000'000 + 12'000 + 5, {}},
      {"wildcard longer suffix", "*.api.example.com", "", "/", "x.api.example.com", "GET", "/", true,
       2'000'000 + 16'000 + 5, {}},
      {"wildcard not the apex", "*.example.com", "", "/", "example.com", "GET", "/", false, 0, {}},
      {"wildcard not a bare suffix", "*.example.com", "", "/", "xexample.com", "GET", "/", false, 0, {}},
      {"wildcard with port never matches", "*.example.com:80", "", "/", "a.example.com:80", "GET", "/", false, 0, {}},
      {"ipv6 pattern, port in Host", "[::1]", "", "/", "[::1]:8787", "GET", "/", true, kExact + 5, {}},
      {"ipv6 pattern, bare Host", "[::1]", "", "/", "[::1]", "GET", "/", true, kExact + 5, {}},
      // methods
      {"method list lower case", "", "get", "/", "h", "GET", "/", true, kAny + 6, {}},
      {"request method lower case", "", "GET", "/", "h", "get", "/", true, kAny + 6, {}},
      {"method list", "", " get, Post ", "/", "h", "POST", "/", true, kAny + 6, {}},
      {"method not listed", "", "GET", "/", "h", "HEAD", "/", false, 0, {}},
      {"empty method set", "", ",", "/", "h", "GET", "/", false, 0, {}},
      {"star method", "", "*", "/", "h", "DELETE", "/", true, kAny + 5, {}},
      {"star inside a list is a name", "", "GET,*", "/", "h", "PUT", "/", false, 0, {}},
      {"star inside a list matches '*'", "", "GET,*", "/", "h", "*", "/", true, kAny + 6, {}},
      // paths
      {"root matches slashes", "", "", "/", "h", "GET", "///", true, kAny + 5, {}},
      {"empty pattern matches empty path", "", "", "", "h", "GET", "", true, kAny + 5, {}},
      {"root does not match a segment", "", "", "/", "h", "GET", "/a", false, 0, {}},
      {"trailing slash ignored", "", "", "/a/", "h", "GET", "/a", true, kAny + 25, {}},
      {"interior empty segment", "", "", "/a/b", "h", "GET", "/a//b", false, 0, {}},
      {"star matches everything", "", "", "/*", "h", "GET", "/x/y/z", true, kAny, {}},
      {"star matches root", "", "", "/*", "h", "GET", "/", true, kAny, {}},
      {"named rest empty", "", "", "/files/*path", "h", "GET", "/files", true, kAny + 20, {{"path", ""}}},
      {"named rest joined", "", "", "/files/*path", "h", "GET", "/files/x/y", true, kAny + 20, {{"path", "x/y"}}},
      {"rest not a prefix", "", "", "/files/*path", "h", "GET", "/filesx", false, 0, {}},
      {"unnamed rest stores nothing", "", "", "/files/*", "h", "GET", "/files/x/y", true, kAny + 20, {}},
      {"case-sensitive literal", "", "", "/Users", "h", "GET", "/users", false, 0, {}},
      {"empty parameter value", "", "", "/a/:x/b", "h", "GET", "/a//b", true, kAny + 20 + 10 + 20 + 5, {{"x", ""}}},
      {"bare colon", "", "", "/a/:", "h", "GET", "/a/v", true, kAny + 35, {{"", "v"}}},
      {"star mid-path is literal", "", "", "/*x/b", "h", "GET", "/*x/b", true, kAny + 45, {}},
      {"colon mid-segment is literal", "", "", "/a:b", "h", "GET", "/a:b", true, kAny + 25, {}},
      {"too few segments", "", "", "/a/:x", "h", "GET", "/a", false, 0, {}},
      {"unicode parameter", "", "", "/hello/:name", "h", "GET", "/hello/J\xC3\xBCrgen", true, kAny + 35,
       {{"name", "J\xC3\xBCrgen"}}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pattern p = Parse(c.hostPat, c.methodPat, c.pathPat);
    auto m = p.Match(c.host, c.method, c.path);
    EXPECT_EQ(m.ok, c.ok);
    // miss() refuses exactly what Match refuses.
    EXPECT_EQ(p.miss(RequestView::make(c.host, c.method, c.path)).has_value(), !c.ok);
    // A refusal must leave nothing behind: segments bound before the mismatch must not show up as
    // params, nor their points as a score.
    if (c.ok) {
      EXPECT_EQ(m.score, c.score);
      EXPECT_EQ(m.params, c.params);
    } else {
      EXPECT_EQ(m.score, 0);
      EXPECT_TRUE(m.params.empty());
    }
  }
}

// The checks run in a fixed order, host, method, segments, then segment count, and the first
// failure is the one reported. The first row shows it: host, method and path are all wrong, yet
// the kind is kHost. Likewise "/orders" against "/users/:id" is too short but is reported for its
// first segment.
TEST(RouterMiss, FirstReasonTable) {
  struct Case {
    const char* name;
    const char* hostPat;
    const char* methodPat;
    const char* pathPat;
    const char* host;
    const char* method;
    const char* path;
    Miss::Kind kind;
    // Host is 0 and method is 1. With n leading segments in agreement, a segment miss is 2 + 2n
    // and a count miss 3 + 2n. "/api/2/orders" against "/api/:v/users" agrees on two segments, so
    // 6; "/users/7/orders" against "/users/:id" also agrees on two but fails on the count, so 7.
    int progress;
    const char* text;
  };
  using K = Miss::Kind;
  // 99 bytes, then a two-byte character that would pass the 100 kept.
  const std::string longPath = "/" + std::string(99, 'x') + "\xC3\xBC" + std::string(5000, 'y');
  // The two-byte character would fill bytes 100 and 101, so the cut falls back to 99 bytes rather
  // than split it. The dots stand outside the quotes, which keeps them apart from the request's
  // own text.
  const std::string longText = "path segment 1 is \"" + std::string(99, 'x') + "\"..., the route wants \"a\"";
  // The rows hold c_str() pointers into longPath and longText, so both strings must outlive this
  // table and stay unchanged.
  const std::vector<Case> cases = {
      {"exact host", "shop.lan", "GET", "/users", "Evil.lan:8787", "POST", "/x", K::kHost, 0,
       "host is \"evil.lan\", the route wants \"shop.lan\""},
      {"wildcard host, apex", "*.example.com", "", "/", "example.com", "GET", "/", K::kHost, 0,
       "host is \"example.com\", the route wants \"*.example.com\""},
      {"empty Host", "shop.lan", "", "/", "", "GET", "/", K::kHost, 0, "host is \"\", the route wants \"shop.lan\""},
      {"method list", "", "get, put", "/users", "h", "post", "/x", K::kMethod, 1,
       "method is \"POST\", the route wants GET, PUT"},
      {"no method at all", "", ",", "/", "h", "GET", "/", K::kMethod, 1,
       "method is \"GET\", the route accepts no method"},
      {"first segment", "", "", "/users/:id", "h", "GET", "/orders/7", K::kSegment, 2,
       "path segment 1 is \"orders\", the route wants \"users\""},
      {"later segment, parameters agree", "", "GET", "/api/:v/users", "h", "GET", "/api/2/orders", K::kSegment, 6,
       "path segment 3 is \"orders\", the route wants \"users\""},
      {"segment before count", "", "", "/users/:id", "h", "GET", "/orders", K::kSegment, 2,
       "path segment 1 is \"orders\", the route wants \"users\""},
      {"case of a literal", "", "", "/Users", "h", "GET", "/users", K::kSegment, 2,
       "path segment 1 is \"users\", the route wants \"Users\""},
      {"empty request segment", "", "", "/a/b/c", "h", "GET", "/a//c", K::kSegment, 4,
       "path segment 2 is \"\", the route wants \"b\""},
      {"request segment quoted", "", "", "/a", "h", "GET", "/a\"b\n", K::kSegment, 2,
       "path segment 1 is \"a\\\"b\\n\", the route wants \"a\""},
      {"long request text cut, not inside a character", "", "", "/a", "h", "GET", longPath.c_str(), K::kSegment, 2,
       longText.c_str()},
      {"too many segments", "", "", "/users/:id", "h", "GET", "/users/7/orders", K::kCount, 7,
       "path has 3 segments, the route wants 2"},
      {"too few segments", "", "", "/users/:id", "h", "GET", "/users", K::kCount, 5,
       "path has 1 segment, the route wants 2"},
      {"root against a path", "", "", "/", "h", "GET", "/a", K::kCount, 3, "path has 1 segment, the route wants 0"},
      {"empty path", "", "", "/a", "h", "GET", "/", K::kCount, 3, "path has 0 segments, the route wants 1"},
      {"catch-all wants its prefix", "", "", "/files/:dir/*rest", "h", "GET", "/files", K::kCount, 5,
       "path has 1 segment, the route wants at least 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pattern p = Parse(c.hostPat, c.methodPat, c.pathPat);
    RequestView req = RequestView::make(c.host, c.method, c.path);
    std::optional<Miss> m = p.miss(req);
    // Stops here on an empty result, since the lines below dereference it.
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(m->progress(), c.progress);
    // explain gets the same request view as miss, because its text quotes the request: host in
    // lower case without the port, method in upper case, path segments in their own case with
    // quotes and newlines escaped.
    EXPECT_EQ(p.explain(*m, req), c.text);
  }
}

// Sorts by progress, highest first. For this request entries 4 and 5 have 7, entry 6 has 4, entry
// 3 has 2, entry 2 has 1 and entry 1 has 0, hence 4, 5, 6, 3, 2, 1. Entries 4 and 5 tie and keep
// their table order.
TEST(RouterNearest, NearestFirstTiesInTableOrder) {
  std::vector<Entry<int>> table = {
      {Parse("shop.lan", "", "/users/:id"), 1},   // host
      {Parse("", "POST", "/users/:id"), 2},       // method
      {Parse("", "", "/orders/:id"), 3},          // segment 1
      {Parse("", "", "/users/:id/orders"), 4},    // count, 2 agree
      {Parse("", "", "/users/:id/items"), 5},     // count, 2 agree: after 4
      {Parse("", "", "/users/me"), 6},            // segment 2
      {Parse("", "", "/users/:id"), 7},           // accepts the request: left out
  };
  RequestView req = RequestView::make("localhost", "GET", "/users/7");
  struct Case {
    size_t limit;
    std::vector<int> want;
  };
  // A limit of 1 must still pick 4 over 5, so the cut comes after the ordering. A limit above the
  // six refusing routes returns just those six.
  const std::vector<Case> cases = {
      {0, {}}, {1, {4}}, {3, {4, 5, 6}}, {10, {4, 5, 6, 3, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<int> got;
    for (const Near<int>& n : Nearest(table, req, c.limit)) got.push_back(n.entry->value);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(Nearest(std::vector<Entry<int>>{}, req, 3).empty());
}

// Parse does the normalising once, so the fields checked here hold trimmed, lower-case hosts and
// upper-case methods.
TEST(RouterParse, Fields) {
  Pattern wild = Parse("  *.Example.com ", "", "/files/*path");
  EXPECT_EQ(wild.hostKind, HostKind::kSuffix);
  // The star goes but the dot stays. That dot is what keeps "xexample.com" and the bare
  // "example.com" from matching.
  EXPECT_EQ(wild.host, ".example.com");
  // No value means any method is accepted, unlike an empty list, which accepts none.
  EXPECT_FALSE(wild.methods.has_value());
  EXPECT_TRUE(wild.hasRest);
  EXPECT_EQ(wild.rest, "path");
  // The catch-all is kept apart in hasRest and rest, so segs holds just the fixed prefix.
  EXPECT_EQ(wild.segs, std::vector<std::string>{"files"});

  Pattern exact = Parse("Shop.Lan:8787", "get, Post,", "/a/:id");
  EXPECT_EQ(exact.hostKind, HostKind::kExact);
  EXPECT_EQ(exact.host, "shop.lan");
  ASSERT_TRUE(exact.methods.has_value());
  // The trailing comma adds no empty method name.
  EXPECT_EQ(*exact.methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_FALSE(exact.hasRest);

  // A lone comma gives a list that is present but empty, so this pattern refuses each request by
  // its method.
  Pattern none = Parse("*", ",", "");
  EXPECT_EQ(none.hostKind, HostKind::kAny);
  ASSERT_TRUE(none.methods.has_value());
  EXPECT_TRUE(none.methods->empty());
  EXPECT_TRUE(none.segs.empty());

  // "*." alone is a wildcard whose suffix is ".", so only names ending in a dot match.
  Pattern dot = Parse("*.", "", "/");
  EXPECT_EQ(dot.hostKind, HostKind::kSuffix);
  EXPECT_EQ(dot.host, ".");
}

// A port is dropped after a single colon or after "]:", even when it is empty, as in "host:". Text
// with several colons and no such bracket, such as "::1" or "a:b:c", has no port to drop and stays
// whole. Outer brackets go in either case, also when doubled. In "[fe80::1]x:80" the bracket is
// not followed by a colon, so only the leading one is removed.
TEST(RouterStripPort, Examples) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Example.COM:8787", "example.com"}, {"[::1]:8443", "::1"}, {"[::1]", "::1"},
      {"::1", "::1"},                      {"localhost", "localhost"}, {"", ""},
      {"host:", "host"},                   {"[::1]:", "::1"},  {"a:b:c", "a:b:c"},
      {"[[x]]", "x"},                      {"[fe80::1]x:80", "fe80::1]x:80"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(StripPort(in), want);
  }
}

// Slashes at both ends are dropped however many there are, while an empty segment in the middle is
// kept. This is why the pattern "/" matches "///" but "/a/b" does not match "/a//b".
TEST(RouterSplitPath, Examples) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(splitPath("/a//b/"), (V{"a", "", "b"}));
  EXPECT_EQ(splitPath("//a/"), (V{"a"}));
  EXPECT_EQ(splitPath("/"), V{});
  EXPECT_EQ(splitPath(""), V{});
  EXPECT_EQ(splitPath("a/b"), (V{"a", "b"}));
}

// For "api.example.com" and "/h" three routes accept: 7 scores 3,000,025, 6 scores 2,012,025 and 8
// scores 1,000,026, so the exact host wins although 8 also names the method. For "/a" the
// catch-all scores 20 in its path and the literal 25, so 3 wins and the loser's empty rest is not
// in the params.
TEST(RouterBest, MostSpecificWinsAndTiesGoFirst) {
  std::vector<Entry<int>> table = {
      {Parse("", "", "/a/*rest"), 1},
      {Parse("", "", "/a/:x"), 2},
      {Parse("", "", "/a"), 3},
      {Parse("", "", "/same"), 4},
      {Parse("", "", "/same"), 5},
      {Parse("*.example.com", "", "/h"), 6},
      {Parse("api.example.com", "", "/h"), 7},
      {Parse("", "GET", "/h"), 8},
  };
  struct Case {
    const char* host;
    const char* method;
    const char* path;
    int want;  // 0 = no winner
    Params params;
  };
  const std::vector<Case> cases = {
      {"x", "GET", "/a/b", 2, {{"x", "b"}}},
      {"x", "GET", "/a", 3, {}},
      {"x", "GET", "/a/b/c", 1, {{"rest", "b/c"}}},
      {"x", "GET", "/same", 4, {}},
      {"api.example.com:80", "GET", "/h", 7, {}},
      {"www.example.com", "GET", "/h", 6, {}},
      {"other", "GET", "/h", 8, {}},
      {"other", "POST", "/h", 0, {}},
      {"x", "GET", "/nothing/here", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.method + " " + c.path);
    auto found = Best(table, c.host, c.method, c.path);
    // Goes on to the next row, since without a winner there is no entry to look at.
    if (c.want == 0) {
      EXPECT_FALSE(found.has_value());
      continue;
    }
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->entry->value, c.want);
    EXPECT_EQ(found->params, c.params);
    // The winner is an element of the table, not a copy.
    EXPECT_GE(found->entry, table.data());
    EXPECT_LT(found->entry, table.data() + table.size());
  }
  // The temporary table is gone after this statement, so nothing but has_value() is read from the
  // result.
  EXPECT_FALSE(Best(std::vector<Entry<int>>{}, "h", "GET", "/").has_value());
}

}  // namespace
}  // namespace tavolin::router
