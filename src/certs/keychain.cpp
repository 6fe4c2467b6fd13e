// The module's entry points: making a new CA in the key store (Create),
// reopening one from its stored certificate (Open), and the production
// configuration.

#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>

#include "certs/authority.h"
#include "certs/certs.h"
#include "certs/trust.h"
#include "certs/x509_util.h"

namespace tavolin::certs {

Config FromEnvironment(std::string dataDir) {
  Config config;
  config.fileStoreDir = std::move(dataDir) + "/ca";
  std::error_code ec;
  if (!std::filesystem::exists("/usr/local/share/ca-certificates", ec) &&
      !findInPath("trust").empty()) {
    // p11-kit's store: `trust anchor` files the certificate itself.
    config.trust.anchorsDir = std::filesystem::exists("/etc/pki/ca-trust/source/anchors", ec)
                                  ? "/etc/pki/ca-trust/source/anchors"
                                  : "/etc/ca-certificates/trust-source/anchors";
    config.trust.refreshCommand = {"trust", "anchor", "%f"};
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    config.trust.nssDB = std::string(home) + "/.pki/nssdb";
  }
  return config;
}

// Create: each failing step undoes what the earlier ones stored; the
// undo's own failures are ignored, as the step's error is what counts.
Result<Created> Create(const Config& config) {
  std::shared_ptr<KeyStore> store = OpenKeyStore(config);
  Clock::time_point now = nowOf(config);
  std::string label = caLabel(now);

  TAVOLIN_ASSIGN_OR_RETURN_WRAP(PKeyPtr key, store->CreateKey(label),
                                "creating the CA key in the keychain");
  auto undoKey = [&] { (void)store->DeleteKey(key.get()); };

  auto point = store->PublicBytes(key.get());
  if (!point) {
    undoKey();
    return fail(std::move(point).error().wrap("reading the CA public key"));
  }
  auto pub = parseP256Point(*point);
  if (!pub) {
    undoKey();
    return fail(std::move(pub).error());
  }
  auto cert = makeCACertificate(label, pub->get(), key.get(), now);
  if (!cert) {
    undoKey();
    return fail(std::move(cert).error());
  }
  auto der = derOf(cert->get());
  auto pem = der ? pemOf(cert->get()) : Result<std::string>(fail(der.error()));
  if (!pem) {
    undoKey();
    return fail(std::move(pem).error().wrap("signing the CA certificate"));
  }
  if (auto added = store->AddCert(*der, label); !added) {
    undoKey();
    return fail(std::move(added).error().wrap("adding the CA certificate to the keychain"));
  }
  // The authority takes the key; the undo below needs it still.
  PKeyPtr keyRef(key.get());
  EVP_PKEY_up_ref(key.get());
  auto authority = keychainAuthority(*pem, store, std::move(key), config);
  if (!authority) {
    (void)store->DeleteLabeled(label);
    (void)store->DeleteKey(keyRef.get());
    return fail(std::move(authority).error());
  }
  return Created{std::move(*authority), std::move(*pem), std::string()};
}

// Open: only the first PEM block counts, and nothing is stored.
Result<std::shared_ptr<Authority>> Open(std::string_view certPEM, std::string_view /*keyPEM*/,
                                        const Config& config) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string der, firstPEMBlock(certPEM));
  TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
  if (!isP256(X509_get0_pubkey(cert.get()))) return fail("CA certificate does not have a P-256 key");
  std::shared_ptr<KeyStore> store = OpenKeyStore(config);
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(PKeyPtr key, store->FindKey(der),
                                "CA private key not found in the keychain");
  return keychainAuthority(std::string(certPEM), std::move(store), std::move(key), config);
}

}  // namespace tavolin::certs
