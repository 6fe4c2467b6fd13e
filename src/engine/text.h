#pragma once

// Text helpers of the engine that need no interpreter: the module-syntax
// rewrite, positions in error texts, UTF-8 repair and URL-encoded forms.
// Quoting, base64, UTF-8 checks, header names and percent-decoding are
// common's (common/text.h), included here for the engine's files. Pure
// functions; any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "common/error.h"

namespace tavolin::engine {

/// The wrapper around a route script (the prefix is 63 characters). It
/// gives { handler, websocket }: the request handler (module.exports.default,
/// module.exports itself, or handle, the first that is a function) and the
/// WebSocket callbacks (a top-level `websocket`, as `export const websocket`
/// leaves it, else module.exports.websocket).
inline constexpr std::string_view kWrapperPrefix =
    "(function(){var module={exports:{}};var exports=module.exports;";
inline constexpr std::string_view kWrapperSuffix =
    "\n;var __m=module.exports,__h;if(__m&&typeof __m.default==='function')__h=__m.default;"
    "else if(typeof __m==='function')__h=__m;else if(typeof handle==='function')__h=handle;"
    "return{handler:__h,websocket:typeof websocket!=='undefined'?websocket:__m!=null?__m.websocket:undefined};})()";

/// Rewrites `export default ` and `export function|const|...` at line starts.
std::string rewriteModuleSyntax(std::string_view source);

/// Line and column from the first ":<digits>:<digits>" in `text`.
std::optional<std::pair<int, int>> findPosition(std::string_view text);

/// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string toValidUTF8(std::string_view bytes);


/// URL-encoded form: key -> values in order. More than 10000 pieces give
/// nothing; pieces with ';', empty pieces and bad escapes are skipped.
std::map<std::string, std::vector<std::string>> parseForm(std::string_view text);

}  // namespace tavolin::engine
