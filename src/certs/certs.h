#pragma once

// The local certificate authority: a CA whose key lives in a key store (the
// Secret Service, or a file beside the database where none answers, or the
// process's memory for a run that leaves nothing behind), leaf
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

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

/// The leaves an Authority keeps: past this many names, the one used least
/// lately is dropped (and issued again when asked for).
inline constexpr size_t kMaxCachedLeaves = 4096;

/// The local CA, as the HTTPS listener and the CA operations see it.
class Authority {
 public:
  virtual ~Authority() = default;

  /// The certificate for the client's server name (SNI; "" when the client
  /// sent none, which means "localhost"). Names are lower-cased and nothing
  /// else; a cached leaf is reused until 24 hours before it expires, for up
  /// to kMaxCachedLeaves names. The leaf's subject alternative name carries
  /// the name; its common name too when the name has at most 64 bytes (the
  /// bound of a common name), else the subject is empty. Fails for a name
  /// over 253 bytes ("the server name has 300 bytes, more than a host
  /// name's 253") and with the signer's errors.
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

/// Where this computer's trust in the CA lives. The production values come
/// from FromEnvironment; tests point every field at temporary places.
struct TrustConfig {
  /// The system's anchors directory; Install copies the CA certificate
  /// there as "tavolin-<fingerprint>.crt" (mode 0644).
  std::string anchorsDir = "/usr/local/share/ca-certificates";
  /// Run after the copy, as an argument vector (never through a shell);
  /// "%f" in an argument stands for the copied file. Empty: nothing runs.
  std::vector<std::string> refreshCommand = {"update-ca-certificates"};
  /// When not root and the anchors directory is not writable, the copy and
  /// the refresh run through pkexec, so that the system asks the user.
  bool usePkexec = true;
  /// The user's NSS database (browsers); the certificate is added with
  /// certutil when that tool exists and the database does. Empty: skipped.
  std::string nssDB;
  /// What Trusted verifies against instead of OpenSSL's default verify
  /// paths: a PEM file, a hashed directory, or both. Both empty: defaults.
  std::string verifyFile;
  std::string verifyDir;
  /// Each command of Install is killed after this long.
  std::chrono::milliseconds commandTimeout{120000};
};

class KeyStore;

/// Where the CA's key lives and how its trust is set.
struct Config {
  /// The file store's directory (created mode 0700): the server passes the
  /// database's directory + "/ca".
  std::string fileStoreDir;
  /// Try the Secret Service first; the file store serves when it does not
  /// answer within probeTimeout (or no D-Bus session bus exists).
  bool trySecretService = true;
  /// Set: the key store to use, in place of the Secret Service and the file
  /// store (MemoryKeyStore, for a run whose key must not outlive it).
  /// Shared by every copy of the configuration.
  std::shared_ptr<KeyStore> store;
  std::chrono::milliseconds probeTimeout{3000};
  TrustConfig trust;
  /// The current time of the authority (validity windows, renewal, the
  /// label). Empty: the system clock. Only tests set it.
  std::function<std::chrono::system_clock::time_point()> now;
};

/// The production configuration for a data directory: the file store in
/// dataDir + "/ca"; the anchors and refresh command of the system's store
/// (update-ca-certificates where /usr/local/share/ca-certificates exists,
/// otherwise p11-kit's `trust anchor` where that tool exists); the NSS
/// database in $HOME/.pki/nssdb.
Config FromEnvironment(std::string dataDir);

/// The key store: the eight operations the authority needs, done by the
/// Secret Service or by files. The private key of a CA is an EVP_PKEY held
/// in memory once created or found; a store never writes it anywhere but
/// its own item, and never into an error text.
///
/// Every failure's text is the store's own ("no such file or directory",
/// the Secret Service's message); callers put it behind their step's
/// prefix. Threads: a store may be used from any thread; calls block
/// (D-Bus, files, commands) and never belong on an I/O thread.
class KeyStore {
 public:
  explicit KeyStore(TrustConfig trust) : trust_(std::move(trust)) {}
  virtual ~KeyStore() = default;

  /// "Secret Service", "file store" or "memory".
  virtual std::string_view Name() const = 0;

  /// Creates a new P-256 private key stored under `label`.
  virtual Result<PKeyPtr> CreateKey(std::string_view label) = 0;
  /// The public half as an uncompressed X9.63 point (0x04, X, Y: 65 bytes).
  virtual Result<std::string> PublicBytes(EVP_PKEY* key);
  /// Signs a 32-byte SHA-256 digest as is; the DER ECDSA signature.
  virtual Result<std::string> Sign(EVP_PKEY* key, std::string_view digest);
  /// Stores the certificate (DER) under `label`; one already there counts as
  /// stored. Fails on DER that is not a certificate.
  virtual Result<void> AddCert(std::string_view der, std::string_view label) = 0;
  /// The private key of the certificate (DER), found by its public key.
  virtual Result<PKeyPtr> FindKey(std::string_view der) = 0;
  /// Makes this computer trust the certificate (DER) as a root, by the
  /// TrustConfig the store was made with.
  virtual Result<void> Trust(std::string_view der);
  /// Deletes exactly the stored item of `key`.
  virtual Result<void> DeleteKey(EVP_PKEY* key) = 0;
  /// Deletes every certificate, then every key, stored under `label`;
  /// finding none is success.
  virtual Result<void> DeleteLabeled(std::string_view label) = 0;

 protected:
  const TrustConfig& trustConfig() const { return trust_; }

 private:
  TrustConfig trust_;
};

/// The file store in config.fileStoreDir: "<fp>.key" and "<fp>.crt", fp the
/// SHA-256 of the public point in hex; files 0600, the directory 0700,
/// whatever the umask.
std::unique_ptr<KeyStore> FileKeyStore(const Config& config);
/// The Secret Service, when it answers within config.probeTimeout.
Result<std::unique_ptr<KeyStore>> SecretServiceKeyStore(const Config& config);
/// A store in this process's memory alone: nothing is written anywhere,
/// and its keys go with the process, however it ends. Fails to find what
/// another process (or another memory store) made: "no such key in this
/// process".
std::unique_ptr<KeyStore> MemoryKeyStore(const Config& config);
/// config.store when set; else the Secret Service when
/// config.trySecretService and it answers; else the file store.
std::shared_ptr<KeyStore> OpenKeyStore(const Config& config);

/// Makes a brand-new CA in the key store OpenKeyStore picks. Fails with
/// "creating the CA key in the keychain: %s", "reading the CA public key:
/// %s", "signing the CA certificate: %s" or "adding the CA certificate to
/// the keychain: %s"; a failure removes what the earlier steps stored.
Result<Created> Create(const Config& config);

/// Reopens the CA of a stored certificate PEM (only its first block counts;
/// keyPEM is ignored: the key is found in the key store through the
/// certificate). Stores nothing. Fails with "invalid CA certificate PEM",
/// "CA certificate does not have a P-256 key" or "CA private key not found
/// in the keychain: %s".
Result<std::shared_ptr<Authority>> Open(std::string_view certPEM, std::string_view keyPEM,
                                        const Config& config);

}  // namespace tavolin::certs
