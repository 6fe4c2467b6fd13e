// A journal query: the parameters of GET /__tavolin/v1/requests, and the
// test of one entry against them.

#include <boost/json.hpp>

#include <charconv>
#include <map>
#include <utility>

#include "common/text.h"
#include "control/control.h"

namespace tavolin::control {

namespace json = boost::json;

namespace {

// One "name=value" pair of a query text, both percent-decoded ("+" is a
// space); a pair without "=" has an empty value.
struct Pair {
  std::string name;
  std::string value;
};

// Splits at "&" and "=" before decoding, so an escaped %26 or %3D stays part of a name or value.
// Order and duplicates are kept and empty items are skipped: "a=1&&b" gives a with "1" and b with
// "". One bad escape fails the whole text.
Result<std::vector<Pair>> splitQuery(std::string_view raw) {
  std::vector<Pair> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view item = raw.substr(0, amp);
    // The last item has no "&" after it: substr(0, npos) has taken all that was left, and emptying
    // raw ends the loop.
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    auto name = percentDecode(item.substr(0, eq), PlusSign::kSpace);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1),
                               PlusSign::kSpace);
    if (!name || !value) return fail("bad percent escape in " + quote(item));
    out.push_back(Pair{std::move(*name), std::move(*value)});
  }
  return out;
}

// The whole text must be one decimal integer from min to max, both included. from_chars takes no
// leading space or "+"; an overflow is reported in ec, and for "12x" end stops before the x, so
// both are refused.
Result<int64_t> number(const Pair& p, int64_t min, int64_t max) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), v);
  if (p.value.empty() || ec != std::errc() || end != p.value.data() + p.value.size() || v < min || v > max) {
    return fail(p.name + ": want " + std::to_string(min) + " to " + std::to_string(max));
  }
  return v;
}

Result<bool> flag(const Pair& p) {
  // An empty value counts as true, so a bare "countOnly" switches the flag on.
  if (p.value == "true" || p.value == "1" || p.value.empty()) return true;
  if (p.value == "false" || p.value == "0") return false;
  return fail(p.name + ": want true or false");
}

// "/a/b" (RFC 6901: "" the whole document, else "/" and reference tokens).
Result<void> checkPointer(std::string_view pointer) {
  if (!pointer.empty() && pointer.front() != '/') {
    return fail("json: the path " + quote(pointer) + " must begin with /");
  }
  for (size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    // The length is tested first so that a ~ at the very end does not read past the text. "/a~1b"
    // passes; "/a~2" and "/a~" fail.
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) {
      return fail("json: the path " + quote(pointer) + " has a ~ that is not ~0 or ~1");
    }
  }
  return {};
}

// JSON values as a test means them: numbers by their value (2 and 2.0
// agree), everything else exactly.
bool sameValue(const json::value& a, const json::value& b) {
  if (a.is_number() && b.is_number()) {
    json::error_code e1, e2;
    double x = a.to_number<double>(e1), y = b.to_number<double>(e2);
    if (!e1 && !e2) return x == y;
  }
  return a == b;
}

// The body as bytes (the log form may be base64).
std::string bodyBytes(const server::Entry& e) {
  if (!e.ReqBodyBase64) return std::string(e.ReqBody.view());
  auto decoded = base64Decode(e.ReqBody.view());
  // A text that does not decode becomes an empty body, so body and json conditions fail on it and
  // the query itself goes on.
  return decoded ? std::move(*decoded) : std::string();
}

}  // namespace

