#pragma once

// The route record: one mock endpoint as the user defined it, with its
// authentication settings, its JSON form (the page and export files) and
// the text forms of Auth and of a static answer's headers kept in the
// database.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavolin::store {

/// A route's authentication. `Type` is "" (none), "basic", "bearer",
/// "apikey" or any other text (kept, refused when served).
struct Auth {
  std::string Type;
  std::string Username;  // basic
  std::string Password;  // basic
  std::string Token;     // bearer
  std::string Header;    // apikey: request header that carries the key
  std::string Value;     // apikey: expected value

  bool operator==(const Auth&) const = default;
};

/// One response header of a static route, as the user typed it.
struct Header {
  std::string Name;
  std::string Value;

  bool operator==(const Header&) const = default;
};

/// The longest delay a static route may wait before it answers.
inline constexpr int64_t kMaxDelayMs = 600000;

/// One route. Plain value record.
struct Route {
  int64_t ID = 0;  // 0 = never stored
  std::string Name;
  std::string Host;    // host pattern; "" = any host
  std::string Method;  // method list; "" = any method
  std::string Path;    // path pattern
  std::string Script;  // handler source, or the static body text
  std::string Type;    // "" script route; "json", "xml", "text" static route
  int64_t Status = 0;  // static route's status; 0 stands for 200
  // Static route: its response headers in order (a Content-Type among them
  // replaces the type's), and the wait before it answers. A script route
  // has none (its script sets headers and faults).
  std::vector<Header> Headers;  // JSON key "headers", left out when empty
  int64_t DelayMs = 0;          // JSON key "delayMs", left out when 0
  bool Enabled = false;
  Auth auth;  // JSON key "auth"
  int64_t Position = 0;
  int64_t UpdatedAt = 0;  // ms since the Unix epoch; 0 = never stored

  bool operator==(const Route&) const = default;
};

/// True when Type is not empty (any text counts).
bool IsStatic(const Route& r);
/// "application/json", "application/xml", "text/plain; charset=utf-8" for
/// the exact types "json", "xml", "text"; "" for anything else.
std::string ContentType(const Route& r);
/// The static route type a content type makes, "" when none: "json" for
/// application/json, text/json and any +json type, "xml" for
/// application/xml, text/xml and any +xml type, "text" for the other text/
/// types. Parameters and case do not count:
///   "application/problem+json; charset=utf-8" -> "json"
///   "Text/HTML" -> "text", "application/x-ndjson" -> "", "image/png" -> ""
/// Imports, recording and the page all type bodies by this rule.
std::string routeTypeFor(std::string_view contentType);
/// Status, or 200 when it is 0.
int64_t StatusCode(const Route& r);
/// Status is 0 or within 100..999.
bool ValidStatus(const Route& r);

/// Why a static route's header cannot be sent as it is, or std::nullopt:
///   header name "X Y" is not a token (letters, digits and !#$%&'*+-.^_`|~)
///   header "Content-Length" is set by the listener
///   header "X-A": the value holds a line break or NUL
///   header name is empty
std::optional<std::string> HeaderProblem(const Header& h);
/// The first problem of a route's headers (HeaderProblem) or delay ("delay
/// 700000 ms is out of range (0-600000)"), or std::nullopt.
std::optional<std::string> HeadersProblem(const Route& r);
/// Header names the listener writes itself: Content-Length,
/// Transfer-Encoding and Connection (any case).
bool ListenerOwnsHeader(std::string_view name);

/// The headers of a recorded answer (a pass-through, a logged exchange, a
/// HAR entry) that its static route keeps, in order, names canonical: all
/// but Date, the hop-by-hop ones (and those a Connection header names),
/// Content-Length and Content-Encoding (the body is kept decoded), a
/// Content-Type equal to `defaultType` (the route's type gives that one),
/// and those a static route cannot send (HeaderProblem).
std::vector<Header> KeptHeaders(const std::vector<Header>& answer, std::string_view defaultType);

/// The headers as the database keeps them: "" for none, else a compact
/// JSON array of {"name","value"} objects.
std::string encodeHeaders(const std::vector<Header>& headers);
/// The reverse; text that does not read gives what could be read.
std::vector<Header> decodeHeaders(std::string_view text);

/// A copy that keeps Type and only the fields that belong to it.
Auth Normalized(const Auth& a);
/// The database text: "" when Type is empty, else compact JSON with the keys
/// type, username, password, token, header, value (empty ones left out).
std::string encode(const Auth& a);
/// The reverse of encode; never fails (bad text gives what could be read).
Auth decodeAuth(std::string_view text);

/// The JSON form: every key always written, except "headers" (when there
/// are none) and "delayMs" (when 0), so that a route without them reads
/// and exports as it always did; in "auth" the credential keys are left
/// out when empty.
boost::json::object ToJSON(const Auth& a);
boost::json::object ToJSON(const Route& r);

/// Reads the JSON form. Member names match without regard to ASCII case
/// (an exact match first); members not present (or null) keep their zero
/// value; unknown members are ignored; integers follow jsonInteger
/// (common/json.h), so 200.0 reads as 200; a member of the wrong type is an
/// error naming it ("route.status: expected an integer", "route.enabled:
/// expected a boolean", "route.auth.token: expected a string",
/// "route.headers[1].value: expected a string").
Result<Auth> AuthFromJSON(const boost::json::value& v);
Result<Route> RouteFromJSON(const boost::json::value& v);

}  // namespace tavolin::store
