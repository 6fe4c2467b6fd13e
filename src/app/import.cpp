// Recognising an import document by its content, and the result that
// ImportRoutes hands the page.

#include "app/import.h"

#include <boost/json.hpp>

#include "app/export.h"
#include "app/yaml.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// OpenAPI documents nest deeper than Boost.JSON's default of 32 levels
// (paths, operation, responses, content, schema, properties, ...).
constexpr size_t kMaxJSONDepth = 256;

bool hasRoutes(const json::object& o) { return findMember(o, "routes", KeyMatch::kFoldLast) != nullptr; }

bool isOpenAPI(const json::value& v) {
  return v.is_object() && !hasRoutes(v.get_object()) &&
         (v.get_object().contains("openapi") || v.get_object().contains("swagger"));
}

bool isHAR(const json::value& v) {
  if (!v.is_object() || hasRoutes(v.get_object())) return false;
  const json::value* log = v.get_object().if_contains("log");
  return log != nullptr && log->is_object();
}

// A YAML document that does not parse is still reported as OpenAPI when a
// line starts with its "openapi:" member, so the user sees the YAML error
// rather than the JSON decoder's.
bool mentionsOpenAPI(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("openapi:") || line.starts_with("swagger:")) return true;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

Result<ImportDoc> openAPI(const json::value& doc) {
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(ImportDoc d, readOpenAPI(doc), "not a usable OpenAPI document");
  return d;
}

}  // namespace

Result<ImportDoc> readImport(std::string_view text) {
  text = withoutBOM(text);
  Result<json::value> parsed = parseJSON(text, kMaxJSONDepth);
  if (parsed) {
    const json::value& v = *parsed;
    if (isOpenAPI(v)) return openAPI(v);
    if (isHAR(v)) {
      TAVOLIN_ASSIGN_OR_RETURN_WRAP(ImportDoc d, readHAR(v), "not a usable HAR file");
      return d;
    }
  } else {
    Result<json::value> y = parseYAML(text);
    if (y && isOpenAPI(*y)) return openAPI(*y);
    if (!y && mentionsOpenAPI(text)) return fail(std::move(y.error()).wrap("not a usable OpenAPI document"));
  }
  ImportDoc d;
  d.Format = kFormatTavolin;
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(d.Routes, decodeExport(text), "not a Tavolin export");
  return d;
}

json::value ToJSON(const ImportResult& r) {
  if (r.Format == kFormatTavolin) return json::value(r.Imported);
  json::object o;
  o["format"] = json::string_view(r.Format.data(), r.Format.size());
  o["imported"] = r.Imported;
  json::array skipped;
  for (const ImportSkip& s : r.Skipped) skipped.push_back(json::object{{"item", s.Item}, {"reason", s.Reason}});
  o["skipped"] = std::move(skipped);
  return o;
}

}  // namespace tavolin::app
