/*
 * Converts certificates between OpenSSL objects, DER and PEM, makes and checks P-256 keys, and
 * turns OpenSSL failures into Results. The functions keep no state of their own but share the
 * calling thread's OpenSSL error queue, which opensslError reads and empties so that an old error
 * does not colour a later message. publicPoint and parseP256Point are inverses: one gives a key's
 * 65-byte point, the other rebuilds a public key from it.
 */
#include "certs/x509_util.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>

namespace tavolin::certs {

namespace {

using PKeyCtxPtr = UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

}  // namespace

std::string opensslError() {
  // Takes the oldest entry, usually the nearest to the cause; it must be read before the clear.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  // "error:0680007B:asn1 encoding routines::header too long" reads better
  // as its reason alone, which is what ERR_reason_error_string gives.
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(buf);
}

std::unexpected<Error> failSSL(std::string_view what) {
  // Reads the queue, so call it right after the failing call, before other OpenSSL work can change
  // it.
  return fail(Error::make(opensslError()).wrap(what));
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof md);
  for (unsigned char c : md) {
    // High half first: 0xaf becomes "af".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

Result<std::string> derOf(X509* cert) {
  // With a null output, i2d_X509 only returns the length needed.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return failSSL("encoding the certificate");
  std::string der(static_cast<size_t>(n), '\0');
  // i2d_X509 moves the pointer it is given past the bytes written, so it gets a copy.
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  if (i2d_X509(cert, &p) != n) return failSSL("encoding the certificate");
  return der;
}

Result<std::string> pemOf(X509* cert) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return failSSL("encoding the certificate");
  char* data = nullptr;
  // data points into the BIO's own buffer and dies with it, so the bytes are copied out before the
  // return.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Result<void> appendKeyPEM(EVP_PKEY* key, std::string& out) {
  BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return failSSL("encoding the key");
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  out.append(data, static_cast<size_t>(n));
  // Has to follow the append, which reads this buffer, and precede the BIO's release.
  OPENSSL_cleanse(data, static_cast<size_t>(n));
  return {};
}

Result<X509Ptr> parseDER(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return failSSL("parsing the certificate");
  return cert;
}

Result<std::string> firstPEMBlock(std::string_view text) {
  // The BIO reads text in place, without copying it; the explicit size means no terminating NUL is
  // needed.
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // The message is fixed, so OpenSSL's own reason is dropped from the queue.
    ERR_clear_error();
    return fail("invalid CA certificate PEM");
  }
  std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return bytes;
}

bool isP256(EVP_PKEY* key) {
  // X509_get0_pubkey gives null for a key it cannot decode, so callers may pass its result
  // straight in.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64];
  size_t n = 0;
  if (EVP_PKEY_get_group_name(key, group, sizeof group, &n) != 1) return false;
  return std::strcmp(group, SN_X9_62_prime256v1) == 0;
}

Result<std::string> publicPoint(EVP_PKEY* key) {
  // 65 bytes are the 0x04 marker, 32 bytes of X and 32 of Y. A compressed point has 33 and is
  // refused, so one key has one form, which the stores rely on when they look keys up by it.
  std::string point(65, '\0');
  size_t n = 0;
  if (!isP256(key) ||
      EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                      &n) != 1 ||
      n != 65 || point[0] != 0x04) {
    ERR_clear_error();
    return fail("not an uncompressed P-256 public key");
  }
  return point;
}

Result<PKeyPtr> parseP256Point(std::string_view point) {
  PKeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  // The casts only satisfy the OSSL_PARAM types, as the values are just read. The params borrow
  // point's bytes, and the 0 length makes OpenSSL measure the group name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                       const_cast<char*>(SN_X9_62_prime256v1), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  // EVP_PKEY_PUBLIC_KEY imports the public half alone, so the result cannot sign.
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return failSSL("reading the CA public key");
  }
  return PKeyPtr(raw);
}

Result<PKeyPtr> newP256Key() {
  PKeyPtr key(EVP_EC_gen(SN_X9_62_prime256v1));
  if (!key) return failSSL("generating a P-256 key");
  return key;
}

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 searches from the first entry, so the first common name wins if there are
  // several.
  int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (i < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the name uses and allocates the result, which is freed below
  // once copied.
  int n = ASN1_STRING_to_UTF8(&utf8, value);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::time_t asTimeT(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // timegm reads the fields as UTC, where mktime would shift them by the local zone: 1970-01-01
  // 00:01:00Z gives 60. An unreadable time has already returned 0.
  return timegm(&tm);
}

}  // namespace tavolin::certs
