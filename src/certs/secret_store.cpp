// The Secret Service store (libsecret): each item is a secret in the
// default collection, its display label the CA's label, with the
// attributes of the schema "org.tavolin.CA":
//   label        the CA's label
//   kind         "key" (the private key's PKCS#8 PEM) or "cert" (the PEM)
//   fingerprint  SHA-256 of the public point in hex, the same for the key
//                and its certificate, so the certificate finds its key

#include <libsecret/secret.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "certs/certs.h"
#include "certs/x509_util.h"

namespace tavolin::certs {

namespace {

using HashPtr = UniqueHandle<GHashTable, g_hash_table_unref>;
using ErrorPtr = UniqueHandle<GError, g_error_free>;
using CancelPtr = UniqueHandle<GCancellable, g_object_unref>;
using ServicePtr = UniqueHandle<SecretService, g_object_unref>;
using CollectionPtr = UniqueHandle<SecretCollection, g_object_unref>;

const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.tavolin.CA";
    v.flags = SECRET_SCHEMA_NONE;
    v.attributes[0] = {"label", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[2] = {"fingerprint", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// The attributes of one item; the strings must outlive the table.
HashPtr attributes(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [name, value] : pairs) {
    g_hash_table_insert(table.get(), const_cast<char*>(name), const_cast<char*>(value->c_str()));
  }
  return table;
}

std::string messageOf(GError* error) {
  return error != nullptr && error->message != nullptr ? error->message : "unknown error";
}

const std::string kKey = "key";
const std::string kCert = "cert";

class SecretStore final : public KeyStore {
 public:
  explicit SecretStore(TrustConfig trustConfig) : KeyStore(std::move(trustConfig)) {}

  std::string_view Name() const override { return "Secret Service"; }

  Result<PKeyPtr> CreateKey(std::string_view labelView) override {
    std::string label(labelView);
    TAVOLIN_ASSIGN_OR_RETURN(PKeyPtr key, newP256Key());
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key.get()));
    std::string fp = sha256Hex(point);
    Wiped pem;
    TAVOLIN_TRY(appendKeyPEM(key.get(), pem.text));
    TAVOLIN_TRY(store(label, {{"label", &label}, {"kind", &kKey}, {"fingerprint", &fp}}, pem.text));
    return key;
  }

  Result<void> AddCert(std::string_view der, std::string_view labelView) override {
    std::string label(labelView);
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(X509_get0_pubkey(cert.get())));
    TAVOLIN_ASSIGN_OR_RETURN(std::string pem, pemOf(cert.get()));
    std::string fp = sha256Hex(point);
    // Storing the same attributes again replaces the item: a certificate
    // already there counts as stored.
    return store(label, {{"label", &label}, {"kind", &kCert}, {"fingerprint", &fp}}, pem);
  }

  Result<PKeyPtr> FindKey(std::string_view der) override {
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(pub));
    std::string fp = sha256Hex(point);
    HashPtr attrs = attributes({{"kind", &kKey}, {"fingerprint", &fp}});
    GError* raw = nullptr;
    gchar* secret = secret_password_lookupv_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return fail(messageOf(error.get()));
    if (secret == nullptr) return fail("no key for the certificate in the Secret Service");
    BIOPtr bio(BIO_new_mem_buf(secret, -1));
    PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    secret_password_free(secret);  // wipes it
    ERR_clear_error();
    if (!key) return fail("the Secret Service item holds no private key");
    if (EVP_PKEY_eq(key.get(), pub) != 1) return fail("the stored key does not match the certificate");
    return key;
  }

  Result<void> DeleteKey(EVP_PKEY* key) override {
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key));
    std::string fp = sha256Hex(point);
    TAVOLIN_ASSIGN_OR_RETURN(bool found, clear({{"kind", &kKey}, {"fingerprint", &fp}}));
    if (!found) return fail("no such key in the Secret Service");
    return {};
  }

  Result<void> DeleteLabeled(std::string_view labelView) override {
    std::string label(labelView);
    TAVOLIN_TRY(clear({{"label", &label}, {"kind", &kCert}}));
    TAVOLIN_TRY(clear({{"label", &label}, {"kind", &kKey}}));
    return {};
  }

 private:
  static Result<void> store(const std::string& label,
                            std::initializer_list<std::pair<const char*, const std::string*>> pairs,
                            const std::string& secret) {
    HashPtr attrs = attributes(pairs);
    GError* raw = nullptr;
    gboolean ok = secret_password_storev_sync(schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                              label.c_str(), secret.c_str(), nullptr, &raw);
    ErrorPtr error(raw);
    if (!ok || error) return fail(messageOf(error.get()));
    return {};
  }

  // Whether anything matched; nothing matching is no error.
  static Result<bool> clear(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
    HashPtr attrs = attributes(pairs);
    GError* raw = nullptr;
    gboolean found = secret_password_clearv_sync(schema(), attrs.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) return fail(messageOf(error.get()));
    return found != FALSE;
  }
};

// A session bus exists when its address is set or the per-user socket is
// there; without one, GDBus would try to launch a bus of its own.
bool sessionBusExists() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::string(runtime) + "/bus", ec);
}

// Whether the Secret Service answers and has a default collection. Runs on
// a thread of its own, cancelled when the time is up, so a bus that never
// answers costs at most `timeout`.
Result<void> probe(std::chrono::milliseconds timeout) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    Result<void> result;
  };
  auto shared = std::make_shared<Shared>();
  CancelPtr cancel(g_cancellable_new());
  GCancellable* cancellable = cancel.get();
  g_object_ref(cancellable);
  std::thread worker([shared, cancellable] {
    GError* raw = nullptr;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &raw));
    Result<void> result;
    if (!service) {
      result = fail(messageOf(raw));
    } else {
      CollectionPtr collection(secret_collection_for_alias_sync(
          service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &raw));
      if (!collection) result = fail(raw != nullptr ? messageOf(raw) : "no default collection");
    }
    if (raw != nullptr) g_error_free(raw);
    g_object_unref(cancellable);
    std::lock_guard lock(shared->mu);
    shared->finished = true;
    shared->result = std::move(result);
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mu);
  if (!shared->done.wait_for(lock, timeout, [&] { return shared->finished; })) {
    g_cancellable_cancel(cancellable);
    lock.unlock();
    // A cancelled D-Bus call returns at once; the thread is left to finish
    // on its own if it does not.
    worker.detach();
    return fail("the Secret Service did not answer");
  }
  lock.unlock();
  worker.join();
  return shared->result;
}

}  // namespace

Result<std::unique_ptr<KeyStore>> SecretServiceKeyStore(const Config& config) {
  if (!sessionBusExists()) return fail("no D-Bus session bus");
  TAVOLIN_TRY(probe(config.probeTimeout));
  return std::unique_ptr<KeyStore>(std::make_unique<SecretStore>(config.trust));
}

}  // namespace tavolin::certs
