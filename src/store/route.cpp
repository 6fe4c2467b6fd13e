/*
 * Carries route records between their forms: the struct, the JSON of the page and exports, and the
 * text kept in the database. It also holds the rules for static answers: which type a body has,
 * which headers may be sent, and which headers of a recorded answer are kept. The database
 * decoders are lenient and return what they could read, while AuthFromJSON and RouteFromJSON stop
 * at the first member of a wrong type. Both sides share the same helpers for headers and
 * credentials, so the key names cannot drift apart.
 */
#include "store/route.h"

#include <boost/json.hpp>

#include <array>
#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace tavolin::store {

namespace json = boost::json;

bool IsStatic(const Route& r) { return !r.Type.empty(); }

std::string ContentType(const Route& r) {
  if (r.Type == "json") return "application/json";
  if (r.Type == "xml") return "application/xml";
  if (r.Type == "text") return "text/plain; charset=utf-8";
  return "";
}

std::string routeTypeFor(std::string_view contentType) {
  // Without a ';' find gives npos and substr keeps the whole text. "Text/HTML ; charset=utf-8" is
  // cut to "Text/HTML ", then trimmed and lowered to "text/html", which gives "text".
  std::string m = asciiLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (m == "application/json" || m == "text/json" || m.ends_with("+json")) return "json";
  if (m == "application/xml" || m == "text/xml" || m.ends_with("+xml")) return "xml";
  // Must come after the two tests above, or text/json and text/xml would be taken for plain text.
  if (m.starts_with("text/")) return "text";
  return "";
}

int64_t StatusCode(const Route& r) { return r.Status != 0 ? r.Status : 200; }

bool ValidStatus(const Route& r) { return r.Status == 0 || (r.Status >= 100 && r.Status <= 999); }

// Starts from an empty Auth, so credentials left over from a former type drop out. A type outside
// the three keeps its name and loses all credentials.
Auth Normalized(const Auth& a) {
  Auth out;
  out.Type = a.Type;
  if (a.Type == "basic") {
    out.Username = a.Username;
    out.Password = a.Password;
  } else if (a.Type == "bearer") {
    out.Token = a.Token;
  } else if (a.Type == "apikey") {
    out.Header = a.Header;
    out.Value = a.Value;
  }
  return out;
}

bool ListenerOwnsHeader(std::string_view name) {
  return asciiEqualFold(name, "Content-Length") || asciiEqualFold(name, "Transfer-Encoding") ||
         asciiEqualFold(name, "Connection");
}

