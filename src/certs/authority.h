#pragma once

// The authority of a CA whose key is in memory: the CA and leaf templates,
// the per-name cache and the removal action. keychain.cpp builds it.

#include <chrono>
#include <memory>
#include <string>

#include "certs/certs.h"

namespace tavolin::certs {

using Clock = std::chrono::system_clock;

/// config.now, or the system clock.
Clock::time_point nowOf(const Config& config);

/// "Tavolin Local CA YYYY-MM-DD HH:MM:SS" in local time.
std::string caLabel(Clock::time_point when);

/// caTemplate(label) for the public key `pub`, self-signed with its private
/// key `key` (ECDSA with SHA-256). Fails with "signing the CA certificate: ...".
Result<X509Ptr> makeCACertificate(const std::string& label, EVP_PKEY* pub, EVP_PKEY* key,
                                  Clock::time_point now);

/// The authority over a stored CA: certPEM as given (its first block is the
/// CA certificate), the CA key, and the store that Remove and Install use.
Result<std::shared_ptr<Authority>> keychainAuthority(std::string certPEM,
                                                     std::shared_ptr<KeyStore> store, PKeyPtr key,
                                                     const Config& config);

}  // namespace tavolin::certs
