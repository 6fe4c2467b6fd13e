#include "store/route.h"

#include <boost/json.hpp>
#include <strings.h>

#include <cmath>
#include <limits>

namespace tavolin::store {

namespace json = boost::json;

bool IsStatic(const Route& r) { return !r.Type.empty(); }

std::string ContentType(const Route& r) {
  if (r.Type == "json") return "application/json";
  if (r.Type == "xml") return "application/xml";
  if (r.Type == "text") return "text/plain; charset=utf-8";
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
  return json::serialize(ToJSON(a));
}

namespace {

const json::value* member(const json::object& o, std::string_view key) {
  if (auto it = o.find(key); it != o.end()) return &it->value();
  for (const auto& kv : o)
    if (kv.key().size() == key.size() && strncasecmp(kv.key().data(), key.data(), key.size()) == 0)
      return &kv.value();
  return nullptr;
}

Result<void> readString(const json::object& o, std::string_view key, std::string_view where, std::string& out) {
  const json::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(std::string(where) + "." + std::string(key) + ": expected a string");
  out = std::string(v->get_string());
  return {};
}

Result<void> readInt(const json::object& o, std::string_view key, std::string_view where, int64_t& out) {
  const json::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return {};
  auto bad = [&] { return fail(std::string(where) + "." + std::string(key) + ": expected an integer"); };
  if (v->is_int64()) {
    out = v->get_int64();
  } else if (v->is_uint64()) {
    if (v->get_uint64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return bad();
    out = static_cast<int64_t>(v->get_uint64());
  } else if (v->is_double()) {
    double d = v->get_double();
    if (std::trunc(d) != d || std::abs(d) > 9.2e18) return bad();
    out = static_cast<int64_t>(d);
  } else {
    return bad();
  }
  return {};
}

Result<void> readBool(const json::object& o, std::string_view key, std::string_view where, bool& out) {
  const json::value* v = member(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_bool()) return fail(std::string(where) + "." + std::string(key) + ": expected true or false");
  out = v->get_bool();
  return {};
}

}  // namespace

Auth decodeAuth(std::string_view text) {
  Auth a;
  if (text.empty()) return a;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return a;
  const json::object& o = v.get_object();
  // Fields of the wrong type are skipped; what could be read is kept.
  (void)readString(o, "type", "route.auth", a.Type);
  (void)readString(o, "username", "route.auth", a.Username);
  (void)readString(o, "password", "route.auth", a.Password);
  (void)readString(o, "token", "route.auth", a.Token);
  (void)readString(o, "header", "route.auth", a.Header);
  (void)readString(o, "value", "route.auth", a.Value);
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
  const json::object& o = v.get_object();
  TAVOLIN_TRY(readString(o, "type", "route.auth", a.Type));
  TAVOLIN_TRY(readString(o, "username", "route.auth", a.Username));
  TAVOLIN_TRY(readString(o, "password", "route.auth", a.Password));
  TAVOLIN_TRY(readString(o, "token", "route.auth", a.Token));
  TAVOLIN_TRY(readString(o, "header", "route.auth", a.Header));
  TAVOLIN_TRY(readString(o, "value", "route.auth", a.Value));
  return a;
}

Result<Route> RouteFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("route: expected an object");
  const json::object& o = v.get_object();
  Route r;
  TAVOLIN_TRY(readInt(o, "id", "route", r.ID));
  TAVOLIN_TRY(readString(o, "name", "route", r.Name));
  TAVOLIN_TRY(readString(o, "host", "route", r.Host));
  TAVOLIN_TRY(readString(o, "method", "route", r.Method));
  TAVOLIN_TRY(readString(o, "path", "route", r.Path));
  TAVOLIN_TRY(readString(o, "script", "route", r.Script));
  TAVOLIN_TRY(readString(o, "type", "route", r.Type));
  TAVOLIN_TRY(readInt(o, "status", "route", r.Status));
  TAVOLIN_TRY(readBool(o, "enabled", "route", r.Enabled));
  if (const json::value* a = member(o, "auth")) {
    TAVOLIN_ASSIGN_OR_RETURN(r.auth, AuthFromJSON(*a));
  }
  TAVOLIN_TRY(readInt(o, "position", "route", r.Position));
  TAVOLIN_TRY(readInt(o, "updatedAt", "route", r.UpdatedAt));
  return r;
}

}  // namespace tavolin::store
