// Route patterns and matching: the input is six lines, a pattern (host,
// method, path) and a request (host, method, path); missing lines are empty.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fuzz_main.h"
#include "router/router.h"

namespace router = tavolin::router;

namespace {

// True when `part` lies inside `whole`'s characters (a view into it) or is
// equal to a run of them.
bool isSubstring(std::string_view whole, std::string_view part) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace

void fuzzOne(std::string_view data) {
  std::array<std::string_view, 6> f{};
  for (size_t i = 0; i < f.size(); ++i) {
    size_t nl = data.find('\n');
    f[i] = data.substr(0, nl);
    if (nl == std::string_view::npos) {
      data = {};
    } else {
      data.remove_prefix(nl + 1);
    }
  }
  auto [hostPat, methodPat, pathPat, host, method, path] = f;

  router::Pattern p = router::Parse(hostPat, methodPat, pathPat);
  router::Pattern::MatchResult m = p.Match(host, method, path);

  // The method list: upper case, trimmed, no empty or repeated name.
  if (p.methods) {
    for (size_t i = 0; i < p.methods->size(); ++i) {
      const std::string& name = (*p.methods)[i];
      FUZZ_CHECK(!name.empty() && name == tavolin::asciiUpper(name) && tavolin::trimSpace(name) == name);
      for (size_t j = 0; j < i; ++j) FUZZ_CHECK((*p.methods)[j] != name);
    }
  }

  // A match: every parameter names a segment of the pattern and its value
  // is a piece of the path; the score is the one score() gives.
  router::RequestView view = router::RequestView::make(host, method, path);
  int s = p.score(view);
  FUZZ_CHECK(m.ok == (s >= 0));
  if (m.ok) {
    FUZZ_CHECK(m.score == s && m.score >= 1'000'000);
    for (const auto& [name, value] : m.params) {
      bool named = p.hasRest && name == p.rest;
      // ":" alone is a parameter too, with an empty name.
      for (const std::string& seg : p.segs) named = named || (!seg.empty() && seg[0] == ':' && seg.substr(1) == name);
      FUZZ_CHECK(named);
      FUZZ_CHECK(isSubstring(path, value));
      if (!(p.hasRest && name == p.rest)) FUZZ_CHECK(value.find('/') == std::string::npos);
    }
  } else {
    FUZZ_CHECK(m.params.empty());
  }

  // Best over the pattern alone agrees with Match.
  std::vector<router::Entry<int>> table{{p, 1}};
  auto best = router::Best(table, host, method, path);
  FUZZ_CHECK(best.has_value() == m.ok);
  if (best) FUZZ_CHECK(best->params == m.params);

  // A pattern of any host and method accepts its own path text, whatever
  // parameters and catch-all it holds. A host pattern accepts itself as a
  // Host, but for a wildcard with a port: request hosts lose theirs, the
  // wildcard keeps it, so "*.example.com:80" matches nothing of the kind.
  router::Pattern own = router::Parse("", "", pathPat);
  router::Pattern::MatchResult self = own.Match(host, method, pathPat);
  FUZZ_CHECK(self.ok);
  std::string_view trimmedHost = tavolin::trimSpace(hostPat);
  router::Pattern hostOnly = router::Parse(hostPat, "", "/");
  bool portedWildcard =
      hostOnly.hostKind == router::HostKind::kSuffix && router::StripPort(hostPat) != tavolin::asciiLower(hostPat);
  if (trimmedHost == hostPat && !portedWildcard) FUZZ_CHECK(hostOnly.Match(hostPat, "GET", "/").ok);

  // StripPort: lower case, and never longer than its input.
  std::string stripped = router::StripPort(host);
  FUZZ_CHECK(stripped.size() <= host.size());
  FUZZ_CHECK(stripped == tavolin::asciiLower(stripped));

  // splitPath: the segments joined by "/" are the path without its outer
  // slashes.
  std::vector<std::string_view> segs = router::splitPath(path);
  std::string joined;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i > 0) joined += '/';
    joined += segs[i];
  }
  std::string_view inner = path;
  while (!inner.empty() && inner.front() == '/') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == '/') inner.remove_suffix(1);
  FUZZ_CHECK(joined == inner);
}
