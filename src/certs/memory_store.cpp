// The memory store: keys and certificates held by this process alone, for a
// run that must leave nothing behind however it ends (a SIGKILL included).
// Items are keyed by the public point, as the file store names its files.

#include <map>
#include <mutex>

#include "certs/certs.h"
#include "certs/x509_util.h"

namespace tavolin::certs {

namespace {

class MemoryStore final : public KeyStore {
 public:
  explicit MemoryStore(TrustConfig trustConfig) : KeyStore(std::move(trustConfig)) {}

  std::string_view Name() const override { return "memory"; }

  Result<PKeyPtr> CreateKey(std::string_view label) override {
    TAVOLIN_ASSIGN_OR_RETURN(PKeyPtr key, newP256Key());
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key.get()));
    EVP_PKEY_up_ref(key.get());
    std::lock_guard lock(mu_);
    keys_[point] = Item<PKeyPtr>{std::string(label), PKeyPtr(key.get())};
    return key;
  }

  Result<void> AddCert(std::string_view der, std::string_view label) override {
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(X509_get0_pubkey(cert.get())));
    std::lock_guard lock(mu_);
    certs_[point] = Item<std::string>{std::string(label), std::string(der)};
    return {};
  }

  Result<PKeyPtr> FindKey(std::string_view der) override {
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(X509_get0_pubkey(cert.get())));
    std::lock_guard lock(mu_);
    auto it = keys_.find(point);
    if (it == keys_.end()) return fail("no such key in this process");
    EVP_PKEY_up_ref(it->second.value.get());
    return PKeyPtr(it->second.value.get());
  }

  Result<void> DeleteKey(EVP_PKEY* key) override {
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key));
    std::lock_guard lock(mu_);
    if (keys_.erase(point) == 0) return fail("no such key in this process");
    return {};
  }

  Result<void> DeleteLabeled(std::string_view label) override {
    std::lock_guard lock(mu_);
    std::erase_if(certs_, [&](const auto& e) { return e.second.label == label; });
    std::erase_if(keys_, [&](const auto& e) { return e.second.label == label; });
    return {};
  }

 private:
  template <class T>
  struct Item {
    std::string label;
    T value;
  };

  std::mutex mu_;  // guards keys_ and certs_
  std::map<std::string, Item<PKeyPtr>> keys_;       // by public point
  std::map<std::string, Item<std::string>> certs_;  // DER, by public point
};

}  // namespace

std::unique_ptr<KeyStore> MemoryKeyStore(const Config& config) {
  return std::make_unique<MemoryStore>(config.trust);
}

}  // namespace tavolin::certs
