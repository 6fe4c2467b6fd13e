/*
 * Compiles route texts into patterns and tests prepared requests against them. Parse and
 * RequestView::make normalise through shared helpers, so score can compare plain strings instead
 * of folding case for every route. score decides both acceptance and rank; params then extracts
 * values for an accepted request, while miss and explain describe a refusal. The tests in score
 * and miss are written out separately and must refuse the same requests, so a change to one
 * belongs in the other.
 */
#include "router/router.h"
#include "common/host_port.h"
#include "common/text.h"

#include <algorithm>

namespace tavolin::router {
namespace {

bool isParam(std::string_view seg) { return !seg.empty() && seg.front() == ':'; }

}  // namespace

std::string StripPort(std::string_view host) {
  std::string h = asciiLower(host);
  std::string_view v = h;
  // A Host text that is an address loses its port, whatever the port's text
  // ("host:" too); one that is not keeps everything but outer brackets.
  if (auto address = splitHostPortText(v, false)) {
    v = address->host;
  } else {
    while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  }
  // Shrink in place: no second allocation on the per-request path.
  size_t from = static_cast<size_t>(v.data() - h.data()), len = v.size();
  // The tail goes first because from + len is an offset into the uncut string. For "[::1]:8443"
  // from is 1 and len 3: erasing from 4 leaves "[::1", then dropping one byte leaves "::1".
  h.erase(from + len);
  h.erase(0, from);
  return h;
}

std::vector<std::string_view> splitPath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> out;
  if (p.empty()) return out;
  out.reserve(8);
  for (;;) {
    size_t slash = p.find('/');
    // Without another slash this is substr(0, npos), the whole remainder, so the last segment is
    // stored before the loop ends.
    out.push_back(p.substr(0, slash));
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  return out;
}

// Host and method are owned copies, but the segments point into path, whose buffer must outlive
// the returned view.
RequestView RequestView::make(std::string_view host, std::string_view method, std::string_view path) {
  return RequestView{StripPort(host), asciiUpper(method), splitPath(path)};
}

Pattern Parse(std::string_view host, std::string_view method, std::string_view path) {
  Pattern p;

  std::string h = asciiLower(trimSpace(host));
  if (h.empty() || h == "*") {
    p.hostKind = HostKind::kAny;
  } else if (h.size() >= 2 && h.starts_with("*.")) {
    p.hostKind = HostKind::kSuffix;
    // The dot stays in the suffix: "*.example.com" is kept as ".example.com", so "badexample.com"
    // does not end in it.
    p.host = h.substr(1);
  } else {
    p.hostKind = HostKind::kExact;
    p.host = StripPort(h);
  }

  std::string_view m = trimSpace(method);
  if (!m.empty() && m != "*") {
    // A text of separators alone, such as ",", leaves a set that is present but empty. It refuses
    // every method, whereas absent methods accept any.
    std::vector<std::string> set;
    while (true) {
      size_t comma = m.find(',');
      std::string name = asciiUpper(trimSpace(m.substr(0, comma)));
      if (!name.empty() && std::find(set.begin(), set.end(), name) == set.end())
        set.push_back(std::move(name));
      if (comma == std::string_view::npos) break;
      m.remove_prefix(comma + 1);
    }
    p.methods = std::move(set);
  }

  std::vector<std::string_view> segs = splitPath(path);
  if (!segs.empty() && !segs.back().empty() && segs.back().front() == '*') {
    p.hasRest = true;
    p.rest = std::string(segs.back().substr(1));
    segs.pop_back();
  }
  p.segs.assign(segs.begin(), segs.end());
  return p;
}

// Adds up the weights and leaves with -1 at the first part that refuses. "*.example.com" with
// "GET" and "/users/:id" scores 2,000,000 + 12,000 + 1 + 20 + 10 + 5 = 2,012,036.
int Pattern::score(const RequestView& req) const {
  int s;
  switch (hostKind) {
    case HostKind::kAny:
      s = 1'000'000;
      break;
    case HostKind::kExact:
      if (req.host != host) return -1;
      s = 3'000'000;
      break;
    case HostKind::kSuffix:
      // The strict size test demands at least one character before the suffix, so neither
      // "example.com" nor ".example.com" matches "*.example.com".
      if (req.host.size() <= host.size() || !req.host.ends_with(host)) return -1;
      s = 2'000'000 + 1'000 * static_cast<int>(host.size());
      break;
    default:
      return -1;
  }

  if (methods) {
    if (std::find(methods->begin(), methods->end(), req.method) == methods->end()) return -1;
    s += 1;
  }

  size_t n = req.segs.size(), k = segs.size();
  if (n < k || (!hasRest && n != k)) return -1;
  for (size_t i = 0; i < k; ++i) {
    const std::string& seg = segs[i];
    if (isParam(seg)) {
      s += 10;
    } else {
      if (seg != req.segs[i]) return -1;
      s += 20;
    }
  }
  if (!hasRest) s += 5;
  return s;
}

Params Pattern::params(const RequestView& req) const {
  Params out;
  size_t k = segs.size();
  for (size_t i = 0; i < k && i < req.segs.size(); ++i)
    if (isParam(segs[i])) out.insert_or_assign(segs[i].substr(1), std::string(req.segs[i]));
  if (hasRest && !rest.empty()) {
    std::string joined;
    for (size_t i = k; i < req.segs.size(); ++i) {
      if (i > k) joined += '/';
      joined += req.segs[i];
    }
    out.insert_or_assign(rest, std::move(joined));
  }
  return out;
}

std::optional<Miss> Pattern::miss(const RequestView& req) const {
  switch (hostKind) {
    case HostKind::kAny:
      break;
    case HostKind::kExact:
      if (req.host != host) return Miss{Miss::Kind::kHost};
      break;
    case HostKind::kSuffix:
      if (req.host.size() <= host.size() || !req.host.ends_with(host)) return Miss{Miss::Kind::kHost};
      break;
  }
  // std::ranges::find, not std::find: a second use of score()'s std::find
  // would take it out of line there, and the matching path would pay a call.
  if (methods && std::ranges::find(*methods, req.method) == methods->end()) return Miss{Miss::Kind::kMethod};
  // The segments both have first, then their count: a segment that
  // differs says more than a count ("/users/:id" against "/orders").
  size_t n = req.segs.size(), k = segs.size(), both = std::min(n, k);
  for (size_t i = 0; i < both; ++i)
    if (!isParam(segs[i]) && segs[i] != req.segs[i]) return Miss{Miss::Kind::kSegment, i};
  if (n < k || (!hasRest && n != k)) return Miss{Miss::Kind::kCount, both};
  return std::nullopt;
}

namespace {

std::string segmentCount(size_t n) { return std::to_string(n) + (n == 1 ? " segment" : " segments"); }

// A request's text in a reason: quoted, and past kQuotedMax bytes cut
// (never inside a UTF-8 sequence) and followed by "...", so that a 1 MiB
// path cannot make each of an entry's lines as long.
constexpr size_t kQuotedMax = 100;

std::string quoteRequest(std::string_view text) {
  if (text.size() <= kQuotedMax) return quote(text);
  size_t end = 0;
  while (end < text.size()) {
    // Each step advances at least one byte, so the loop ends whatever the text holds. With 99
    // ASCII bytes before a two-byte character, 99 + 2 exceeds 100 and the cut falls at 99.
    size_t n = std::max<size_t>(utf8SeqAt(text, end), 1);
    if (end + n > kQuotedMax) break;
    end += n;
  }
  return quote(text.substr(0, end)) + "...";
}

}  // namespace

// The miss must come from this pattern's miss() for the same request, because m.segment indexes
// both segment lists unchecked.
std::string Pattern::explain(const Miss& m, const RequestView& req) const {
  switch (m.kind) {
    case Miss::Kind::kHost:
      return "host is " + quoteRequest(req.host) + ", the route wants " +
             quote(hostKind == HostKind::kSuffix ? "*" + host : host);
    case Miss::Kind::kMethod: {
      std::string out = "method is " + quoteRequest(req.method) + ", the route ";
      if (!methods || methods->empty()) return out + "accepts no method";
      out += "wants ";
      for (size_t i = 0; i < methods->size(); ++i) {
        if (i > 0) out += ", ";
        out += (*methods)[i];
      }
      return out;
    }
    case Miss::Kind::kSegment:
      return "path segment " + std::to_string(m.segment + 1) + " is " + quoteRequest(req.segs[m.segment]) +
             ", the route wants " + quote(segs[m.segment]);
    case Miss::Kind::kCount:
      return "path has " + segmentCount(req.segs.size()) + ", the route wants " + (hasRest ? "at least " : "") +
             std::to_string(segs.size());
  }
  return {};
}

Pattern::MatchResult Pattern::Match(std::string_view reqHost, std::string_view method,
                                    std::string_view path) const {
  RequestView req = RequestView::make(reqHost, method, path);
  int s = score(req);
  if (s < 0) return {};
  return {true, params(req), s};
}

}  // namespace tavolin::router
