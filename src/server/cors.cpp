// CORS without code (Settings::Cors): the answer to a preflight that no
// route takes, and the headers that let a page of another origin read every
// other answer.

#include <string>

#include "common/text.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

// The first value of `name` in `headers`, whatever the case of the stored
// name; nullptr when there is none.
const std::string* find(const engine::Headers& headers, std::string_view name) {
  if (auto it = headers.find(std::string(name)); it != headers.end() && !it->second.empty()) return &it->second.front();
  for (const auto& [n, values] : headers) {
    if (!values.empty() && asciiEqualFold(n, name)) return &values.front();
  }
  return nullptr;
}

bool has(const engine::Headers& headers, std::string_view name) { return find(headers, name) != nullptr; }

// Whether the comma-separated list `list` names `item` (any case), or "*".
bool lists(std::string_view list, std::string_view item) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view token = trimSpace(list.substr(0, comma));
    if (token == "*" || asciiEqualFold(token, item)) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

constexpr std::string_view kMethods = "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS";
// How long a browser may keep a preflight's answer: short, as routes
// change while one works.
constexpr std::string_view kMaxAge = "600";

}  // namespace

bool isPreflight(const engine::Request& req) {
  return req.Method == "OPTIONS" && has(req.Headers, "Access-Control-Request-Method");
}

engine::Headers preflightHeaders(const engine::Request& req) {
  engine::Headers h;
  const std::string* origin = find(req.Headers, "Origin");
  h["Access-Control-Allow-Origin"] = {origin != nullptr ? *origin : "*"};
  // Credentials are allowed only with an origin named; "*" with them is
  // refused by browsers.
  if (origin != nullptr) h["Access-Control-Allow-Credentials"] = {"true"};
  std::string methods(kMethods);
  if (const std::string* asked = find(req.Headers, "Access-Control-Request-Method");
      asked != nullptr && !lists(kMethods, *asked) && !trimSpace(*asked).empty()) {
    methods += ", " + std::string(trimSpace(*asked));
  }
  h["Access-Control-Allow-Methods"] = {std::move(methods)};
  if (const std::string* asked = find(req.Headers, "Access-Control-Request-Headers");
      asked != nullptr && !trimSpace(*asked).empty()) {
    h["Access-Control-Allow-Headers"] = {std::string(trimSpace(*asked))};
  }
  // A page on a public address calling this one on a private or loopback
  // one (Private Network Access) asks for this too.
  if (const std::string* pna = find(req.Headers, "Access-Control-Request-Private-Network");
      pna != nullptr && asciiEqualFold(trimSpace(*pna), "true")) {
    h["Access-Control-Allow-Private-Network"] = {"true"};
  }
  h["Access-Control-Max-Age"] = {std::string(kMaxAge)};
  h["Vary"] = {"Origin, Access-Control-Request-Method, Access-Control-Request-Headers"};
  return h;
}

bool addCorsHeaders(engine::Headers& headers, const engine::Request& req) {
  const std::string* origin = find(req.Headers, "Origin");
  if (origin == nullptr || has(headers, "Access-Control-Allow-Origin")) return false;
  // Every header the answer carries may be read by the page; the listener
  // adds Content-Length, which is readable anyway.
  std::string exposed;
  bool varies = false;
  for (const auto& [name, values] : headers) {
    if (values.empty()) continue;
    if (asciiEqualFold(name, "Vary")) {
      for (const std::string& v : values) varies = varies || lists(v, "Origin");
      continue;
    }
    if (asciiLower(name).starts_with("access-control-")) continue;
    if (!exposed.empty()) exposed += ", ";
    exposed += name;
  }
  headers["Access-Control-Allow-Origin"] = {*origin};
  if (!has(headers, "Access-Control-Allow-Credentials")) headers["Access-Control-Allow-Credentials"] = {"true"};
  if (!exposed.empty() && !has(headers, "Access-Control-Expose-Headers"))
    headers["Access-Control-Expose-Headers"] = {std::move(exposed)};
  // The answer's own Vary stays; Origin joins it as a value of its own.
  if (!varies) headers["Vary"].push_back("Origin");
  return true;
}

}  // namespace tavolin::server
