#pragma once

// Random bytes from the kernel. Any thread.

#include <span>

#include "common/error.h"

namespace tavolin {

/// Fills `out` from the kernel's generator (getrandom(2), which waits only
/// until the kernel's pool is first seeded). Fails with "getrandom:
/// <reason>" ("getrandom: function not implemented"); `out` then holds no
/// byte that may be used.
Result<void> randomBytes(std::span<unsigned char> out);

}  // namespace tavolin
