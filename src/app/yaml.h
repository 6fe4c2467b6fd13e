#pragma once

// YAML documents (yaml-cpp) read into JSON values, for the imports of
// OpenAPI documents written in YAML. Pure function; any thread.

#include <boost/json/value.hpp>

#include <string_view>

#include "common/error.h"

namespace tavolin::app {

/// Reads one YAML document into a JSON value. Plain scalars follow the
/// YAML 1.2 core schema: null, ~ and the empty scalar -> null;
/// true/false (also capitalised or in capitals) -> booleans; decimal, 0o
/// and 0x integers and decimal floats -> numbers; everything else,
/// quoted scalars and "!!str" scalars -> strings (.inf and .nan stay text,
/// JSON has no such numbers). Mapping keys become strings; a later
/// duplicate key wins. Aliases are expanded, with at most 64 levels of
/// nesting and 1,000,000 values in all (a bound on alias bombs).
/// Errors: "line %d, column %d: %s" (1-based) for a syntax error, "nesting
/// deeper than 64 levels", "more than 1000000 values after expanding
/// aliases", "line %d: a mapping key that is not a scalar".
Result<boost::json::value> parseYAML(std::string_view text);

}  // namespace tavolin::app
