// Route authentication: Basic, Bearer and API-key checks, with the refusal
// answers the client and the log see.

#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace {

constexpr std::string_view kBasicChallenge = "Basic realm=\"Tavolin\", charset=\"UTF-8\"";
constexpr std::string_view kBearerChallenge = "Bearer realm=\"Tavolin\"";
// Sent only when a token was presented and is wrong; a missing header or another scheme gets the
// plain challenge without an error code.
constexpr std::string_view kBearerInvalid = "Bearer realm=\"Tavolin\", error=\"invalid_token\"";

// Builds one refusal with two texts from the same reason: the 401 body for the client and the
// "auth: " line. An empty challenge leaves WWW-Authenticate out, as the API-key check needs,
// having no scheme to name.
AuthRefusal unauthorized(std::string_view challenge, const std::string& reason) {
  AuthRefusal r{textResponse(401, "Tavolin: unauthorized: " + reason + "\n"), "auth: " + reason};
  if (!challenge.empty()) r.answer.Headers["WWW-Authenticate"].push_back(std::string(challenge));
  return r;
}

// A route whose own settings are unusable answers 500 without a challenge, since no credentials
// the client could send would help. The request is still refused.
AuthRefusal misconfigured(const std::string& reason) {
  return AuthRefusal{textResponse(500, "Tavolin: " + reason + "\n"), "auth: " + reason};
}

// "Basic dTpw" -> ("Basic", "dTpw"); no space: the whole value is the scheme.
std::pair<std::string_view, std::string_view> splitScheme(std::string_view v) {
  size_t sp = v.find(' ');
  if (sp == std::string_view::npos) return {v, {}};
  return {v.substr(0, sp), v.substr(sp + 1)};
}

std::optional<AuthRefusal> checkBasic(const engine::Headers& headers, const store::Auth& auth) {
  // One of the two may be empty and is then compared as empty: with username "u" and no password,
  // the credentials "u:" are accepted.
  if (auth.Username.empty() && auth.Password.empty()) {
    return misconfigured("Basic auth has no username or password configured");
  }
  std::string_view value = firstValue(headers, "Authorization");
  if (value.empty()) return unauthorized(kBasicChallenge, "no Authorization header (expected Basic)");
  auto [scheme, rest] = splitScheme(value);
  if (!asciiEqualFold(scheme, "Basic")) {
    return unauthorized(kBasicChallenge, "Authorization scheme is " + std::string(scheme) + ", expected Basic");
  }
  // splitScheme cuts at the first space only, so further spaces before the credentials are trimmed
  // here.
  auto decoded = base64Decode(trimSpace(rest));
  if (!decoded) return unauthorized(kBasicChallenge, "Basic credentials are not valid base64");
  // The first colon separates the two, so a password may contain more: "u:a:b" is user "u" with
  // password "a:b".
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return unauthorized(kBasicChallenge, "Basic credentials have no ':' between username and password");
  }
  std::string_view user = std::string_view(*decoded).substr(0, colon);
  std::string_view password = std::string_view(*decoded).substr(colon + 1);
  if (constantTimeEqual(user, auth.Username) && constantTimeEqual(password, auth.Password)) return std::nullopt;
  return unauthorized(kBasicChallenge, "wrong username or password for user \"" + std::string(user) + "\"");
}

std::optional<AuthRefusal> checkBearer(const engine::Headers& headers, const store::Auth& auth) {
  // This has to come before the comparison: a header of just "Bearer" yields an empty token, which
  // would equal an empty configured one.
  if (auth.Token.empty()) return misconfigured("Bearer auth has no token configured");
  std::string_view value = firstValue(headers, "Authorization");
  if (value.empty()) return unauthorized(kBearerChallenge, "no Authorization header (expected Bearer)");
  auto [scheme, rest] = splitScheme(value);
  if (!asciiEqualFold(scheme, "Bearer")) {
    return unauthorized(kBearerChallenge, "Authorization scheme is " + std::string(scheme) + ", expected Bearer");
  }
  if (constantTimeEqual(trimSpace(rest), auth.Token)) return std::nullopt;
  return unauthorized(kBearerInvalid, "wrong bearer token");
}

std::optional<AuthRefusal> checkAPIKey(const engine::Headers& headers, const store::Auth& auth) {
  std::string name(trimSpace(auth.Header));
  if (name.empty()) return misconfigured("API key auth has no header name configured");
  if (auth.Value.empty()) return misconfigured("API key auth has no value configured");
  // The lookup uses the canonical spelling, so the configured name may be written in any case.
  // Messages keep the configured spelling.
  auto it = headers.find(CanonicalHeaderKey(name));
  // An empty value list counts as a missing header, which also makes front() below valid. Only the
  // first value is compared, without trimming.
  if (it == headers.end() || it->second.empty()) return unauthorized("", "no " + name + " header");
  if (constantTimeEqual(it->second.front(), auth.Value)) return std::nullopt;
  return unauthorized("", "wrong value in " + name + " header");
}


}  // namespace


// Returns nothing when the request may proceed, and a refusal otherwise. An empty type means no
// authentication; a type that is not recognised, including one in different case, is refused
// rather than let through.
std::optional<AuthRefusal> checkAuth(const engine::Headers& headers, const store::Auth& auth) {
  if (auth.Type.empty()) return std::nullopt;
  if (auth.Type == "basic") return checkBasic(headers, auth);
  if (auth.Type == "bearer") return checkBearer(headers, auth);
  if (auth.Type == "apikey") return checkAPIKey(headers, auth);
  if (auth.Type == "oauth2") return misconfigured("OAuth 2.0 is not supported yet");
  return misconfigured("unknown auth type \"" + auth.Type + "\"");
}

}  // namespace tavolin::server