// Goes through the pairs in the order given and stops at the first wrong one. An unknown name is
// an error too, so a misspelled filter cannot widen the result unnoticed. The conditions add up:
// Matches wants all of them, and a repeatable parameter adds one for each use.
Result<Query> Query::Parse(std::string_view rawQuery) {
  TAVOLIN_ASSIGN_OR_RETURN(std::vector<Pair> pairs, splitQuery(rawQuery));
  Query q;
  // Host, method and path are collected here and made into one pattern after the loop, so their
  // order in the query does not matter.
  std::string host, method, path = "/*";
  std::map<std::string, int> seen;
  static const std::vector<std::string_view> kRepeatable = {"header", "query", "body", "json"};
  for (const Pair& p : pairs) {
    // The && keeps repeatable names out of seen. For the others the first use reads 0 and passes,
    // the second reads 1 and fails.
    if (std::find(kRepeatable.begin(), kRepeatable.end(), p.name) == kRepeatable.end() && seen[p.name]++ > 0) {
      return fail(p.name + ": given more than once");
    }
    if (p.name == "method") {
      method = p.value;
    } else if (p.name == "host") {
      host = p.value;
    } else if (p.name == "path") {
      if (p.value.empty() || p.value.front() != '/') return fail("path: want a pattern that begins with /");
      path = p.value;
    } else if (p.name == "header") {
      // Without a colon substr(0, npos) is the whole text and the value stays unset, which asks
      // only that the header is there. "X-A:" is different: it asks for an empty value.
      size_t colon = p.value.find(':');
      std::string_view name = trimSpace(std::string_view(p.value).substr(0, colon));
      if (name.empty()) return fail("header: want Name or Name:value");
      Header h{CanonicalHeaderKey(name), std::nullopt};
      if (colon != std::string::npos) h.value = std::string(trimSpace(std::string_view(p.value).substr(colon + 1)));
      q.headers.push_back(std::move(h));
    } else if (p.name == "query") {
      size_t eq = p.value.find('=');
      // "a" accepts any value, "a=" wants an empty one, and "=x" is refused because it has no
      // name.
      if (eq == 0 || p.value.empty()) return fail("query: want name or name=value");
      Param param{p.value.substr(0, eq), std::nullopt};
      if (eq != std::string::npos) param.value = p.value.substr(eq + 1);
      q.params.push_back(std::move(param));
    } else if (p.name == "body") {
      if (p.value.empty()) return fail("body: want the text to look for");
      q.bodyContains.push_back(p.value);
    } else if (p.name == "json") {
      size_t eq = p.value.find('=');
      // The split is at the first "=", so the value may hold more of them. With no "=" the value
      // stays null and the path only has to exist; an empty path means the whole document.
      JSONAt at{p.value.substr(0, eq), nullptr};
      TAVOLIN_TRY(checkPointer(at.pointer));
      if (eq != std::string::npos) {
        std::string text = p.value.substr(eq + 1);
        json::error_code ec;
        // json=/n=2 wants the number 2, while json=/n="2" wants the string. Nothing after the "="
        // does not parse, so it becomes the empty string.
        json::value v = json::parse(text, ec);
        // A value that is not JSON is meant as a string: json=/status=paid.
        at.value = std::make_shared<const json::value>(ec ? json::value(json::string(text)) : std::move(v));
      }
      q.json.push_back(std::move(at));
    } else if (p.name == "route") {
      if (p.value.empty()) return fail("route: want a route id or name");
      q.route = p.value;
    } else if (p.name == "source") {
      q.source = p.value;
    } else if (p.name == "status") {
      const std::string& v = p.value;
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      // "4xx" gives 400 to 499. A first digit of 0 is refused here and below, so statusFrom 0 can
      // mean "no status filter" in Matches.
      if (v.size() == 3 && digit(v[0]) && v[0] != '0' && (v.substr(1) == "xx" || v.substr(1) == "XX")) {
        q.statusFrom = (v[0] - '0') * 100;
        q.statusTo = q.statusFrom + 99;
      } else if (v.size() == 3 && digit(v[0]) && digit(v[1]) && digit(v[2]) && v[0] != '0') {
        q.statusFrom = q.statusTo = std::stoi(v);
      } else {
        return fail("status: want a code (201) or a class (4xx)");
      }
    } else if (p.name == "since") {
      TAVOLIN_ASSIGN_OR_RETURN(q.since, number(p, 0, INT64_MAX));
    } else if (p.name == "until") {
      TAVOLIN_ASSIGN_OR_RETURN(q.until, number(p, 0, INT64_MAX));
    } else if (p.name == "afterId") {
      TAVOLIN_ASSIGN_OR_RETURN(q.afterID, number(p, 0, INT64_MAX));
    } else if (p.name == "limit") {
      TAVOLIN_ASSIGN_OR_RETURN(int64_t n, number(p, 0, INT64_MAX));
      q.limit = static_cast<size_t>(n);
    } else if (p.name == "countOnly") {
      TAVOLIN_ASSIGN_OR_RETURN(q.countOnly, flag(p));
    } else if (p.name == "atLeast") {
      TAVOLIN_ASSIGN_OR_RETURN(int64_t n, number(p, 1, INT64_MAX));
      q.atLeast = static_cast<size_t>(n);
    } else if (p.name == "timeoutMs") {
      TAVOLIN_ASSIGN_OR_RETURN(int64_t ms, number(p, 0, kMaxTimeout.count()));
      q.timeout = std::chrono::milliseconds(ms);
    } else {
      return fail("unknown parameter " + quote(p.name));
    }
  }
  // Checked after the loop because atLeast may come after timeoutMs in the query.
  if (seen.count("timeoutMs") && !q.atLeast) return fail("timeoutMs: wants atLeast");
  q.pattern = router::Parse(host, method, path);
  return q;
}

