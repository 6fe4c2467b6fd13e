#pragma once

// Route patterns and the choice of the most specific route.
//
// A pattern is three texts: a host pattern ("", "*", "*.example.com",
// "shop.lan"), a method list ("", "*", "GET, POST") and a path pattern
// ("/users/:id", "/files/*path"). Matching scores specificity; the highest
// score wins and ties go to the earlier entry:
//
//   any host                 1,000,000
//   *.example.com            2,000,000 + 1,000 x len(".example.com")
//   exact host               3,000,000
//   method list names it     +1
//   literal segment          +20      ("users")
//   parameter segment        +10      (":id")
//   no catch-all             +5       (exact segment count)
//
//   "/users/:id"   vs "/users/7"  -> 1,000,035  {id: 7}
//   "/users/*rest" vs "/users/7"  -> 1,000,020  {rest: 7}
//   "/users/me"    vs "/users/me" -> 1,000,045
//
// Pure computation: no state, no locks, no I/O. Every function may be
// called from any thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavolin::router {

/// Path parameters of a match: name -> matched text.
using Params = std::map<std::string, std::string, std::less<>>;

/// A request reduced to what matching looks at, computed once per request
/// so that scoring many patterns does no repeated string work.
struct RequestView {
  std::string host;                     // StripPort of the Host text
  std::string method;                   // upper-cased method
  std::vector<std::string_view> segs;   // splitPath of the path (views into it)

  static RequestView make(std::string_view host, std::string_view method, std::string_view path);
};

/// What a pattern's host part accepts.
enum class HostKind {
  kAny,     // "" or "*": every host
  kSuffix,  // "*.example.com": hosts that end in ".example.com"
  kExact,   // "shop.lan": that host alone
};

/// The first part of a pattern that refused a request, in the order Match
/// tests them: the host, the method, the path segment by segment, then the
/// count of segments. Texts of Pattern::explain (segments counted from 1):
///
///   kHost     host is "example.com", the route wants "*.example.com"
///   kMethod   method is "POST", the route wants GET, PUT
///   kSegment  path segment 2 is "orders", the route wants "users"
///   kCount    path has 3 segments, the route wants 2   ("at least 2"
///             for a pattern with a catch-all)
///
/// The request's texts are quoted, and cut after 100 bytes ("...").
struct Miss {
  enum class Kind { kHost, kMethod, kSegment, kCount };
  Kind kind = Kind::kHost;
  // The path segments that agree before the miss: kSegment, the 0-based
  // index of the one that differs; kCount, as many as both have.
  size_t segment = 0;

  /// How far matching got, higher is nearer: host 0, method 1, a segment
  /// that differs after s equal ones 2 + 2s, segments that all agree but
  /// are too few or too many 3 + 2s. So "/users/:id/orders" is nearer
  /// "/users/7" (3 + 4) than "/users/:id/items" is to "/users/7/orders"
  /// (2 + 4), and either is nearer than a route of another method.
  int progress() const {
    switch (kind) {
      case Kind::kHost: return 0;
      case Kind::kMethod: return 1;
      case Kind::kSegment: return 2 + 2 * static_cast<int>(segment);
      case Kind::kCount: return 3 + 2 * static_cast<int>(segment);
    }
    return 0;
  }
};

/// A compiled host/method/path pattern. Value type, never changed after Parse.
struct Pattern {
  HostKind hostKind = HostKind::kAny;
  std::string host;  // kSuffix: ".example.com"; kExact: "shop.lan"; kAny: ""
  std::optional<std::vector<std::string>> methods;  // absent = any method
  std::vector<std::string> segs;  // literals and ":name" parameters
  std::string rest;               // catch-all name (may be empty)
  bool hasRest = false;

  struct MatchResult {
    bool ok = false;
    Params params;
    int score = 0;
  };

  /// Tests a request against the pattern. `path` is URL-decoded, without query.
  MatchResult Match(std::string_view host, std::string_view method, std::string_view path) const;

  /// The score of a prepared request, or -1 when it does not match.
  int score(const RequestView& req) const;
  /// The parameters of a prepared request that score() accepted.
  Params params(const RequestView& req) const;

  /// Where matching a prepared request stopped; nothing when it matches
  /// (exactly when score() is not -1).
  std::optional<Miss> miss(const RequestView& req) const;
  /// The miss as one line of text, naming what the request had and what
  /// the pattern wants (see Miss). Builds strings: for requests that
  /// matched nothing, never on the matching path.
  std::string explain(const Miss& m, const RequestView& req) const;
};

/// Never fails: every text yields some pattern (possibly one that matches nothing).
Pattern Parse(std::string_view host, std::string_view method, std::string_view path);

/// Lower-cases and removes a port: "Example.COM:8787" -> "example.com",
/// "[::1]:8443" -> "::1", "[::1]" -> "::1", "::1" -> "::1".
std::string StripPort(std::string_view host);

/// Trims leading and trailing "/" and splits on "/": "/a//b/" -> a, "", b;
/// "/" and "" -> empty.
std::vector<std::string_view> splitPath(std::string_view p);

/// One row of a route table: a pattern and whatever its owner attaches.
template <class V>
struct Entry {
  Pattern pattern;
  V value;
};

template <class V>
struct Found {
  const Entry<V>* entry;  // points into the table passed to Best
  Params params;
};

/// The most specific entry that accepts the request; ties go to the earlier
/// entry. Called once per request over the whole table.
template <class V>
std::optional<Found<V>> Best(std::span<const Entry<V>> entries, std::string_view host,
                             std::string_view method, std::string_view path) {
  RequestView req = RequestView::make(host, method, path);
  int best = -1;
  const Entry<V>* winner = nullptr;
  for (const Entry<V>& e : entries) {
    int s = e.pattern.score(req);
    if (s > best) {
      best = s;
      winner = &e;
    }
  }
  if (winner == nullptr) return std::nullopt;
  return Found<V>{winner, winner->pattern.params(req)};
}

template <class V>
std::optional<Found<V>> Best(const std::vector<Entry<V>>& entries, std::string_view host,
                             std::string_view method, std::string_view path) {
  return Best(std::span<const Entry<V>>(entries), host, method, path);
}

template <class V>
struct Near {
  const Entry<V>* entry;  // points into the table passed to Nearest
  Miss miss;
};

/// Up to `limit` entries that come nearest to accepting `req` (by
/// Miss::progress), nearest first, ties in table order; entries that
/// accept it are left out. One pass, no allocation but the result: meant
/// for a request that Best found no entry for.
template <class V>
std::vector<Near<V>> Nearest(std::span<const Entry<V>> entries, const RequestView& req, size_t limit) {
  std::vector<Near<V>> out;
  if (limit == 0) return out;
  out.reserve(limit + 1);
  for (const Entry<V>& e : entries) {
    std::optional<Miss> m = e.pattern.miss(req);
    if (!m) continue;
    // After every entry at least as near, so that ties keep table order.
    size_t at = out.size();
    while (at > 0 && out[at - 1].miss.progress() < m->progress()) --at;
    if (at >= limit) continue;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), Near<V>{&e, *m});
    if (out.size() > limit) out.pop_back();
  }
  return out;
}

template <class V>
std::vector<Near<V>> Nearest(const std::vector<Entry<V>>& entries, const RequestView& req, size_t limit) {
  return Nearest(std::span<const Entry<V>>(entries), req, limit);
}

}  // namespace tavolin::router
