#pragma once

// The route record: one mock endpoint as the user defined it, with its
// authentication settings, its JSON form (the page and export files) and
// the text form of Auth kept in the database's "auth" column.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <string>
#include <string_view>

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

/// A copy that keeps Type and only the fields that belong to it.
Auth Normalized(const Auth& a);
/// The database text: "" when Type is empty, else compact JSON with the keys
/// type, username, password, token, header, value (empty ones left out).
std::string encode(const Auth& a);
/// The reverse of encode; never fails (bad text gives what could be read).
Auth decodeAuth(std::string_view text);

/// The JSON form: every key always written; in "auth" the credential keys
/// are left out when empty.
boost::json::object ToJSON(const Auth& a);
boost::json::object ToJSON(const Route& r);

/// Reads the JSON form. Member names match without regard to ASCII case
/// (an exact match first); members not present (or null) keep their zero
/// value; unknown members are ignored; integers follow jsonInteger
/// (common/json.h), so 200.0 reads as 200; a member of the wrong type is an
/// error naming it ("route.status: expected an integer", "route.enabled:
/// expected a boolean", "route.auth.token: expected a string").
Result<Auth> AuthFromJSON(const boost::json::value& v);
Result<Route> RouteFromJSON(const boost::json::value& v);

}  // namespace tavolin::store
