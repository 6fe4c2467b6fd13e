/*
 * The constructor makes the CA key, then the self-signed CA certificate, then its PEM text, and
 * leaves depend on that order because makeCert reads their issuer name from ca_. GetCertificate
 * issues a name's leaf on its first request and hands out the same shared object afterwards, so a
 * caller may keep one after the authority is gone. Checking, issuing and caching all happen under
 * mu_, which stops two threads from making different leaves for one name. The trust flag and the
 * request counter are atomics, readable without that lock.
 */
#pragma once

// An in-memory certificate authority for tests: a P-256 CA made on the spot
// that issues a leaf per lower-cased server name ("" means "localhost") and
// keeps it, as the real authority does, without any key store. Names in
// `refuse` fail to issue. Trust is a flag; Install sets it unless told to
// fail.

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "certs/certs.h"
#include "common/error.h"

namespace tavolin::testing {

class TestAuthority final : public certs::Authority {
 public:
  TestAuthority() {
    caKey_.reset(EVP_EC_gen("P-256"));
    ca_ = makeCert("Tavolin Test CA", caKey_.get(), nullptr, true, "");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own memory, so the text is copied before BIO_free.
    long n = BIO_get_mem_data(bio, &data);
    pem_.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }

  Result<std::shared_ptr<const certs::Issued>> GetCertificate(std::string_view serverName) override {
    std::string name(serverName);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name.empty()) name = "localhost";
    std::lock_guard lock(mu_);
    // Counted before the refusal and cache checks: asking twice for one name adds 2 but makes one
    // leaf.
    ++asked;
    if (refuse.contains(name)) return fail("issuing a certificate for " + name + ": refused");
    auto& slot = cache_[name];
    if (!slot) {
      auto issued = std::make_shared<certs::Issued>();
      issued->key.reset(EVP_EC_gen("P-256"));
      issued->leaf = makeCert(name, issued->key.get(), caKey_.get(), false, name);
      // ca_ and issued->ca each free the certificate, so each needs its own reference.
      X509_up_ref(ca_.get());
      issued->ca.reset(ca_.get());
      slot = std::move(issued);
    }
    return std::shared_ptr<const certs::Issued>(slot);
  }
  const std::string& CertPEM() const override { return pem_; }
  bool Trusted() const override { return trusted; }
  Result<void> Install() override {
    if (!installError.empty()) return fail(installError);
    trusted = true;
    return {};
  }
  Result<void> Remove() override { return {}; }

  std::set<std::string> refuse;  // set before serving
  std::atomic<bool> trusted{false};
  std::string installError;  // "" = Install succeeds
  std::atomic<int> asked{0};

 private:
  // Self-signed when `issuerKey` is null (the CA), else a leaf for `san`
  // signed by the CA.
  certs::X509Ptr makeCert(const std::string& cn, EVP_PKEY* key, EVP_PKEY* issuerKey, bool isCA,
                          const std::string& san) {
    certs::X509Ptr x(X509_new());
    // The field counts from zero, so 2 means X.509 v3, which extensions require.
    X509_set_version(x.get(), 2);
    BIGNUM* bn = BN_new();
    // At most 127 bits keeps the serial positive within 16 bytes.
    BN_rand(bn, 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
    BN_free(bn);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 397L * 24 * 3600);
    X509_set_pubkey(x.get(), key);
    X509_NAME* subject = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
    // While the CA itself is being made ca_ is still null, so it must name itself.
    X509_set_issuer_name(x.get(), isCA ? subject : X509_get_subject_name(ca_.get()));
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, isCA ? x.get() : ca_.get(), x.get(), nullptr, nullptr, 0);
    // X509_add_ext stores a copy, so the extension is freed here.
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
      X509_add_ext(x.get(), ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (isCA) {
      add(NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      unsigned char ip[16];
      bool literal = inet_pton(AF_INET, san.c_str(), ip) == 1 || inet_pton(AF_INET6, san.c_str(), ip) == 1;
      std::string alt = literal ? "IP:" + san : "DNS:" + san;
      if (san == "localhost") alt += ",IP:127.0.0.1,IP:::1";
      add(NID_subject_alt_name, alt);
      add(NID_key_usage, "critical,digitalSignature");
      add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers every field set above.
    X509_sign(x.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256());
    return x;
  }

  certs::PKeyPtr caKey_;
  certs::X509Ptr ca_;
  std::string pem_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<certs::Issued>> cache_;
};

}  // namespace tavolin::testing
