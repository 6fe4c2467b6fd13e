#pragma once

// Files and the texts of OS errors. Any thread.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin {

/// The text of an errno value as it reads inside our messages, its first
/// letter lower case: ENOENT -> "no such file or directory". Thread-safe,
/// unlike strerror.
std::string osErrorText(int err);

/// Writes `bytes` to `path`, creating it or truncating what was there; the
/// file's permissions are `mode` whatever the umask or an earlier file had.
/// Writes cut short or interrupted by a signal are carried on. Fails with
/// "open <path>: <reason>", "write <path>: <reason>" or "close <path>:
/// <reason>", the reason as osErrorText words it ("open /no/dir/f: no such
/// file or directory").
Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode = 0644);

/// The whole content of the file at `path`. Fails with "open <path>:
/// <reason>" or "read <path>: <reason>" ("open /no/f: no such file or
/// directory", "read /tmp: is a directory"). Its read buffer is wiped
/// before it returns, so it may read keys.
Result<std::string> readFile(const std::string& path);

/// A new directory of the user's alone (0700) in $TMPDIR (else /tmp), named
/// `prefix` and six random characters ("tavolin-bridge-" gives
/// /tmp/tavolin-bridge-a8Xk2p). Fails with "make a temporary directory:
/// <reason>".
Result<std::string> makeTempDir(std::string_view prefix);

}  // namespace tavolin
