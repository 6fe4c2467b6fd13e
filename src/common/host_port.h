#pragma once

// "host:port" texts: the one rule that every module reads addresses by
// (listen addresses, the bridge's, a listener's bound address, a Host
// header, an SSDP target). Pure functions; any thread.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin {

/// An address split into its host and port.
struct HostPort {
  std::string Host;  // brackets removed ("::1"); "" for every interface
  uint16_t Port = 0;
};

/// What an address may be besides "host:port", "[v6]:port" and ":port".
struct HostPortRule {
  /// "::1:80" reads as host "::1", port 80 (the last colon splits);
  /// without it an IPv6 host needs its brackets.
  bool bareIPv6 = false;
  /// Port 0 ("any free port") is a port; without it, an invalid one.
  bool portZero = false;
};

/// The host and port texts of an address, views into it; the port is not
/// read.
struct HostPortText {
  std::string_view host;  // without its brackets
  std::string_view port;  // "" for "host:"
};

/// Splits `addr` at its last colon: "[::1]:80" -> {"::1", "80"},
/// "example.com:" -> {"example.com", ""}. A bracketed host must end just
/// before that colon, and no bracket may stand elsewhere. The error is the
/// reason alone, without the address: "missing port in address", "too many
/// colons in address" ("::1:80" unless `bareIPv6`, "[::1]:80:90"), "missing
/// ']' in address", "unexpected '[' in address", "unexpected ']' in
/// address". Allocates nothing.
std::expected<HostPortText, std::string_view> splitHostPortText(std::string_view addr, bool bareIPv6);

/// Splits "host:port", "[v6]:port" or ":port" with a decimal port, by
/// `rule`. Errors:
///   "address 127.0.0.1: missing port in address" (and the other reasons
///     of splitHostPortText)
///   "address 127.0.0.1:99999: invalid port"   (also an empty port, and 0
///     unless rule.portZero)
///   "lookup port http: unknown port"
Result<HostPort> splitHostPort(std::string_view addr, HostPortRule rule);

}  // namespace tavolin
