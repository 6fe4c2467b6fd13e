#pragma once

// The wall clock as the stored and logged times read it. Any thread.

#include <chrono>
#include <cstdint>

namespace tavolin {

/// Milliseconds since the Unix epoch, by the system clock (a route's
/// UpdatedAt, a log entry's Time).
inline int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavolin
