#pragma once

// The documents ImportRoutes reads, recognised by their content: a Tavolin
// export (export.h), an OpenAPI 3.0 / 3.1 document in JSON or YAML, or a
// HAR 1.2 recording. The foreign formats say, per item that gave no
// route, why.
//
// Pure functions of their arguments; any thread.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/route.h"

namespace tavolin::app {

/// An operation or a recorded request that gave no route.
struct ImportSkip {
  std::string Item;    // "GET /pets/{petId}" (OpenAPI), "GET https://shop.lan/logo.png" (HAR)
  std::string Reason;  // "no 2xx response"
};

/// The format names of an import.
inline constexpr std::string_view kFormatTavolin = "tavolin";
inline constexpr std::string_view kFormatOpenAPI = "openapi";
inline constexpr std::string_view kFormatHAR = "har";

/// What an import document holds: the routes to store, in order, and what
/// was left out. Routes are new (id 0) and enabled.
struct ImportDoc {
  std::string_view Format;  // kFormatTavolin, kFormatOpenAPI or kFormatHAR
  std::vector<store::Route> Routes;
  std::vector<ImportSkip> Skipped;  // always empty for a Tavolin export
};

/// Recognises and reads an import document. A JSON object with an
/// "openapi" or "swagger" member and no "routes" member is an OpenAPI
/// document; one with a "log" object and no "routes" member is a HAR
/// file; text that is not JSON is read as YAML when that gives an OpenAPI
/// document; everything else is read as a Tavolin export, exactly as
/// decodeExport reads it. A byte-order mark in front is skipped, whatever
/// the format. Errors carry their step: "not a Tavolin export:
/// %w", "not a usable OpenAPI document: %w", "not a usable HAR file: %w".
Result<ImportDoc> readImport(std::string_view text);

/// An OpenAPI 3.0 or 3.1 document (already decoded): one static route per
/// path and operation, path parameters {name} as :name, the base path of
/// servers[0] in front, any host (a client pointed at Tavolin sends its own
/// address as the host, not the documented server's). The answer is the
/// lowest 2xx response (an exact code before "2XX"): its status, the first
/// media type of its content that is JSON, XML or text ("*/*" counts as
/// JSON), and as body the media's example, else the first of its examples,
/// else a sample built from its schema (schemaSample). Its declared
/// headers with an example (the header's, or its schema's example or
/// default) become the route's headers (a "Content-Type" among them is
/// ignored, as OpenAPI says). An operation
/// without such a response is skipped with the reason.
/// Errors (the document as a whole): "version %q is not supported (want
/// 3.0 or 3.1)", "Swagger 2.0 is not supported (want OpenAPI 3.0 or 3.1)",
/// "paths: expected an object".
Result<ImportDoc> readOpenAPI(const boost::json::value& doc);

/// A sample value for a JSON schema of `doc`: its example, const, default
/// or first enum value; objects with every property (writeOnly ones left
/// out); arrays of one item; "string" (or a sample of its format: date,
/// date-time, email, uuid, uri, ...), 0 (or the minimum), true, null.
/// allOf merges, oneOf / anyOf take the first. $ref to "#/..." is followed;
/// a reference already open twice on the way down is cut (a property is
/// left out, an array is empty), and nesting stops at 16 levels. A sample
/// of over 50,000 values or 2 MiB of text (schemas that fan out) fails with
/// "the sample built from its schema is too big (over 50000 values)" or
/// "(over 2 MiB)"; readOpenAPI skips its operation with that reason, as it
/// does when the body text built from a sample passes 2 MiB.
Result<boost::json::value> schemaSample(const boost::json::value& doc, const boost::json::value& schema);

/// A HAR 1.2 recording (already decoded): one static route per distinct
/// method and path (the first recording wins; later ones are skipped as
/// repeats, the query and host are not part of a route), any host,
/// answering the recorded status and body (base64 bodies decoded), typed
/// by the response's MIME type, with the recorded response headers that a
/// route keeps (store::KeptHeaders: a text/html answer keeps its type, a
/// redirect its Location, from the headers or redirectURL). Skipped: binary
/// bodies, MIME types that are not JSON, XML or text, redirects without a
/// Location, 304s (the body came from the cache), entries without a
/// response.
/// Errors: "log.entries: expected an array".
Result<ImportDoc> readHAR(const boost::json::value& doc);

/// What ImportRoutes tells the page.
struct ImportResult {
  std::string_view Format = kFormatTavolin;
  int64_t Imported = 0;
  std::vector<ImportSkip> Skipped;
};

/// A Tavolin export's result is the bare number of routes imported, as it
/// always was; the other formats give {"format", "imported", "skipped":
/// [{"item", "reason"}]}.
boost::json::value ToJSON(const ImportResult& r);

}  // namespace tavolin::app
