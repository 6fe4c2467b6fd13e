#include "app/routes_file.h"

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
  // All in one transaction: a failure leaves the stored routes, and so the
  // table, as they were.
  TAVOLIN_ASSIGN_OR_RETURN(size_t n, st.ReplaceRoutes(std::move(routes)));
  TAVOLIN_TRY(srv.Reload());
  return n;
}

}  // namespace tavolin::app
