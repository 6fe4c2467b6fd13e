#pragma once

// This computer's trust in the CA: the test (OpenSSL's verify paths, or the
// configured ones) and the installer (anchors directory, refresh command,
// the user's NSS database). Any thread; installTrust blocks on commands.

#include <openssl/x509.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "certs/certs.h"
#include "common/error.h"

namespace tavolin::certs {

/// Whether `cert` verifies as a chain by itself against the trust store:
/// no host name, any purpose, the current time. Never fails.
bool isTrusted(X509* cert, const TrustConfig& trust);

/// Copies the certificate (DER) into the anchors directory, runs the refresh
/// command and adds it to the NSS database; the first failing step's text
/// ("refreshing the trust store: update-ca-certificates exited with status 1: ...").
Result<void> installTrust(std::string_view der, const TrustConfig& trust);

/// Runs argv[0] (looked up in PATH) with its arguments, stdin from
/// /dev/null, and waits at most `timeout` (then kills it). Fails with
/// "<argv0>: exited with status N: <last output line>", "<argv0>: killed by
/// signal N", "<argv0>: timed out after Ns" or "<argv0>: <exec error>".
Result<void> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

/// The path of an executable found in PATH, or "" when there is none.
std::string findInPath(std::string_view name);

}  // namespace tavolin::certs