// The body is decoded, and parsed for json conditions, only after the cheaper tests have held.
// That matters because Journal::Add runs this for waiting polls as exchanges are recorded, besides
// the runs over a snapshot.
bool Query::Matches(const server::Entry& e) const {
  std::string_view url = e.URL;
  size_t qmark = url.find('?');
  std::string_view path = url.substr(0, qmark);
  if (!pattern.Match(e.Host, e.Method, path).ok) return false;
  if (statusFrom != 0 && (e.Status < statusFrom || e.Status > statusTo)) return false;
  // since is included and until is not, so adjoining windows share no entry: 100 to 200 takes
  // times 100 and 199 but leaves 200 to the next.
  if (since && e.Time < *since) return false;
  if (until && e.Time >= *until) return false;
  if (afterID && e.ID <= *afterID) return false;
  if (source && e.Source != *source) return false;
  // The text may be an id or a name, so "7" finds route 7 and also a route named "7".
  if (route && std::to_string(e.RouteID) != *route && e.RouteName != *route) return false;
  for (const Header& h : headers) {
    bool found = false;
    if (e.ReqHeaders) {
      for (const auto& [name, values] : *e.ReqHeaders) {
        if (!asciiEqualFold(name, h.name)) continue;
        // The value must equal one of the header's values exactly, case included. After a miss the
        // loop goes on, since the map may hold the same name in another spelling.
        found = !h.value || std::find(values.begin(), values.end(), *h.value) != values.end();
        if (found) break;
      }
    }
    if (!found) return false;
  }
  if (!params.empty()) {
    auto pairs = splitQuery(qmark == std::string_view::npos ? std::string_view() : url.substr(qmark + 1));
    if (!pairs) return false;
    for (const Param& want : params) {
      bool found = std::any_of(pairs->begin(), pairs->end(), [&](const Pair& got) {
        return got.name == want.name && (!want.value || got.value == *want.value);
      });
      if (!found) return false;
    }
  }
  if (bodyContains.empty() && json.empty()) return true;
  std::string body = bodyBytes(e);
  for (const std::string& s : bodyContains) {
    if (body.find(s) == std::string::npos) return false;
  }
  if (!json.empty()) {
    json::error_code ec;
    json::value doc = json::parse(body, ec);
    if (ec) return false;
    for (const JSONAt& at : json) {
      json::error_code pe;
      const json::value* found = doc.find_pointer(at.pointer, pe);
      // A condition without a value is met by whatever stands at the path, a JSON null included.
      if (found == nullptr || (at.value && !sameValue(*found, *at.value))) return false;
    }
  }
  return true;
}

}  // namespace tavolin::control
