#pragma once

// The hops of a request through Tavolin, as its CDN-Loop field (RFC 8586)
// carries them: every ctx.fetch adds "tavolin; ms=<time its run had
// left>", the pass-through "tavolin; ms=<its limit>; upstream=<the
// server's hop id>". Dispatch reads them to stop loops. Private to the
// server module; pure functions, any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace tavolin::server {

/// A request whose CDN-Loop holds this many Tavolin entries is answered
/// 508 without running anything.
inline constexpr int kMaxHops = 8;

/// The CDN-Loop parameter that marks a hop through a server's own
/// pass-through: "tavolin; ms=950; upstream=<the server's hop id>".
inline constexpr std::string_view kUpstreamHopParam = "upstream";

/// The Tavolin entries of a request's CDN-Loop: how many, and the ms= of
/// the last one (the time its run had left; 0 when absent or not a
/// positive number).
struct Hops {
  int count = 0;
  int64_t lastMs = 0;
  bool ours = false;  // an entry carries this server's upstream mark: it passed the request through
};

/// Reads the values of a CDN-Loop field; `hopID` is this server's mark.
///   "tavolin; ms=950, cdn.example, TAVOLIN; ms=\"400\"" -> {2, 400}
Hops countHops(const std::vector<std::string>& values, std::string_view hopID);

/// A server's mark: 16 hex digits from the system's random source.
std::string randomHopID();

/// The CDN-Loop value the pass-through sends: the request's entries, then
/// "tavolin; ms=<limit>; upstream=<hopID>".
std::string upstreamLoopValue(const engine::Headers& requestHeaders, std::chrono::milliseconds limit,
                              std::string_view hopID);

}  // namespace tavolin::server
