#pragma once

// The local certificate authority: a CA whose key lives in a key store (the
// Secret Service, or a file beside the database where none answers), leaf
// certificates issued on demand per server name during the TLS handshake,
// and the trust of this computer in the CA.
//
// Threads: an Authority is shared by every TLS handshake; GetCertificate may
// be called from any number of threads at once (issuing is serialised by
// the authority's own mutex). CertPEM and Trusted read what never changes.
// Create, Open, Install and Remove block (key store, trust store) and never
// run on an I/O thread.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/handle.h"

namespace tavolin::certs {

using X509Ptr = UniqueHandle<X509, X509_free>;
using PKeyPtr = UniqueHandle<EVP_PKEY, EVP_PKEY_free>;

/// A leaf certificate issued for one server name, ready for a TLS server:
/// the chain is exactly {leaf, ca}. Immutable once issued; shared by every
/// handshake for that name.
struct Issued {
  X509Ptr leaf;  // the parsed leaf (its not-after decides renewal)
  PKeyPtr key;   // the leaf's own P-256 private key, in memory only
  X509Ptr ca;    // the CA certificate (a reference of its own)
};

/// The local CA, as the HTTPS listener and the CA operations see it.
class Authority {
 public:
  virtual ~Authority() = default;

  /// The certificate for the client's server name (SNI; "" when the client
  /// sent none, which means "localhost"). Names are lower-cased and nothing
  /// else; a cached leaf is reused until 24 hours before it expires.
  virtual Result<std::shared_ptr<const Issued>> GetCertificate(std::string_view serverName) = 0;
  /// The CA certificate, one PEM block, exactly as created or stored.
  virtual const std::string& CertPEM() const = 0;
  /// Whether this computer trusts the CA (OpenSSL's default verify paths).
  virtual bool Trusted() const = 0;
  /// Asks the system to trust the CA ("trusting the CA failed: %s").
  virtual Result<void> Install() = 0;
  /// Deletes the CA's key and certificate from the key store; a no-op once
  /// done, or when the authority has no removal action.
  virtual Result<void> Remove() = 0;
};

/// What Create makes: the authority, its certificate PEM (stored under
/// "ca_cert") and its key PEM, always empty: the key stays in the key store
/// ("ca_key" stays empty).
struct Created {
  std::shared_ptr<Authority> authority;
  std::string certPEM;
  std::string keyPEM;
};

}  // namespace tavolin::certs
