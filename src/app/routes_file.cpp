#include "app/routes_file.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "app/checks.h"
#include "app/export.h"
#include "common/file.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace {

// Where the routes and their members sit in a JSON text that parsed: for
// each element of the root's "routes" array (the member decodeExport
// reads, the last whose name matches without regard to case), the offset
// of the element and of each of its members' values. A scanner of its
// own, since the parser does not keep places; the text is known to be
// valid, so it only needs to skip what it does not look at.
class Places {
 public:
  struct Route {
    size_t at = 0;
    std::vector<std::pair<std::string, size_t>> members;  // raw name (escapes as written), value offset
  };

  explicit Places(std::string_view text) : t_(text) {
    skipSpace();
    if (peek() != '{') return;
    ++i_;
    std::optional<size_t> routes;
    forEachMember([&](std::string_view name) {
      if (asciiEqualFold(name, "routes")) routes = i_;
      skipValue();
    });
    if (!routes) return;
    i_ = *routes;
    if (peek() != '[') return;
    ++i_;
    for (;;) {
      skipSpace();
      if (peek() == ']' || i_ >= t_.size()) return;
      Route r;
      r.at = i_;
      if (peek() == '{') {
        ++i_;
        forEachMember([&](std::string_view name) {
          r.members.emplace_back(std::string(name), i_);
          skipValue();
        });
      } else {
        skipValue();
      }
      list_.push_back(std::move(r));
      skipSpace();
      if (peek() == ',') ++i_;
    }
  }

  const std::vector<Route>& routes() const { return list_; }

  /// The offset of member `key` of route `i` (exact name first, else any
  /// case), else of the route itself.
  size_t of(size_t i, std::string_view key) const {
    if (i >= list_.size()) return 0;
    const Route& r = list_[i];
    for (const auto& [name, at] : r.members)
      if (name == key) return at;
    for (const auto& [name, at] : r.members)
      if (asciiEqualFold(name, key)) return at;
    return r.at;
  }

 private:
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }

  void skipSpace() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n')) ++i_;
  }

  // A string's raw contents; `i_` moves past its closing quote.
  std::string_view string() {
    size_t start = ++i_;
    while (i_ < t_.size() && t_[i_] != '"') i_ += t_[i_] == '\\' ? 2 : 1;
    std::string_view s = t_.substr(start, std::min(i_, t_.size()) - start);
    ++i_;
    return s;
  }

  // Calls `f(name)` with `i_` at each member's value, which f skips; `i_`
  // starts after the "{" and ends after the "}".
  template <class F>
  void forEachMember(F&& f) {
    for (;;) {
      skipSpace();
      if (peek() != '"') break;
      std::string_view name = string();
      skipSpace();
      if (peek() == ':') ++i_;
      skipSpace();
      f(name);
      skipSpace();
      if (peek() != ',') break;
      ++i_;
    }
    if (peek() == '}') ++i_;
  }

  void skipValue() {
    skipSpace();
    char c = peek();
    if (c == '"') {
      string();
      return;
    }
    if (c == '{' || c == '[') {
      // Nesting is counted, not recursed into: strings are skipped whole.
      int depth = 0;
      while (i_ < t_.size()) {
        char d = t_[i_];
        if (d == '"') {
          string();
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') ++depth;
        if ((d == '}' || d == ']') && --depth == 0) return;
      }
      return;
    }
    while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' && t_[i_] != '\t' &&
           t_[i_] != '\r' && t_[i_] != '\n')
      ++i_;
  }

  std::string_view t_;
  size_t i_ = 0;
  std::vector<Route> list_;
};

struct Found {
  std::string member;  // where in the route the problem is ("" the route itself)
  std::string message;
};

// A problem of a text (a script, a body) with its own position, as a
// message of the file's: "... (line 3, column 5 of the script)".
std::string withPlace(const Problem& p, std::string_view what) {
  if (p.Line <= 0) return p.Message;
  std::string out = p.Message + " (line " + std::to_string(p.Line);
  if (p.Column > 0) out += ", column " + std::to_string(p.Column);
  return out + " of the " + std::string(what) + ")";
}

