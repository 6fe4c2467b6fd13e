/*
 * Reads and builds the CDN-Loop values that tell a server how often a request has already passed
 * through. countHops cuts each value at commas, then each entry at semicolons, both with nextItem;
 * upstreamLoopValue appends an entry in the very form countHops reads back. The mark from
 * randomHopID ties the two together, since a request that returns carrying it sets Hops::ours.
 */
#include "server/hops.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>
#include <system_error>

#include "common/text.h"

namespace tavolin::server {

namespace {

// The next item of a list separated by `sep`, outside quoted strings;
// `rest` moves past it and its separator.
std::string_view nextItem(std::string_view& rest, char sep) {
  bool quoted = false;
  size_t i = 0;
  for (; i < rest.size(); ++i) {
    char c = rest[i];
    if (quoted && c == '\\') {
      // Skips the escaped character, so \" does not end the string. A backslash at the very end
      // moves i past the size, hence the two min calls below.
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      break;
    }
  }
  std::string_view item = rest.substr(0, std::min(i, rest.size()));
  rest.remove_prefix(std::min(i + 1, rest.size()));
  return item;
}

}  // namespace

Hops countHops(const std::vector<std::string>& values, std::string_view hopID) {
  Hops h;
  for (const std::string& value : values) {
    std::string_view entries = value;
    while (!entries.empty()) {
      std::string_view params = nextItem(entries, ',');
      if (asciiLower(trimSpace(nextItem(params, ';'))) != engine::kLoopID) continue;
      ++h.count;
      // Starts each entry at 0, so one without ms does not inherit the time before it: "tavolin;
      // ms=950, tavolin" gives count 2 and lastMs 0.
      h.lastMs = 0;
      while (!params.empty()) {
        std::string_view param = nextItem(params, ';');
        size_t eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name = asciiLower(trimSpace(param.substr(0, eq)));
        std::string_view v = trimSpace(param.substr(eq + 1));
        if (name == kUpstreamHopParam) {
          h.ours = h.ours || v == hopID;
          continue;
        }
        if (name != "ms") continue;
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        int64_t ms = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
        // The whole text must be a positive number: "400x", "-5" and a value too large for int64_t
        // give 0.
        h.lastMs = ec == std::errc() && end == v.data() + v.size() && ms > 0 ? ms : 0;
      }
    }
  }
  return h;
}

std::string randomHopID() {
  std::random_device rd;
  uint64_t v = (uint64_t(rd()) << 32) ^ rd();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

std::string upstreamLoopValue(const engine::Headers& requestHeaders, std::chrono::milliseconds limit,
                              std::string_view hopID) {
  std::string value;
  if (auto in = requestHeaders.find(std::string(engine::kLoopHeader)); in != requestHeaders.end())
    for (const std::string& v : in->second)
      if (!trimSpace(v).empty()) value.append(trimSpace(v)).append(", ");
  value += std::string(engine::kLoopID) + "; ms=" + std::to_string(limit.count()) + "; " +
           std::string(kUpstreamHopParam) + "=" + std::string(hopID);
  return value;
}

}  // namespace tavolin::server
