#pragma once

// Random bytes from the kernel, and random router ports. Any thread.

#include <cstdint>
#include <span>

#include "common/error.h"

namespace tavolin {

/// Fills `out` from the kernel's generator (getrandom(2), which waits only
/// until the kernel's pool is first seeded). Fails with "getrandom:
/// <reason>" ("getrandom: function not implemented"); `out` then holds no
/// byte that may be used.
Result<void> randomBytes(std::span<unsigned char> out);

/// A uniformly random public port from 20000 to 60999, for a router's
/// forward whose port nobody chose (not for secrets: a per-thread
/// generator seeded once).
int64_t RandomPort();

}  // namespace tavolin
