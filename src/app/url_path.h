#pragma once

// The path of a URL, as the import readers cut it from recorded requests
// and documented servers. Pure; any thread.

#include <optional>
#include <string_view>

namespace tavolin::app {

/// The path of a URL or of a reference relative to one (RFC 3986), as it
/// is written: percent escapes kept, query and fragment cut, a view into
/// `url`. "https://shop.lan/a%20b?q=1#top" -> "/a%20b", "http://a.test" ->
/// "", "//cdn.test/x" -> "/x", "v1/" -> "v1/". std::nullopt for a text that
/// is no URI reference: "/a b", "/a%zz", "http://[::1/x".
std::optional<std::string_view> urlPath(std::string_view url);

}  // namespace tavolin::app
