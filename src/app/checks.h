#pragma once

// The checks behind CheckScript, CheckResponse and SaveRoute's advice: a
// script compiled as the server will, a response body by its type.
//
// Pure functions of their arguments; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "app/info.h"
#include "common/error.h"
#include "store/route.h"

namespace tavolin::app {

/// Compiles `script` as the server will (under the name "route.js");
/// std::nullopt when it compiles. May take up to the trial run's 2 s limit.
std::optional<Problem> check(std::string_view script);

/// Checks a route's response text by its type: "" a script (check), "json"
/// one JSON value or blank, "xml" a well-formed token stream, "text"
/// anything; any other type: "unknown response type %q".
std::optional<Problem> checkResponse(std::string_view type, std::string_view text);

/// Why a static route's status is not one it may answer with, as the
/// editor says it: "invalid status 1000 (want 100-999)". std::nullopt for
/// 0 (200), for 100-999, and for a route stored as a script (a type other
/// than "json", "xml" or "text"), whose status is not kept.
std::optional<Problem> statusProblem(const store::Route& route);

/// SaveRoute's rules ahead of storing a route: its path is trimmed and
/// given a leading "/" (in place), its type must be "", "json", "xml" or
/// "text" (else the error "unknown response type %q"), a static route's
/// headers and delay must be ones the listener can send (else the error of
/// store::HeadersProblem: "header \"Connection\" is set by the listener"),
/// then its script or
/// body is checked (checkResponse) and, when that finds nothing, its status
/// (statusProblem). The editor's advice, std::nullopt when there is none.
Result<std::optional<Problem>> checkRoute(store::Route& route);

/// Why `text` is not exactly one JSON value (white space around it is
/// fine): the parser's own message ("syntax error", "incomplete JSON",
/// "extra data after the JSON value") with the 1-based line and column, in
/// bytes, of the byte where it stopped; std::nullopt when it is one value.
/// Arrays and objects may nest `maxDepth` deep.
///   jsonProblem("{\"a\": }") == Problem{"syntax error", 1, 7}
std::optional<Problem> jsonProblem(std::string_view text, size_t maxDepth = 32);

/// 1-based (line, column) of a byte offset, both counted in bytes; the
/// offset is first limited to the text's length.
///   lineCol("ab\ncd", 4) == {2, 2}
std::pair<int64_t, int64_t> lineCol(std::string_view text, size_t offset);

}  // namespace tavolin::app
