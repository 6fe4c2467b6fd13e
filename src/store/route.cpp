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
  std::string m = asciiLower(trimSpace(contentType.substr(0, contentType.find(';'))));
  if (m == "application/json" || m == "text/json" || m.ends_with("+json")) return "json";
  if (m == "application/xml" || m == "text/xml" || m.ends_with("+xml")) return "xml";
  if (m.starts_with("text/")) return "text";
  return "";
}

int64_t StatusCode(const Route& r) { return r.Status != 0 ? r.Status : 200; }

bool ValidStatus(const Route& r) { return r.Status == 0 || (r.Status >= 100 && r.Status <= 999); }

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

std::string encode(const Auth& a) {
  if (a.Type.empty()) return "";
  return serializeJSON(ToJSON(a));
}

namespace {

JSONFields authFields(const json::object& o) { return JSONFields(o, "route.auth", KeyMatch::kFoldPreferExact); }

// The credential members in the order they are read.
std::array<std::pair<std::string_view, std::string*>, 6> authMembers(Auth& a) {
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
  for (auto [key, field] : authMembers(a)) TAVOLIN_TRY(f.read(key, *field));
  return a;
}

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
  TAVOLIN_TRY(f.read("enabled", r.Enabled));
  if (const json::value* a = f.find("auth")) {
    TAVOLIN_ASSIGN_OR_RETURN(r.auth, AuthFromJSON(*a));
  }
  TAVOLIN_TRY(f.read("position", r.Position));
  TAVOLIN_TRY(f.read("updatedAt", r.UpdatedAt));
  return r;
}

}  // namespace tavolin::store