// What the editor would say of one route, besides its script or body.
std::vector<Found> recordProblems(const store::Route& r) {
  std::vector<Found> out;
  bool known = r.Type.empty() || r.Type == "json" || r.Type == "xml" || r.Type == "text";
  if (!known) out.push_back({"type", "unknown response type " + quote(r.Type) + ": the route is stored as a script route"});
  if (r.Path.empty() || r.Path[0] != '/')
    out.push_back({"path", "path " + quote(r.Path) + " does not begin with \"/\" (the editor saves it as " +
                               quote("/" + std::string(trimSpace(r.Path))) + ")"});
  // The server's own test: a route whose credentials are not configured
  // answers every request with 500, whatever it sends.
  if (auto refusal = server::checkAuth({}, r.auth); refusal && refusal->answer.Status == 500) {
    std::string why = refusal->log.starts_with("auth: ") ? refusal->log.substr(6) : refusal->log;
    out.push_back({"auth", why + ": every request gets a 500"});
  }
  return out;
}

// The script's or body's problem of every route, at most kThreads at once.
std::vector<std::optional<Problem>> textProblems(std::span<const store::Route> routes) {
  constexpr size_t kThreads = 8;
  std::vector<std::optional<Problem>> out(routes.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < routes.size();) {
      const store::Route& r = routes[i];
      bool known = r.Type.empty() || r.Type == "json" || r.Type == "xml" || r.Type == "text";
      // An unknown type is stored as a script route: its text is a script.
      out[i] = checkResponse(known ? r.Type : "", r.Script);
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (size_t i = 1; i < std::min(routes.size(), kThreads); ++i) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
    work();
  }
  return out;
}

}  // namespace

Result<RoutesFile> ReadRoutesFile(const std::string& path) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string file, readFile(path));
  // Columns on the first line count from after a byte-order mark, as an
  // editor shows them.
  std::string_view text = withoutBOM(file);
  if (trimSpace(text).empty()) return fail(path + ": empty file");
  auto routes = decodeExport(text, MissingEnabled::kOn);
  if (!routes) {
    // The editor's JSON check finds where the parser stopped; a text that
    // parses but holds members of the wrong type has no such place.
    if (std::optional<Problem> p = checkResponse("json", text)) {
      return fail(path + ":" + std::to_string(p->Line) + ":" + std::to_string(p->Column) + ": " + p->Message);
    }
    return fail(std::move(routes).error().wrap("not a Tavolin export").wrap(path));
  }
  RoutesFile out;
  out.Routes = std::move(*routes);
  Places places(text);
  std::vector<std::optional<Problem>> texts = textProblems(out.Routes);
  for (size_t i = 0; i < out.Routes.size(); ++i) {
    const store::Route& r = out.Routes[i];
    if (!r.Enabled) ++out.Disabled;
    std::vector<Found> found = recordProblems(r);
    if (texts[i]) {
      bool script = r.Type != "json" && r.Type != "xml" && r.Type != "text";
      found.push_back({"script", script ? "script does not compile: " + withPlace(*texts[i], "script")
                                        : "body: " + withPlace(*texts[i], "body")});
    }
    if (found.empty()) continue;
    ++out.WithProblems;
    std::string who = r.Name.empty() ? "route " + std::to_string(i + 1) : "route " + quote(r.Name);
    for (const Found& f : found) {
      auto [line, column] = lineCol(text, places.of(i, f.member));
      out.Problems.push_back(path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " + who + ": " +
                             f.message);
    }
  }
  return out;
}

std::string RoutesSummary(const RoutesFile& file, size_t count, const std::string& path) {
  return "routes: " + std::to_string(count) + " from " + path + " (" + std::to_string(file.Disabled) + " disabled, " +
         std::to_string(file.WithProblems) + " with problems)";
}

Result<size_t> ReplaceRoutes(const store::Store& st, server::Server& srv, std::vector<store::Route> routes) {
  // All in one transaction: a failure leaves the stored routes, and so the
  // table, as they were.
  TAVOLIN_ASSIGN_OR_RETURN(size_t n, st.ReplaceRoutes(std::move(routes)));
  TAVOLIN_TRY(srv.Reload());
  return n;
}

}  // namespace tavolin::app
