#pragma once

// The export document that ExportRoutes writes and ImportRoutes reads.
//
// Pure functions of their arguments; any thread.

#include <boost/json/fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/route.h"

namespace tavolin::app {

/// The export document's written form: {"tavolin": 1, "routes": [...]},
/// two-space indent, "<", ">", "&", U+2028 and U+2029 escaped, bytes that
/// are not UTF-8 by the rule of common/json.h (decodeExport reads them
/// back), no final line feed.
std::string encodeExport(const std::vector<store::Route>& routes);

/// `v` as JSON text indented like the export document, with the standard
/// escapes alone: the JSON bodies that imports make.
std::string indentedJSON(const boost::json::value& v);

/// Reads an export document: a byte-order mark in front is skipped, member
/// names match without regard to case, "tavolin" is not looked at, missing
/// members are empty, a member of the wrong JSON type is an error, and so
/// is a static route's status that the editor refuses ("routes[0]: invalid
/// status 1000 (want 100-999)"), and so are its headers and delay when the
/// editor refuses them ("routes[2]: header \"Connection\" is set by the
/// listener"). The error is the decoder's message alone
/// (ImportRoutes puts "not a Tavolin export: " in front).
/// How decodeExport reads a route without "enabled" (or with null): an
/// export always writes it, so there it is off as the design says; a routes
/// file written by hand means the route to answer.
enum class MissingEnabled { kOff, kOn };
Result<std::vector<store::Route>> decodeExport(std::string_view text, MissingEnabled missing = MissingEnabled::kOff);

}  // namespace tavolin::app
