// The log lines of a request that no enabled route accepts: which routes
// came nearest, and where each one missed. Only the 404 path comes here,
// so the matching path pays nothing for it.

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "server/server_impl.h"

namespace tavolin::server {

// The route list's signature of the route: the method list unless any,
// the host or "*", the path as typed.
std::string routeLabel(const store::Route& route) {
  std::string_view method = trimSpace(route.Method), host = trimSpace(route.Host);
  std::string label = quote(route.Name) + " (";
  if (!method.empty() && method != "*") label += asciiUpper(method) + " ";
  label += host.empty() || host == "*" ? std::string_view("*") : host;
  return label + route.Path + ")";
}

std::vector<std::string> whyNoMatch(const Table& table, const engine::Request& req) {
  router::RequestView view = router::RequestView::make(req.Host, req.Method, req.Path);
  std::vector<std::string> lines;

  // A disabled route that would have answered explains the 404 best; the
  // one that would have won comes first.
  std::vector<std::pair<int, const std::string*>> off;
  for (const router::Entry<std::string>& d : table.disabled)
    if (int s = d.pattern.score(view); s >= 0) off.emplace_back(s, &d.value);
  std::stable_sort(off.begin(), off.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < off.size() && lines.size() < kNearestRoutes; ++i)
    lines.push_back(*off[i].second + ": the route is disabled");

  for (const auto& near : router::Nearest(table.routes, view, kNearestRoutes - lines.size()))
    lines.push_back(routeLabel(near.entry->value->route) + ": " + near.entry->pattern.explain(near.miss, view));
  return lines;
}

}  // namespace tavolin::server
