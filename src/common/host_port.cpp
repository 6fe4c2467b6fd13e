/*
 * Reads addresses in two steps: splitHostPortText finds the host and port as views into the
 * caller's text, and splitHostPort then checks the port's digits and range and copies the host
 * out. The views last only as long as that text.
 */
#include "common/host_port.h"

namespace tavolin {

std::expected<HostPortText, std::string_view> splitHostPortText(std::string_view addr, bool bareIPv6) {
  size_t colon = addr.rfind(':');
  // An empty address ends here too, so front() below has a character to read.
  if (colon == std::string_view::npos) return std::unexpected("missing port in address");
  HostPortText out;
  size_t noOpen = 0, noClose = 0;  // no '[' from noOpen on, no ']' from noClose on
  if (addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return std::unexpected("missing ']' in address");
    if (close + 1 != colon) {
      // "[::1]", "[::1]x:80": no colon right after the bracket; "[::1]:80:90": more than one.
      bool colonNext = close + 1 < addr.size() && addr[close + 1] == ':';
      return std::unexpected(colonNext ? "too many colons in address" : "missing port in address");
    }
    out.host = addr.substr(1, close - 1);
    // The searches below start past the host's own brackets, so they find only a stray one:
    // "[[::1]:80" fails on its second '['.
    noOpen = 1;
    noClose = close + 1;
  } else {
    out.host = addr.substr(0, colon);
    if (!bareIPv6 && out.host.find(':') != std::string_view::npos) {
      return std::unexpected("too many colons in address");
    }
  }
  if (addr.find('[', noOpen) != std::string_view::npos) return std::unexpected("unexpected '[' in address");
  if (addr.find(']', noClose) != std::string_view::npos) return std::unexpected("unexpected ']' in address");
  out.port = addr.substr(colon + 1);
  return out;
}

Result<HostPort> splitHostPort(std::string_view addr, HostPortRule rule) {
  auto text = splitHostPortText(addr, rule.bareIPv6);
  if (!text) return fail("address " + std::string(addr) + ": " + std::string(text.error()));
  std::string_view portText = text->port;
  auto invalid = [&] { return fail("address " + std::string(addr) + ": invalid port"); };
  // Five digits reach 99999 at most, so the sum below cannot overflow; a longer text, "000080" or
  // "domain", is refused before its characters are looked at.
  if (portText.empty() || portText.size() > 5) return invalid();
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return fail("lookup port " + std::string(portText) + ": unknown port");
    port = port * 10 + unsigned(c - '0');
  }
  if (port > 65535 || (port == 0 && !rule.portZero)) return invalid();
  return HostPort{std::string(text->host), static_cast<uint16_t>(port)};
}

}  // namespace tavolin