std::optional<std::string> HeaderProblem(const Header& h) {
  if (h.Name.empty()) return "header name is empty";
  for (char c : h.Name) {
    if (!isTokenChar(static_cast<unsigned char>(c)))
      return "header name " + quote(h.Name) + " is not a token (letters, digits and !#$%&'*+-.^_`|~)";
  }
  if (ListenerOwnsHeader(h.Name)) return "header " + quote(h.Name) + " is set by the listener";
  // The length 3 is spelled out because a view made from the bare literal would end before the
  // NUL.
  if (h.Value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return "header " + quote(h.Name) + ": the value holds a line break or NUL";
  return std::nullopt;
}

std::optional<std::string> HeadersProblem(const Route& r) {
  for (const Header& h : r.Headers) {
    if (auto p = HeaderProblem(h)) return p;
  }
  // Both ends are allowed: 0 and 600000 pass, 600001 does not. A header problem is reported ahead
  // of a bad delay.
  if (r.DelayMs < 0 || r.DelayMs > kMaxDelayMs)
    return "delay " + std::to_string(r.DelayMs) + " ms is out of range (0-" + std::to_string(kMaxDelayMs) + ")";
  return std::nullopt;
}

namespace {

// Headers a recorded answer does not keep: the date it was made, those of
// one connection, those the listener writes itself, and the coding of a
// body that is kept decoded.
bool notKept(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kNames = {
      "Date", "Connection", "Keep-Alive", "Te", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length",
      "Content-Encoding"};
  // The prefix covers names such as Proxy-Authenticate and Proxy-Connection, which the list
  // therefore leaves out.
  if (asciiLower(name).starts_with("proxy-")) return true;
  for (std::string_view n : kNames)
    if (asciiEqualFold(n, name)) return true;
  return false;
}

}  // namespace

// Works in two passes, because a Connection header may come after the headers it names. The first
// gathers those names in lower case, the second filters and copies.
std::vector<Header> KeptHeaders(const std::vector<Header>& answer, std::string_view defaultType) {
  std::vector<std::string> named;  // what a Connection header names is of that connection too
  for (const Header& h : answer) {
    if (!asciiEqualFold(h.Name, "Connection")) continue;
    std::string_view rest = h.Value;
    // Takes one comma-separated name per turn: "close, X-Trace" adds "close", then "x-trace".
    // After the last name rest becomes empty, which ends the loop.
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      named.push_back(asciiLower(trimSpace(rest.substr(0, comma))));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  std::vector<Header> out;
  for (const Header& h : answer) {
    if (notKept(h.Name)) continue;
    std::string lower = asciiLower(h.Name);
    bool byConnection = false;
    for (const std::string& n : named) byConnection = byConnection || n == lower;
    if (byConnection) continue;
    // The whole value is compared, parameters included: with "application/json" as the default,
    // "application/json" is dropped but "application/json; charset=utf-8" is kept.
    if (asciiEqualFold(h.Name, "Content-Type") && asciiEqualFold(trimSpace(h.Value), defaultType)) continue;
    Header kept{CanonicalHeaderKey(h.Name), h.Value};
    // A header that could not be sent is left out silently, so one bad header does not cost the
    // rest of the recording.
    if (!HeaderProblem(kept)) out.push_back(std::move(kept));
  }
  return out;
}

namespace {

// Used for both the database text and the route's JSON, so the two have the same shape.
json::array headersJSON(const std::vector<Header>& headers) {
  json::array a;
  a.reserve(headers.size());
  for (const Header& h : headers) a.push_back(json::object{{"name", h.Name}, {"value", h.Value}});
  return a;
}

}  // namespace

std::string encodeHeaders(const std::vector<Header>& headers) {
  if (headers.empty()) return "";
  return json::serialize(headersJSON(headers));
}

// Bad JSON, or JSON that is not an array, gives an empty list. Otherwise each element adds one
// Header, so count and order follow the text.
std::vector<Header> decodeHeaders(std::string_view text) {
  std::vector<Header> out;
  if (text.empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_array()) return out;
  for (const json::value& e : v.get_array()) {
    Header h;
    h.Name = std::string(stringOf(memberOf(e, "name")));
    h.Value = std::string(stringOf(memberOf(e, "value")));
    out.push_back(std::move(h));
  }
  return out;
}

json::object ToJSON(const Auth& a) {
  json::object o;
  o["type"] = a.Type;
  auto put = [&](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  put("username", a.Username);
  put("password", a.Password);
  put("token", a.Token);
  put("header", a.Header);
  put("value", a.Value);
  return o;
}

// The type decides alone: credentials without a type are stored as "" and do not come back from
// decodeAuth.
std::string encode(const Auth& a) {
  if (a.Type.empty()) return "";
  return serializeJSON(ToJSON(a));
}

namespace {

// Shared by decodeAuth and AuthFromJSON, so both match member names in the same way.
JSONFields authFields(const json::object& o) { return JSONFields(o, "route.auth", KeyMatch::kFoldPreferExact); }

// The credential members in the order they are read.
std::array<std::pair<std::string_view, std::string*>, 6> authMembers(Auth& a) {
  // The pointers lead into the caller's Auth, so the array must not outlive it. Both readers fill
  // their result through them.
  return {{{"type", &a.Type},
           {"username", &a.Username},
           {"password", &a.Password},
           {"token", &a.Token},
           {"header", &a.Header},
           {"value", &a.Value}}};
}

}  // namespace

Auth decodeAuth(std::string_view text) {
  Auth a;
  if (text.empty()) return a;
  Result<json::value> v = parseJSON(text);
  if (!v || !v->is_object()) return a;
  const json::object& o = v->get_object();
  // Fields of the wrong type are skipped; what could be read is kept.
  JSONFields f = authFields(o);
  // The cast discards the error, so a bad member does not stop the ones after it from being read.
  for (auto [key, field] : authMembers(a)) (void)f.read(key, *field);
  return a;
}

json::object ToJSON(const Route& r) {
  json::object o;
  o["id"] = r.ID;
  o["name"] = r.Name;
  o["host"] = r.Host;
  o["method"] = r.Method;
  o["path"] = r.Path;
  o["script"] = r.Script;
  o["type"] = r.Type;
  o["status"] = r.Status;
  if (!r.Headers.empty()) o["headers"] = headersJSON(r.Headers);
  if (r.DelayMs != 0) o["delayMs"] = r.DelayMs;
  o["enabled"] = r.Enabled;
  o["auth"] = ToJSON(r.auth);
  o["position"] = r.Position;
  o["updatedAt"] = r.UpdatedAt;
  return o;
}

Result<Auth> AuthFromJSON(const json::value& v) {
  Auth a;
  if (v.is_null()) return a;
  if (!v.is_object()) return fail("route.auth: expected an object");
  JSONFields f = authFields(v.get_object());
  // The first failure returns. With several bad members, the error names the earliest in
  // authMembers' order, whatever their order in the JSON.
  for (auto [key, field] : authMembers(a)) TAVOLIN_TRY(f.read(key, *field));
  return a;
}

namespace {

Result<std::vector<Header>> headersFromJSON(const json::value& v) {
  std::vector<Header> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail("route.headers: expected an array");
  for (const json::value& e : v.get_array()) {
    // out.size() is the element's index, since each earlier element either was added or ended the
    // call. The third element is reported as route.headers[2].
    std::string where = "route.headers[" + std::to_string(out.size()) + "]";
    if (!e.is_object()) return fail(where + ": expected an object");
    JSONFields f(e.get_object(), where, KeyMatch::kFoldPreferExact);
    Header h;
    TAVOLIN_TRY(f.read("name", h.Name));
    TAVOLIN_TRY(f.read("value", h.Value));
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// Checks types, not ranges: a status of 42 is read without error, and ValidStatus and
// HeadersProblem are the separate checks for such values.
Result<Route> RouteFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("route: expected an object");
  JSONFields f(v.get_object(), "route", KeyMatch::kFoldPreferExact);
  Route r;
  TAVOLIN_TRY(f.read("id", r.ID));
  TAVOLIN_TRY(f.read("name", r.Name));
  TAVOLIN_TRY(f.read("host", r.Host));
  TAVOLIN_TRY(f.read("method", r.Method));
  TAVOLIN_TRY(f.read("path", r.Path));
  TAVOLIN_TRY(f.read("script", r.Script));
  TAVOLIN_TRY(f.read("type", r.Type));
  TAVOLIN_TRY(f.read("status", r.Status));
  // Nested members are fetched with find and given to their own readers, whose errors already
  // carry the full path, such as route.headers[1].value. When the member is not there, the field
  // keeps its empty default.
  if (const json::value* h = f.find("headers")) {
    TAVOLIN_ASSIGN_OR_RETURN(r.Headers, headersFromJSON(*h));
  }
  TAVOLIN_TRY(f.read("delayMs", r.DelayMs));
  TAVOLIN_TRY(f.read("enabled", r.Enabled));
  if (const json::value* a = f.find("auth")) {
    TAVOLIN_ASSIGN_OR_RETURN(r.auth, AuthFromJSON(*a));
  }
  TAVOLIN_TRY(f.read("position", r.Position));
  TAVOLIN_TRY(f.read("updatedAt", r.UpdatedAt));
  return r;
}

}  // namespace tavolin::store
