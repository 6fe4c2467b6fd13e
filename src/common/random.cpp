/*
 * Fills buffers with random bytes from the kernel, and draws router ports from a generator that
 * each thread keeps for itself.
 */
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "common/file.h"

namespace tavolin {

Result<void> randomBytes(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    // A call may return fewer bytes than asked for, so each round requests the rest.
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes for a non-empty request would loop for ever.
    if (n <= 0) return fail("getrandom: " + osErrorText(n < 0 ? errno : EIO));
    got += static_cast<size_t>(n);
  }
  return {};
}

int64_t RandomPort() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return 20000 + std::uniform_int_distribution<int64_t>(0, 40999)(rng);
}

}  // namespace tavolin
