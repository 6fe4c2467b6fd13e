#include "app/routes_file.h"

#include <mutex>
#include <utility>

#include "app/checks.h"
#include "app/export.h"
#include "common/file.h"
#include "common/text.h"

namespace tavolin::app {

Result<std::vector<store::Route>> ReadRoutesFile(const std::string& path) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string file, readFile(path));
  // Columns on the first line count from after a byte-order mark, as an
  // editor shows them.
  std::string_view text = withoutBOM(file);
  if (trimSpace(text).empty()) return fail(path + ": empty file");
  auto routes = decodeExport(text);
  if (routes) return routes;
  // The editor's JSON check finds where the parser stopped; a text that
  // parses but holds members of the wrong type has no such place.
  if (std::optional<Problem> p = checkResponse("json", text)) {
    return fail(path + ":" + std::to_string(p->Line) + ":" + std::to_string(p->Column) + ": " + p->Message);
  }
  return fail(std::move(routes).error().wrap("not a Tavolin export").wrap(path));
}

Result<size_t> ReplaceRoutes(const store::Store& st, server::Server& srv, std::vector<store::Route> routes) {
  // The routes file's watcher and the control API replace from threads of
  // their own; one at a time, each finds the routes the last one left.
  static std::mutex replacing;
  std::lock_guard lock(replacing);
  TAVOLIN_ASSIGN_OR_RETURN(std::vector<store::Route> old, st.ListRoutes());
  std::vector<int64_t> saved;
  saved.reserve(routes.size());
  for (store::Route& r : routes) {
    r.ID = 0;
    auto stored = st.SaveRoute(std::move(r));
    if (!stored) {
      // Back to the routes in force; a delete that fails too leaves a
      // route that the next replacement removes.
      for (int64_t id : saved) (void)st.DeleteRoute(id);
      return fail(std::move(stored).error());
    }
    saved.push_back(stored->ID);
  }
  Result<void> deleted;
  for (const store::Route& r : old) {
    if (auto d = st.DeleteRoute(r.ID); !d && deleted) deleted = std::move(d);
  }
  // The table follows the store even when a delete failed, so the new routes
  // answer either way.
  TAVOLIN_TRY(srv.Reload());
  TAVOLIN_TRY(std::move(deleted));
  return saved.size();
}

}  // namespace tavolin::app
