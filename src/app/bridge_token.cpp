// The bridge's token: 128 random bits, made once per start, the first path
// segment of every request.

#include "app/bridge_impl.h"

#include "common/text.h"

namespace tavolin::app::bridge {

Result<std::string> hexToken(const RandomFill& fill) {
  unsigned char raw[16];
  // The token is the key to every operation: without the kernel's bytes
  // there is no token, rather than a guessable one.
  TAVOLIN_TRY_WRAP(fill(raw), "make the page's token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::optional<std::string_view> underToken(std::string_view path, const std::string& token) {
  if (path.size() < 1 + token.size() || path[0] != '/') return std::nullopt;
  std::string_view got = path.substr(1, token.size());
  if (!constantTimeEqual(got, token)) return std::nullopt;
  std::string_view rest = path.substr(1 + token.size());
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  return rest;
}

}  // namespace tavolin::app::bridge
