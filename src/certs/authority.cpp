#include "certs/authority.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "certs/trust.h"
#include "certs/x509_util.h"
#include "common/text.h"

namespace tavolin::certs {

namespace {

using BNPtr = UniqueHandle<BIGNUM, BN_free>;
using ExtPtr = UniqueHandle<X509_EXTENSION, X509_EXTENSION_free>;
using NamesPtr = UniqueHandle<GENERAL_NAMES, GENERAL_NAMES_free>;

constexpr int kCAYears = 10;
constexpr int kLeafDays = 397;
constexpr auto kRenewBefore = std::chrono::hours(24);
// A subject's common name has at most 64 characters (RFC 5280's
// ub-common-name); a host name may have 253. A longer name is left out of
// the subject, and the alternative name, which clients match, carries it
// alone. No host name is longer than 253, so no leaf is made for one.
constexpr size_t kMaxCommonName = 64;
constexpr size_t kMaxHostName = 253;

// Calendar arithmetic on the UTC date: 2024-02-29 + 10 years is 2034-03-01,
// as timegm normalises the day that does not exist.
std::time_t addCalendar(std::time_t t, int years, int days) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  tm.tm_year += years;
  tm.tm_mday += days;
  return timegm(&tm);
}

// A uniformly random integer in [0, 2^127).
Result<void> setSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return failSSL("drawing a serial number");
  bytes[0] &= 0x7f;
  BNPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return failSSL("setting the serial number");
  }
  return {};
}

Result<void> setValidity(X509* cert, std::time_t now, int years, int days) {
  if (ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), addCalendar(now, years, days)) == nullptr) {
    return failSSL("setting the validity");
  }
  return {};
}

// One extension from OpenSSL's configuration syntax, e.g.
// "critical,CA:TRUE,pathlen:0"; only for fixed texts, never for names.
Result<void> addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return failSSL("adding an extension");
  return {};
}

Result<void> addName(GENERAL_NAMES* names, int type, std::string_view bytes) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_STRING* value = ASN1_STRING_type_new(type == GEN_DNS ? V_ASN1_IA5STRING : V_ASN1_OCTET_STRING);
  if (name == nullptr || value == nullptr ||
      ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
    GENERAL_NAME_free(name);
    ASN1_STRING_free(value);
    return failSSL("adding a subject alternative name");
  }
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return failSSL("adding a subject alternative name");
  }
  return {};
}

// An IP literal gives exactly its address; any other name one DNS entry,
// and "localhost" also 127.0.0.1 and ::1. Built entry by entry, so a name
// with commas or colons stays one DNS name. Critical when the subject is
// empty, as RFC 5280 4.2.1.6 asks.
Result<void> addSubjectAltNames(X509* cert, const std::string& name, bool critical) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return failSSL("adding a subject alternative name");
  unsigned char ip[16];
  if (inet_pton(AF_INET, name.c_str(), ip) == 1) {
    TAVOLIN_TRY(addName(names.get(), GEN_IPADD, {reinterpret_cast<char*>(ip), 4}));
  } else if (inet_pton(AF_INET6, name.c_str(), ip) == 1) {
    TAVOLIN_TRY(addName(names.get(), GEN_IPADD, {reinterpret_cast<char*>(ip), 16}));
  } else {
    TAVOLIN_TRY(addName(names.get(), GEN_DNS, name));
    if (name == "localhost") {
      static constexpr unsigned char kV4[4] = {127, 0, 0, 1};
      static constexpr unsigned char kV6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      TAVOLIN_TRY(addName(names.get(), GEN_IPADD, {reinterpret_cast<const char*>(kV4), 4}));
      TAVOLIN_TRY(addName(names.get(), GEN_IPADD, {reinterpret_cast<const char*>(kV6), 16}));
    }
  }
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return failSSL("adding a subject alternative name");
  }
  return {};
}

Result<void> addEntry(X509_NAME* subject, int nid, const std::string& value) {
  if (X509_NAME_add_entry_by_NID(subject, nid, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return failSSL("setting the subject");
  }
  return {};
}

// A v3 certificate with a fresh serial and nothing else.
Result<X509Ptr> newCertificate() {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return failSSL("making a certificate");
  }
  TAVOLIN_TRY(setSerial(cert.get()));
  return cert;
}

// Signs in place. X509_sign encodes the certificate anew, so the signed
// object is exactly what is sent; parsing its DER back (which costs more
// than the key and the signature together under OpenSSL 3's decoders) would
// give the same certificate.
Result<void> signCert(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) return failSSL("keychain signing failed");
  return {};
}

// issue(name): a fresh P-256 leaf for the normalised name, signed by the CA.
// The name is the subject's common name when it fits there.
Result<std::shared_ptr<const Issued>> issue(const std::string& name, X509* ca, EVP_PKEY* caKey,
                                            std::time_t now) {
  if (name.size() > kMaxHostName) {
    return fail("the server name has " + std::to_string(name.size()) + " bytes, more than a host name's " +
                std::to_string(kMaxHostName));
  }
  TAVOLIN_ASSIGN_OR_RETURN(PKeyPtr key, newP256Key());
  TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, newCertificate());
  const bool named = name.size() <= kMaxCommonName;
  if (named) TAVOLIN_TRY(addEntry(X509_get_subject_name(cert.get()), NID_commonName, name));
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(ca)) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    return failSSL("making the leaf certificate");
  }
  TAVOLIN_TRY(setValidity(cert.get(), now, 0, kLeafDays));
  TAVOLIN_TRY(addExt(cert.get(), ca, NID_key_usage, "critical,digitalSignature"));
  TAVOLIN_TRY(addExt(cert.get(), ca, NID_ext_key_usage, "serverAuth"));
  TAVOLIN_TRY(addSubjectAltNames(cert.get(), name, !named));
  TAVOLIN_TRY(addExt(cert.get(), ca, NID_authority_key_identifier, "keyid:always"));
  TAVOLIN_TRY(signCert(cert.get(), caKey));
  X509_up_ref(ca);
  auto issued = std::make_shared<Issued>();
  issued->leaf = std::move(cert);
  issued->key = std::move(key);
  issued->ca = X509Ptr(ca);
  return std::shared_ptr<const Issued>(std::move(issued));
}

