// What the key stores share: the public point, signing a digest with the
// key in memory, trust through the TrustConfig, and the choice of store.

#include <openssl/err.h>

#include "certs/certs.h"
#include "certs/trust.h"
#include "certs/x509_util.h"

namespace tavolin::certs {

namespace {

using PKeyCtxPtr = UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace

Result<std::string> KeyStore::PublicBytes(EVP_PKEY* key) { return publicPoint(key); }

Result<std::string> KeyStore::Sign(EVP_PKEY* key, std::string_view digest) {
  if (digest.size() != 32) return fail("a SHA-256 digest has 32 bytes, not " + std::to_string(digest.size()));
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  const auto* md = reinterpret_cast<const unsigned char*>(digest.data());
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &n, md, digest.size()) != 1) {
    return fail(opensslError());
  }
  std::string sig(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, md, digest.size()) != 1) {
    return fail(opensslError());
  }
  sig.resize(n);
  return sig;
}

Result<void> KeyStore::Trust(std::string_view der) { return installTrust(der, trust_); }

std::shared_ptr<KeyStore> OpenKeyStore(const Config& config) {
  if (config.store) return config.store;
  if (config.trySecretService) {
    auto secret = SecretServiceKeyStore(config);
    if (secret) return std::move(*secret);
  }
  return FileKeyStore(config);
}

}  // namespace tavolin::certs
