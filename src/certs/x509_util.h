#pragma once

// OpenSSL helpers of the certs module: error texts, fingerprints, DER and
// PEM forms, P-256 checks. Any thread.

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <string_view>

#include "certs/certs.h"
#include "common/error.h"
#include "common/handle.h"

namespace tavolin::certs {

using BIOPtr = UniqueHandle<BIO, BIO_free_all>;

/// The text of OpenSSL's oldest queued error, the queue then emptied;
/// "unknown error" when none is queued.
std::string opensslError();
/// fail(opensslError()) behind `what`: "what: <openssl text>".
std::unexpected<Error> failSSL(std::string_view what);

/// SHA-256 of the bytes in lower-case hex (64 characters).
std::string sha256Hex(std::string_view bytes);

/// The certificate's DER encoding.
Result<std::string> derOf(X509* cert);
/// One PEM block of type "CERTIFICATE", no headers.
Result<std::string> pemOf(X509* cert);
/// The certificate of DER bytes; "parsing the certificate: ..." otherwise.
Result<X509Ptr> parseDER(std::string_view der);
/// The bytes of the first PEM block of `text`, whatever its type; "invalid
/// CA certificate PEM" when there is none.
Result<std::string> firstPEMBlock(std::string_view text);

/// A text that holds a private key, overwritten before it is freed.
struct Wiped {
  std::string text;
  ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
};
/// Appends the private key as one PKCS#8 PEM block ("-----BEGIN PRIVATE
/// KEY-----", unencrypted) to `out`, which the caller wipes; OpenSSL's
/// buffer is wiped here. Fails with "encoding the key: ...".
Result<void> appendKeyPEM(EVP_PKEY* key, std::string& out);

/// Whether the key is an EC key on NIST P-256.
bool isP256(EVP_PKEY* key);
/// The uncompressed public point (65 bytes) of an EC key.
Result<std::string> publicPoint(EVP_PKEY* key);
/// A P-256 public key of an uncompressed point; "reading the CA public key: ...".
Result<PKeyPtr> parseP256Point(std::string_view point);
/// A fresh P-256 key pair.
Result<PKeyPtr> newP256Key();

/// The certificate's subject common name ("" when it has none).
std::string commonName(X509* cert);
/// An ASN.1 time as seconds since the epoch.
std::time_t asTimeT(const ASN1_TIME* t);

}  // namespace tavolin::certs