class KeychainAuthority final : public Authority {
 public:
  KeychainAuthority(X509Ptr cert, std::string certPEM, std::shared_ptr<KeyStore> store, PKeyPtr key,
                    const Config& config)
      : cert_(std::move(cert)),
        key_(std::move(key)),
        certPEM_(std::move(certPEM)),
        store_(std::move(store)),
        label_(commonName(cert_.get())),
        trust_(config.trust),
        now_(config.now) {}

  Result<std::shared_ptr<const Issued>> GetCertificate(std::string_view serverName) override {
    std::string name = asciiLower(serverName);
    std::lock_guard lock(mu_);
    if (name.empty()) name = "localhost";
    Clock::time_point now = now_ ? now_() : Clock::now();
    auto it = cache_.find(name);
    if (it != cache_.end() && now < it->second.notAfter - kRenewBefore) {
      it->second.used = ++uses_;
      return it->second.issued;
    }
    if (removed_.load()) {
      return fail("keychain signing failed: the CA was removed from the keychain");
    }
    TAVOLIN_ASSIGN_OR_RETURN(auto issued,
                             issue(name, cert_.get(), key_.get(), Clock::to_time_t(now)));
    Clock::time_point notAfter = Clock::from_time_t(asTimeT(X509_get0_notAfter(issued->leaf.get())));
    // Any client may send any server name, so the cache is bounded: full,
    // it gives up the leaf used least lately (a scan, next to a signature
    // it costs nothing), which a later handshake for that name issues anew.
    if (it == cache_.end() && cache_.size() >= kMaxCachedLeaves) {
      auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      cache_.erase(oldest);
    }
    cache_[name] = Cached{issued, notAfter, ++uses_};
    return issued;
  }

  const std::string& CertPEM() const override { return certPEM_; }

  bool Trusted() const override { return isTrusted(cert_.get(), trust_); }

  Result<void> Install() override {
    TAVOLIN_ASSIGN_OR_RETURN(std::string der, derOf(cert_.get()));
    TAVOLIN_TRY_WRAP(store_->Trust(der), "trusting the CA failed");
    return {};
  }

  // The removal action: its own mutex, not the cache's; once it succeeded
  // the key is treated as released and later calls do nothing.
  Result<void> Remove() override {
    std::lock_guard lock(removeMu_);
    if (removed_.load()) return {};
    TAVOLIN_TRY_WRAP(store_->DeleteLabeled(label_), "deleting the CA from the keychain");
    removed_.store(true);
    return {};
  }

 private:
  struct Cached {
    std::shared_ptr<const Issued> issued;
    Clock::time_point notAfter;
    uint64_t used = 0;  // uses_ at its last handshake
  };

  const X509Ptr cert_;
  // Read by issue under mu_; never freed before the authority, so a Remove
  // racing a handshake cannot pull it away mid-signature.
  const PKeyPtr key_;
  const std::string certPEM_;
  const std::shared_ptr<KeyStore> store_;
  const std::string label_;
  const TrustConfig trust_;
  const std::function<Clock::time_point()> now_;

  std::mutex mu_;  // guards cache_ and uses_; held while a leaf is issued
  std::map<std::string, Cached> cache_;
  uint64_t uses_ = 0;

  std::mutex removeMu_;  // serialises Remove
  std::atomic<bool> removed_{false};
};

}  // namespace

Clock::time_point nowOf(const Config& config) { return config.now ? config.now() : Clock::now(); }

std::string caLabel(Clock::time_point when) {
  std::time_t t = Clock::to_time_t(when);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "Tavolin Local CA %04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

Result<X509Ptr> makeCACertificate(const std::string& label, EVP_PKEY* pub, EVP_PKEY* key,
                                  Clock::time_point now) {
  auto make = [&]() -> Result<X509Ptr> {
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, newCertificate());
    X509_NAME* subject = X509_get_subject_name(cert.get());
    // Most significant first, as distinguished names are written.
    TAVOLIN_TRY(addEntry(subject, NID_organizationName, "Tavolin"));
    TAVOLIN_TRY(addEntry(subject, NID_commonName, label));
    if (X509_set_issuer_name(cert.get(), subject) != 1 || X509_set_pubkey(cert.get(), pub) != 1) {
      return failSSL("making the CA certificate");
    }
    TAVOLIN_TRY(setValidity(cert.get(), Clock::to_time_t(now), kCAYears, 0));
    TAVOLIN_TRY(addExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0"));
    TAVOLIN_TRY(addExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign"));
    TAVOLIN_TRY(addExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash"));
    TAVOLIN_TRY(signCert(cert.get(), key));
    return cert;
  };
  auto cert = make();
  if (!cert) return fail(std::move(cert).error().wrap("signing the CA certificate"));
  return cert;
}

Result<std::shared_ptr<Authority>> keychainAuthority(std::string certPEM,
                                                     std::shared_ptr<KeyStore> store, PKeyPtr key,
                                                     const Config& config) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string der, firstPEMBlock(certPEM));
  TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
  return std::shared_ptr<Authority>(std::make_shared<KeychainAuthority>(
      std::move(cert), std::move(certPEM), std::move(store), std::move(key), config));
}

}  // namespace tavolin::certs
