// The local CA through its public header: the issued certificates are
// parsed back with OpenSSL and read field by field. Trust runs against
// temporary anchors directories and NSS databases, never the machine's.

#include "certs/certs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace tavolin;
using namespace tavolin::certs;
using Clock = std::chrono::system_clock;

namespace {

// A scratch directory that lives as long as the object. mkdtemp makes it under a unique name, so
// tests running side by side do not meet, and the destructor deletes the whole tree, including
// what the code under test wrote there.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string and not a temporary or a literal.
    std::string tmpl = (fs::temp_directory_path() / "certs_test.XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error_code, remove_all reports failure without throwing; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  // Joins the names and creates nothing, so a test can also use it for a path that must not exist.
  // An empty name gives the directory itself with a trailing slash.
  std::string sub(const std::string& name) const { return (path / name).string(); }
};

// A file that cannot be opened reads as an empty string, not as an error. A test that needs the
// content therefore has to check for something in it.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The output and exit status of a shell command line of the test's own.
std::pair<int, std::string> shell(const std::string& command) {
  std::string out;
  // The added redirection puts stderr into the same pipe, so a failing tool's complaint can be
  // shown in the test's message. In a pipeline it binds to the last command alone.
  FILE* f = ::popen((command + " 2>&1").c_str(), "r");
  if (f == nullptr) return {-1, ""};
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose waits for the shell and gives its wait status. A shell ended by a signal has no exit
  // status and is reported as -1, the same value as when popen fails.
  int status = ::pclose(f);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// Reads the first certificate block and skips text before it; the result is null when there is
// none, which callers check with ASSERT. The BIO reads the caller's bytes in place, so they have
// to outlive it, as they do within this call.
X509Ptr parsePEM(std::string_view pem) {
  UniqueHandle<BIO, BIO_free_all> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The counterpart of parsePEM. BIO_get_mem_data points into the BIO's own buffer, so the text is
// copied into the result before the BIO is freed on return.
std::string pemOf(X509* cert) {
  UniqueHandle<BIO, BIO_free_all> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

// The DER encoding is what KeyStore::FindKey takes to identify a certificate. Given a null
// pointer, i2d_X509 allocates the buffer itself, and the caller has to release it with
// OPENSSL_free.
std::string derOf(X509* cert) {
  unsigned char* p = nullptr;
  int n = i2d_X509(cert, &p);
  std::string der(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return der;
}

// The serial as text lets tests tell a reissued leaf from a cached one: the same serial means the
// same certificate, a different one a new issue. BN_bn2hex allocates its string, so it is copied
// and then freed.
std::string serialHex(X509* cert) {
  UniqueHandle<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  char* hex = BN_bn2hex(bn.get());
  std::string out = hex;
  OPENSSL_free(hex);
  return out;
}

// "2024-02-29 11:00:00" in UTC.
std::string utcText(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// timegm reads the fields as UTC, which is what certificate times are; mktime would shift them by
// the machine's zone. The result has whole seconds, so it compares equal only to a clock without a
// fraction.
Clock::time_point asTime(const ASN1_TIME* t) {
  struct tm tm {};
  ASN1_TIME_to_tm(t, &tm);
  return Clock::from_time_t(timegm(&tm));
}

// Entries come out in the order they are encoded, as in "O=Tavolin,CN=example.com", so a name with
// the right parts in the wrong order does not compare equal.
std::string nameText(const X509_NAME* name) {
  std::string out;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const unsigned char* data = ASN1_STRING_get0_data(X509_NAME_ENTRY_get_data(e));
    if (!out.empty()) out += ",";
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=" + std::string(reinterpret_cast<const char*>(data));
  }
  return out;
}

// "critical digitalSignature" etc.; "absent" when the extension is missing.
bool critical(X509* cert, int nid) {
  // The search starts after index -1, that is, at the first extension. A missing extension gives
  // false, the same as one that is not critical, so callers that need the difference test for
  // presence first.
  int i = X509_get_ext_by_NID(cert, nid, -1);
  return i >= 0 && X509_EXTENSION_get_critical(X509_get_ext(cert, i)) == 1;
}

std::string keyUsageText(X509* cert) {
  // Presence has to be tested first: without the extension X509_get_key_usage returns a value with
  // all bits set, and the text would then list every usage.
  if (X509_get_ext_by_NID(cert, NID_key_usage, -1) < 0) return "absent";
  uint32_t ku = X509_get_key_usage(cert);
  std::string out = critical(cert, NID_key_usage) ? "critical" : "";
  // The table's order fixes the order of the words. A critical extension with the certificate and
  // CRL signing bits gives "critical keyCertSign cRLSign"; without the critical flag the text
  // would start with a space and fail the comparison.
  static const std::pair<uint32_t, const char*> kBits[] = {
      {KU_DIGITAL_SIGNATURE, "digitalSignature"}, {KU_NON_REPUDIATION, "nonRepudiation"},
      {KU_KEY_ENCIPHERMENT, "keyEncipherment"},   {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
      {KU_KEY_AGREEMENT, "keyAgreement"},         {KU_KEY_CERT_SIGN, "keyCertSign"},
      {KU_CRL_SIGN, "cRLSign"},                   {KU_ENCIPHER_ONLY, "encipherOnly"},
      {KU_DECIPHER_ONLY, "decipherOnly"}};
  for (auto [bit, name] : kBits) {
    if (ku & bit) out += std::string(" ") + name;
  }
  return out;
}

std::string basicConstraintsText(X509* cert) {
  int crit = 0;
  // The result is null not just for a missing extension but also for one that occurs twice or
  // cannot be decoded, so "absent" covers those as well. crit is -1 when the extension is missing,
  // which would count as true below, so bc is tested before crit is read.
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(cert, NID_basic_constraints, &crit, nullptr));
  if (bc == nullptr) return "absent";
  std::string out = std::string(crit ? "critical " : "") + (bc->ca ? "CA:TRUE" : "CA:FALSE");
  // pathlen present and encoded as zero, not merely omitted
  if (bc->pathlen != nullptr) out += " pathlen:" + std::to_string(ASN1_INTEGER_get(bc->pathlen));
  BASIC_CONSTRAINTS_free(bc);
  return out;
}

// Gives the purposes by OpenSSL's short names in encoded order, so a second purpose beside
// serverAuth would show up as "serverAuth,..." and fail an exact comparison.
std::string ekuText(X509* cert) {
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (eku == nullptr) return "absent";
  std::string out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    if (!out.empty()) out += ",";
    out += OBJ_nid2sn(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, i)));
  }
  EXTENDED_KEY_USAGE_free(eku);
  return out;
}

// "DNS:localhost,IP:127.0.0.1,IP:::1", in the certificate's order.
std::string sanText(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return "absent";
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (!out.empty()) out += ",";
    if (n->type == GEN_DNS) {
      // The length is passed explicitly, so a zero byte inside a name stays in the text and makes
      // the comparison fail instead of cutting the name short.
      out += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                  static_cast<size_t>(ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN];
      // The certificate holds an address as raw bytes in network order: 4 for IPv4, 16 for IPv6.
      // The length picks the family, and inet_ntop writes the short form, so fifteen zero bytes
      // and a one become "::1".
      int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text, sizeof text);
      out += "IP:" + std::string(text);
    } else {
      // Entries of another type are still listed, so one that was not expected changes the text
      // and cannot go unnoticed.
      out += "other";
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Lists what is there rather than asking for one extension by name. This is the check that catches
// an extra extension, which the other readers would never look for.
std::string extensionsText(X509* cert) {
  std::string out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    if (!out.empty()) out += ",";
    out += OBJ_nid2sn(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  }
  return out;
}

std::string keyText(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return "not EC";
  // Zeroed, so that a failed name lookup gives an empty string and not whatever the stack held.
  // For P-256 OpenSSL's name is "prime256v1".
  char group[64] = {};
  size_t n = 0;
  EVP_PKEY_get_group_name(key, group, sizeof group, &n);
  return group;
}

std::string signatureText(X509* cert) { return OBJ_nid2sn(X509_get_signature_nid(cert)); }

// A fixed moment on a leap day: ten calendar years on is 2034-03-01 and
// 397 days on is 2025-04-01.
std::time_t leapDayNoon() {
  // tm counts years from 1900 and months from 0, so 1 is February. timegm makes the moment noon in
  // UTC whatever zone the test runs in.
  struct tm tm {};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 1;
  tm.tm_mday = 29;
  tm.tm_hour = 12;
  return timegm(&tm);
}

// A config whose every place is under a temporary directory, with a clock
// the test moves.
struct Fixture : ::testing::Test {
  // Declared first and so destroyed last: the directory outlives the configuration that points
  // into it.
  TempDir tmp;
  // Shared, because config.now holds a copy of the pointer: writing through *clock moves the time
  // for copies of the config too. Certificates store whole seconds, so the start is rounded down
  // to one; otherwise comparing a read-back time with the clock would fail by the fraction.
  std::shared_ptr<Clock::time_point> clock =
      std::make_shared<Clock::time_point>(std::chrono::floor<std::chrono::seconds>(Clock::now()));
  Config config;

  // Only the anchors directory is made here; data/ca is left out, so creating it is part of what
  // the key store has to do. Turning off the Secret Service and pkexec keeps tests away from the
  // user's keyring and from password prompts.
  void SetUp() override {
    fs::create_directories(tmp.sub("anchors"));
    config.fileStoreDir = tmp.sub("data/ca");
    config.trySecretService = false;
    config.trust.anchorsDir = tmp.sub("anchors");
    // OpenSSL finds certificates in a directory by hash-named links, not by file name. openssl
    // rehash makes those links, so it has to work on the same directory that verifyDir names, or
    // an installed CA would not be found.
    config.trust.refreshCommand = {"openssl", "rehash", tmp.sub("anchors")};
    config.trust.usePkexec = false;
    config.trust.verifyDir = tmp.sub("anchors");
    config.trust.commandTimeout = std::chrono::seconds(20);
    config.now = [c = clock] { return *c; };
  }

  // ASSERT macros return nothing and cannot be used in a function with a result, so a failure is
  // recorded with EXPECT and an empty Created is handed back. Its authority is null.
  Created create() {
    auto created = Create(config);
    EXPECT_TRUE(created) << created.error().message();
    return created ? std::move(*created) : Created{};
  }

  std::vector<std::string> storeFiles() const {
    std::vector<std::string> names;
    // With the error_code, a store directory that does not exist gives an empty list instead of an
    // exception. Sorting matters to callers: with equal stems ".crt" comes before ".key", so index
    // 0 is the certificate and index 1 the key.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(config.fileStoreDir, ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

using Templates = Fixture;

TEST_F(Templates, EveryFieldOfTheCAAndTheLeaf) {
  *clock = Clock::from_time_t(leapDayNoon());
  // The clock has to be set before this call, since the CA's dates and its name both derive from
  // it.
  Created created = create();
  ASSERT_TRUE(created.authority);
  EXPECT_EQ(created.keyPEM, "");
  EXPECT_EQ(created.certPEM, created.authority->CertPEM());
  EXPECT_EQ(created.certPEM.find("PRIVATE"), std::string::npos);
  X509Ptr ca = parsePEM(created.certPEM);
  ASSERT_TRUE(ca);

  // The CA's name carries the creation time in the machine's local zone, while its validity is in
  // UTC. The expected label is therefore made with localtime_r from the same moment, and the test
  // holds in any zone.
  char label[64];
  std::time_t t = leapDayNoon();
  struct tm local {};
  localtime_r(&t, &local);
  std::strftime(label, sizeof label, "Tavolin Local CA %Y-%m-%d %H:%M:%S", &local);

  auto issued = created.authority->GetCertificate("example.com");
  ASSERT_TRUE(issued) << issued.error().message();
  // A bare pointer into the issued object; issued has to stay in scope for as long as leaf is
  // used.
  X509* leaf = (*issued)->leaf.get();

  // One row reads the same field from both certificates with the same function, so a difference
  // between CA and leaf is stated side by side.
  struct Row {
    const char* field;
    std::function<std::string(X509*)> read;
    std::string ca;
    std::string leaf;
  };
  // With the clock at 12:00:00, both certificates start at 11:00:00, one hour back, which leaves
  // room for clients whose clock is slow. The end is counted from the clock itself and not from
  // that earlier start, so it falls at 12:00:00.
  const std::vector<Row> rows = {
      {"version", [](X509* c) { return std::to_string(X509_get_version(c) + 1); }, "3", "3"},
      {"subject", [](X509* c) { return nameText(X509_get_subject_name(c)); },
       std::string("O=Tavolin,CN=") + label, "CN=example.com"},
      {"issuer", [](X509* c) { return nameText(X509_get_issuer_name(c)); },
       std::string("O=Tavolin,CN=") + label, std::string("O=Tavolin,CN=") + label},
      {"not before", [](X509* c) { return utcText(X509_get0_notBefore(c)); }, "2024-02-29 11:00:00",
       "2024-02-29 11:00:00"},
      {"not after", [](X509* c) { return utcText(X509_get0_notAfter(c)); }, "2034-03-01 12:00:00",
       "2025-04-01 12:00:00"},
      {"key usage", keyUsageText, "critical keyCertSign cRLSign", "critical digitalSignature"},
      {"basic constraints", basicConstraintsText, "critical CA:TRUE pathlen:0", "absent"},
      {"extended key usage", ekuText, "absent", "serverAuth"},
      {"subject alternative names", sanText, "absent", "DNS:example.com"},
      {"extensions", extensionsText, "basicConstraints,keyUsage,subjectKeyIdentifier",
       "keyUsage,extendedKeyUsage,subjectAltName,authorityKeyIdentifier"},
      {"key", [](X509* c) { return keyText(X509_get0_pubkey(c)); }, "prime256v1", "prime256v1"},
      {"signature", signatureText, "ecdsa-with-SHA256", "ecdsa-with-SHA256"},
      {"serial", [](X509* c) {
         // A number of at most 127 bits fits in 16 bytes with the top bit clear, so its DER form
         // needs no extra zero byte and does not read as negative.
         UniqueHandle<BIGNUM, BN_free> bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr));
         return std::string(BN_is_negative(bn.get()) ? "negative" : "non-negative") +
                (BN_num_bits(bn.get()) <= 127 ? " below 2^127" : " too big");
       }, "non-negative below 2^127", "non-negative below 2^127"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.field);
    EXPECT_EQ(row.read(ca.get()), row.ca);
    EXPECT_EQ(row.read(leaf), row.leaf);
  }

  EXPECT_NE(serialHex(ca.get()), serialHex(leaf));
  EXPECT_EQ(X509_verify(ca.get(), X509_get0_pubkey(ca.get())), 1) << "the CA is self-signed";
  EXPECT_EQ(X509_verify(leaf, X509_get0_pubkey(ca.get())), 1) << "the leaf is signed by the CA";
  // The leaf's own key is a fresh P-256 key that belongs to the leaf.
  EXPECT_EQ(EVP_PKEY_eq((*issued)->key.get(), X509_get0_pubkey(leaf)), 1);
  // EVP_PKEY_eq gives 0 for different keys and negative values for keys it cannot compare, so the
  // test is for anything but 1.
  EXPECT_NE(EVP_PKEY_eq((*issued)->key.get(), X509_get0_pubkey(ca.get())), 1);
}

// The chain {leaf, ca} verifies for its name at its time as a TLS server
// certificate, the CA as the only anchor.
TEST_F(Templates, ChainIsLeafThenCAAndVerifies) {
  Created created = create();
  auto issued = created.authority->GetCertificate("example.com");
  ASSERT_TRUE(issued) << issued.error().message();
  X509Ptr ca = parsePEM(created.certPEM);
  EXPECT_EQ(X509_cmp((*issued)->ca.get(), ca.get()), 0);

  UniqueHandle<X509_STORE, X509_STORE_free> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), ca.get());
  UniqueHandle<X509_STORE_CTX, X509_STORE_CTX_free> ctx(X509_STORE_CTX_new());
  // No intermediate certificates are passed, so the issuer can come only from the store. The
  // context borrows the leaf, which issued keeps alive until the end of the test.
  X509_STORE_CTX_init(ctx.get(), store.get(), (*issued)->leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  // Without a host set, verification would check signatures, dates and purpose but not the name.
  // The parameters belong to the context, so they are set after its init and before
  // X509_verify_cert.
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx.get()), "example.com", 0);
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  // The chain belongs to the context and is not freed here. Two entries mean the leaf at 0 and the
  // anchor at 1, with nothing between them.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  ASSERT_EQ(sk_X509_num(chain), 2);
  EXPECT_EQ(X509_cmp(sk_X509_value(chain, 1), ca.get()), 0);
}

// Each name is checked twice, in the subject and in the alternative names. An empty name stands
// for localhost, which also gets both loopback addresses. A name that parses as an IP address
// becomes an IP entry, so "fe80::1:2" is an address and not a host with a port.
TEST_F(Templates, SubjectAlternativeNames) {
  Created created = create();
  struct Case {
    const char* serverName;
    const char* commonName;
    const char* names;
  };
  const Case cases[] = {
      {"", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1"},
      {"localhost", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1"},
      {"LocalHost", "localhost", "DNS:localhost,IP:127.0.0.1,IP:::1"},
      {"192.168.1.20", "192.168.1.20", "IP:192.168.1.20"},
      {"::1", "::1", "IP:::1"},
      {"fe80::1:2", "fe80::1:2", "IP:fe80::1:2"},
      {"Example.COM", "example.com", "DNS:example.com"},
      {"api.local", "api.local", "DNS:api.local"},
      // Nothing but lower-casing: no trimming, no port stripping, and a
      // comma does not make a second entry.
      {"host:8443", "host:8443", "DNS:host:8443"},
      {"a.test,IP:10.0.0.1", "a.test,ip:10.0.0.1", "DNS:a.test,ip:10.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("server name \"") + c.serverName + "\"");
    auto issued = created.authority->GetCertificate(c.serverName);
    ASSERT_TRUE(issued) << issued.error().message();
    EXPECT_EQ(nameText(X509_get_subject_name((*issued)->leaf.get())), std::string("CN=") + c.commonName);
    EXPECT_EQ(sanText((*issued)->leaf.get()), c.names);
  }
}

using Cache = Fixture;

TEST_F(Cache, OneLeafPerNormalisedName) {
  Created created = create();
  Authority& ca = *created.authority;
  auto first = ca.GetCertificate("example.com");
  auto again = ca.GetCertificate("example.com");
  auto upper = ca.GetCertificate("Example.COM");
  auto other = ca.GetCertificate("other.test");
  ASSERT_TRUE(first && again && upper && other);
  // This compares the shared pointers, not the certificates' content: a cache hit has to return
  // the very same object. "Example.COM" must hit too, which shows that the name is lower-cased
  // before the lookup.
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(*first, *upper);
  EXPECT_EQ(serialHex((*first)->leaf.get()), serialHex((*upper)->leaf.get()));
  EXPECT_NE(serialHex((*first)->leaf.get()), serialHex((*other)->leaf.get()));

  auto none = ca.GetCertificate("");
  auto localhost = ca.GetCertificate("localhost");
  ASSERT_TRUE(none && localhost);
  EXPECT_EQ(*none, *localhost);
}

TEST_F(Cache, RenewedWithinADayOfExpiry) {
  Created created = create();
  Authority& ca = *created.authority;
  auto first = ca.GetCertificate("example.com");
  ASSERT_TRUE(first);
  Clock::time_point start = *clock;
  const std::string serial = serialHex((*first)->leaf.get());

  // 397 days on is the leaf's not-after; 25 hours before it the leaf stands.
  *clock = start + std::chrono::days(397) - std::chrono::hours(25);
  auto stands = ca.GetCertificate("example.com");
  ASSERT_TRUE(stands);
  EXPECT_EQ(serialHex((*stands)->leaf.get()), serial);

  *clock = start + std::chrono::days(397) - std::chrono::hours(23);
  auto renewed = ca.GetCertificate("example.com");
  ASSERT_TRUE(renewed);
  EXPECT_NE(serialHex((*renewed)->leaf.get()), serial);
  EXPECT_EQ(asTime(X509_get0_notBefore((*renewed)->leaf.get())), *clock - std::chrono::hours(1))
      << "the new window starts from the time of renewal";
  auto after = ca.GetCertificate("EXAMPLE.com");
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, *renewed) << "the renewed leaf replaces the stale one";
}

// Clients choose the names, so the cache has a bound: past it the name
// used least lately gives up its leaf, and a name in use keeps its own.
TEST_F(Cache, KeepsAtMostTheBoundDroppingTheLeastUsed) {
  Created created = create();
  Authority& ca = *created.authority;
  auto kept = ca.GetCertificate("kept.test");
  auto dropped = ca.GetCertificate("dropped.test");
  ASSERT_TRUE(kept && dropped);
  // Two names are cached already, so counting from 2 up to the bound fills the cache exactly and
  // drops nothing.
  for (size_t i = 2; i < kMaxCachedLeaves; ++i) {
    ASSERT_TRUE(ca.GetCertificate("n" + std::to_string(i) + ".test"));
    // Using kept.test halfway makes it more recent than dropped.test, though it was issued first.
    // A cache that dropped by age of issue would lose kept.test here, and the test would fail.
    if (i == kMaxCachedLeaves / 2) {
      ASSERT_TRUE(ca.GetCertificate("kept.test"));  // in use
    }
  }
  auto keptAgain = ca.GetCertificate("kept.test");  // full now, nothing dropped yet
  ASSERT_TRUE(keptAgain);
  EXPECT_EQ(*keptAgain, *kept);
  ASSERT_TRUE(ca.GetCertificate("one-more.test"));  // drops the least used: dropped.test
  // The name is issued anew, so its serial differs. This also pushes one more leaf out of the full
  // cache, and kept.test has to survive that as well.
  auto droppedAgain = ca.GetCertificate("dropped.test");
  ASSERT_TRUE(droppedAgain);
  EXPECT_NE(serialHex((*droppedAgain)->leaf.get()), serialHex((*dropped)->leaf.get()));
  auto keptStill = ca.GetCertificate("kept.test");
  ASSERT_TRUE(keptStill);
  EXPECT_EQ(*keptStill, *kept);
}

TEST_F(Cache, ConcurrentFirstHandshakesShareOneLeaf) {
  Created created = create();
  std::vector<std::shared_ptr<const Issued>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    // Each thread writes its own slot, so the vector needs no lock, and the joins come before the
    // first read. i is captured by value because the loop goes on changing it. A failed call
    // leaves a null slot, which is asserted on after the joins.
    threads.emplace_back([&, i] {
      auto r = created.authority->GetCertificate(i % 2 ? "same.test" : "SAME.test");
      if (r) got[i] = *r;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_EQ(g, got[0]);
  }
}

using FileStore = Fixture;

// Signs a digest with the store's key of the certificate and verifies it
// with the certificate's public key.
void expectKeySigns(KeyStore& store, X509* cert) {
  // A failing ASSERT leaves this helper alone; the calling test is marked as failed but goes on
  // after the call.
  auto key = store.FindKey(derOf(cert));
  ASSERT_TRUE(key) << key.error().message();
  unsigned char digest[SHA256_DIGEST_LENGTH];
  const char msg[] = "to be signed";
  SHA256(reinterpret_cast<const unsigned char*>(msg), sizeof msg, digest);
  // The store signs a digest that is already computed and does not hash it again. EVP_PKEY_verify
  // below takes the same digest, so a store that hashed once more would fail there.
  auto sig = store.Sign(key->get(), std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  ASSERT_TRUE(sig) << sig.error().message();
  UniqueHandle<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new(X509_get0_pubkey(cert), nullptr));
  ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                            digest, sizeof digest),
            1);
  auto point = store.PublicBytes(key->get());
  ASSERT_TRUE(point);
  // An uncompressed P-256 point is one byte 0x04 followed by two coordinates of 32 bytes: 1 + 32 +
  // 32 = 65.
  EXPECT_EQ(point->size(), 65u);
  EXPECT_EQ((*point)[0], '\x04');
}

TEST_F(FileStore, CreateThenOpenFindsTheSameKeyAndMakesNothing) {
  Created created = create();
  const std::vector<std::string> files = storeFiles();
  ASSERT_EQ(files.size(), 2u);
  std::map<std::string, std::string> before;
  // Names and contents are kept, so the comparison after Open catches a file that was rewritten as
  // well as one that was added or removed.
  for (const auto& f : files) before[f] = readAll(fs::path(config.fileStoreDir) / f);
  EXPECT_TRUE(files[0].ends_with(".crt") && files[1].ends_with(".key"));
  EXPECT_EQ(files[0].substr(0, 64), files[1].substr(0, 64)) << "both named after the public key";

  auto opened = Open(created.certPEM, "ignored", config);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ((*opened)->CertPEM(), created.certPEM);
  std::map<std::string, std::string> after;
  for (const auto& f : storeFiles()) after[f] = readAll(fs::path(config.fileStoreDir) / f);
  EXPECT_EQ(after, before);

  // The leaves of both authorities are signed by the one CA key.
  X509Ptr ca = parsePEM(created.certPEM);
  // The created and the opened authority each issue their own leaf for the name, and both have to
  // verify with the one CA key. This shows that Open found the stored key and did not make
  // another.
  for (Authority* a : {created.authority.get(), opened->get()}) {
    auto leaf = a->GetCertificate("both.test");
    ASSERT_TRUE(leaf) << leaf.error().message();
    EXPECT_EQ(X509_verify((*leaf)->leaf.get(), X509_get0_pubkey(ca.get())), 1);
  }
  std::unique_ptr<KeyStore> store = FileKeyStore(config);
  EXPECT_EQ(store->Name(), "file store");
  expectKeySigns(*store, ca.get());

  // The key file holds the key; nothing the certificate side hands out does.
  EXPECT_NE(before[files[1]].find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(before[files[0]].find("PRIVATE KEY"), std::string::npos);
}

TEST_F(FileStore, OpenAfterTheKeyWasDeleted) {
  Created created = create();
  std::unique_ptr<KeyStore> store = FileKeyStore(config);
  X509Ptr ca = parsePEM(created.certPEM);
  auto key = store->FindKey(derOf(ca.get()));
  ASSERT_TRUE(key);
  // Only the key is deleted, through the store and not through the authority, so Open meets a
  // valid certificate whose key is gone.
  ASSERT_TRUE(store->DeleteKey(key->get()));

  auto opened = Open(created.certPEM, "", config);
  ASSERT_FALSE(opened);
  const std::string& msg = opened.error().message();
  EXPECT_TRUE(msg.starts_with("CA private key not found in the keychain: ")) << msg;
  EXPECT_NE(msg.find("no such file or directory"), std::string::npos) << msg;
}

// A key file that holds no key, or another CA's key, is no key of this
// certificate, and its content never reaches the message.
TEST_F(FileStore, OpenWithAWrongKeyFile) {
  Created created = create();
  // Reads config.fileStoreDir at the time of the call, so the same lambda finds the other CA's key
  // once the directory has been switched. Without a key file it gives an empty path.
  auto keyFile = [&] {
    for (const auto& f : storeFiles()) {
      if (f.ends_with(".key")) return fs::path(config.fileStoreDir) / f;
    }
    return fs::path();
  };
  const fs::path mine = keyFile();
  ASSERT_FALSE(mine.empty());
  const std::string original = readAll(mine);

  // The second CA goes into a directory of its own, so that its key file can be told from the
  // first. The directory is set back afterwards, because the cases below open the first CA.
  config.fileStoreDir = tmp.sub("other/ca");
  Created other = create();
  const std::string othersKey = readAll(keyFile());
  config.fileStoreDir = mine.parent_path().string();

  struct Case {
    const char* what;
    std::string content;
    std::string reason;
  };
  const Case cases[] = {
      {"garbage", "Label: x\nsecret-looking garbage\n", "no private key in the file"},
      {"another CA's key", othersKey, "the key does not match the certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // Open reads it.
    std::ofstream(mine, std::ios::trunc) << c.content;
    auto opened = Open(created.certPEM, "", config);
    ASSERT_FALSE(opened);
    const std::string& msg = opened.error().message();
    EXPECT_EQ(msg, "CA private key not found in the keychain: " + mine.string() + ": " + c.reason);
    EXPECT_EQ(msg.find("garbage"), std::string::npos);
    EXPECT_EQ(msg.find("PRIVATE"), std::string::npos);
  }
  // With the original content back, Open works again, which shows that the failures above came
  // from the file's content and left nothing behind.
  std::ofstream(mine, std::ios::trunc) << original;
  EXPECT_TRUE(Open(created.certPEM, "", config));
}

TEST(Config, ProductionDefaults) {
  const char* home = std::getenv("HOME");
  Config config = FromEnvironment("/data/dir");
  EXPECT_EQ(config.fileStoreDir, "/data/dir/ca");
  EXPECT_TRUE(config.trySecretService);
  EXPECT_TRUE(config.trust.usePkexec);
  EXPECT_FALSE(config.now);
  EXPECT_TRUE(config.trust.verifyFile.empty() && config.trust.verifyDir.empty())
      << "Trusted reads OpenSSL's default verify paths";
  // The NSS database path is built from HOME, so it is checked only where HOME is set. The anchors
  // check below likewise runs only where that directory exists.
  if (home != nullptr && *home != '\0') {
    EXPECT_EQ(config.trust.nssDB, std::string(home) + "/.pki/nssdb");
  }
  if (fs::exists("/usr/local/share/ca-certificates")) {
    EXPECT_EQ(config.trust.anchorsDir, "/usr/local/share/ca-certificates");
    EXPECT_EQ(config.trust.refreshCommand, std::vector<std::string>{"update-ca-certificates"});
  }
}

TEST_F(FileStore, OpenRefusesWhatIsNoP256Certificate) {
  // Makes a minimal certificate whose issuer is its own subject, valid for 3600 seconds. Signing
  // comes last because the signature covers the fields set before it. It is well formed, so Open
  // has nothing to object to but the kind of key.
  auto selfSigned = [](EVP_PKEY* key) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("other"), -1, -1, 0);
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_set_pubkey(cert.get(), key);
    X509_sign(cert.get(), key, EVP_sha256());
    return pemOf(cert.get());
  };
  Created ours = create();
  PKeyPtr rsa(EVP_RSA_gen(2048));
  PKeyPtr p384(EVP_EC_gen("secp384r1"));
  const std::string rsaPEM = selfSigned(rsa.get());
  const std::string p384PEM = selfSigned(p384.get());

  struct Case {
    const char* what;
    std::string pem;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "invalid CA certificate PEM"},
      {"no PEM block", "just some text\n", "invalid CA certificate PEM"},
      {"RSA", rsaPEM, "CA certificate does not have a P-256 key"},
      {"P-384", p384PEM, "CA certificate does not have a P-256 key"},
      {"RSA before P-256: the first block counts", rsaPEM + ours.certPEM,
       "CA certificate does not have a P-256 key"},
      {"a block that is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       "parsing the certificate: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = Open(c.pem, "", config);
    ASSERT_FALSE(opened);
    // Only the start is compared, because the parsing error goes on with a reason after the colon.
    // The other messages are given in full.
    EXPECT_TRUE(opened.error().message().starts_with(c.message)) << opened.error().message();
  }
  EXPECT_TRUE(storeFiles().size() == 2u) << "only the CA this test created is stored";
}

TEST_F(FileStore, OpenUsesTheFirstBlockOfSeveral) {
  Created created = create();
  // The second block holds no certificate; were it parsed, Open would fail. Success shows that
  // reading stops after the first block.
  auto opened = Open(created.certPEM + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "",
                     config);
  ASSERT_TRUE(opened) << opened.error().message();
  auto leaf = (*opened)->GetCertificate("x.test");
  EXPECT_TRUE(leaf);
}

TEST_F(FileStore, RemoveTwice) {
  Created created = create();
  ASSERT_EQ(storeFiles().size(), 2u);
  // Opened before the removal, so it still refers to the key when the other authority deletes it.
  // Its own Remove at the end has to cope with finding nothing.
  auto opened = Open(created.certPEM, "", config);
  ASSERT_TRUE(opened);

  EXPECT_TRUE(created.authority->Remove());
  EXPECT_TRUE(storeFiles().empty());
  EXPECT_TRUE(created.authority->Remove()) << "a second removal is a no-op";

  auto reopened = Open(created.certPEM, "", config);
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().message().starts_with("CA private key not found in the keychain: "));
  // A name that was never asked for before, so no cached leaf can answer and the authority has to
  // sign.
  auto leaf = created.authority->GetCertificate("after.test");
  ASSERT_FALSE(leaf);
  EXPECT_EQ(leaf.error().message(), "keychain signing failed: the CA was removed from the keychain");
  // Another authority of the same CA finds nothing left to delete.
  EXPECT_TRUE((*opened)->Remove());
}

// The memory store keeps the key in the process: Create, Open and Remove
// work through the one store of the configuration, and no file is made.
TEST_F(FileStore, MemoryStoreWritesNothing) {
  // Set before create, so that Create and Open use this one object. A store opened separately
  // would not have the key, as the last check shows with a fresh one.
  config.store = MemoryKeyStore(config);
  EXPECT_EQ(OpenKeyStore(config)->Name(), "memory");
  Created created = create();
  ASSERT_TRUE(created.authority);
  auto opened = Open(created.certPEM, "", config);
  ASSERT_TRUE(opened) << opened.error().message();
  X509Ptr ca = parsePEM(created.certPEM);
  expectKeySigns(*config.store, ca.get());
  auto leaf = (*opened)->GetCertificate("memory.test");
  ASSERT_TRUE(leaf) << leaf.error().message();
  EXPECT_EQ(X509_verify((*leaf)->leaf.get(), X509_get0_pubkey(ca.get())), 1);
  EXPECT_FALSE(fs::exists(config.fileStoreDir));

  EXPECT_TRUE(created.authority->Remove());
  auto reopened = Open(created.certPEM, "", config);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "CA private key not found in the keychain: no such key in this process");
  config.store = MemoryKeyStore(config);
  EXPECT_FALSE(Open(created.certPEM, "", config)) << "another store holds nothing of this one";
}

TEST_F(FileStore, ModesWhateverTheUmask) {
  // A directory that was there with wider modes is narrowed too.
  fs::create_directories(config.fileStoreDir);
  ::chmod(config.fileStoreDir.c_str(), 0777);
  // With the umask at 0 nothing is masked off, so the modes found below are those the store asks
  // for itself. The umask belongs to the whole process, so it is put back before an assertion can
  // leave the test.
  mode_t old = ::umask(0);
  auto created = Create(config);
  ::umask(old);
  ASSERT_TRUE(created) << created.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(config.fileStoreDir.c_str(), &st), 0);
  // The mask keeps the permission bits with setuid, setgid and sticky and drops the file type. The
  // directory had 0777 and has to end at 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  auto files = storeFiles();
  ASSERT_EQ(files.size(), 2u);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    ASSERT_EQ(::stat((fs::path(config.fileStoreDir) / f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  // A fresh directory (and its missing parent) under umask 0 too.
  config.fileStoreDir = tmp.sub("fresh/parent/ca");
  old = ::umask(0);
  created = Create(config);
  ::umask(old);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_EQ(::stat(config.fileStoreDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(FileStore, CreateFailsWhereNoDirectoryCanBe) {
  // A regular file stands where a parent directory is needed, so creating the directory fails even
  // for root, whom missing permissions would not stop.
  std::ofstream(tmp.sub("file")) << "x";
  config.fileStoreDir = tmp.sub("file/ca");
  auto created = Create(config);
  ASSERT_FALSE(created);
  EXPECT_TRUE(created.error().message().starts_with("creating the CA key in the keychain: create "))
      << created.error().message();
}

TEST_F(FileStore, NoSessionBusPicksTheFileStore) {
  // The optional keeps a variable that was not set apart from one that was set to an empty value,
  // so that the restore at the end can unset the first and set the second.
  struct Env {
    const char* name;
    std::optional<std::string> saved;
  };
  std::vector<Env> env = {{"DBUS_SESSION_BUS_ADDRESS", {}}, {"XDG_RUNTIME_DIR", {}}};
  for (auto& e : env) {
    if (const char* v = std::getenv(e.name)) e.saved = v;
  }
  config.trySecretService = true;
  config.probeTimeout = std::chrono::seconds(10);
  // Two ways to have no bus: no address at all, and an address where nothing listens.
  // XDG_RUNTIME_DIR goes as well, because D-Bus clients fall back to a bus socket in that
  // directory when no address is set.
  for (const char* address : {"", "unix:path=/nonexistent/tavolin-test-bus"}) {
    SCOPED_TRACE(std::string("bus address \"") + address + "\"");
    ::unsetenv("XDG_RUNTIME_DIR");
    if (*address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_FALSE(SecretServiceKeyStore(config));
    EXPECT_EQ(OpenKeyStore(config)->Name(), "file store");
  }
  // The environment is shared by the tests of this process, so later ones would otherwise run
  // without the session's variables.
  for (auto& e : env) {
    if (e.saved) {
      ::setenv(e.name, e.saved->c_str(), 1);
    } else {
      ::unsetenv(e.name);
    }
  }
}

using Trust = Fixture;

TEST_F(Trust, InstallIntoATemporaryStore) {
  Created created = create();
  EXPECT_FALSE(created.authority->Trusted()) << "an empty store trusts nothing";
  ASSERT_TRUE(created.authority->Install());
  EXPECT_TRUE(created.authority->Trusted());

  std::vector<std::string> crts;
  // The directory also holds the hash-named links that the refresh made. They do not end in .crt
  // and are not counted, but they are read like the rest in the check for key material.
  for (const auto& e : fs::directory_iterator(config.trust.anchorsDir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".crt")) crts.push_back(name);
    EXPECT_EQ(readAll(e.path()).find("PRIVATE"), std::string::npos) << name;
  }
  ASSERT_EQ(crts.size(), 1u);
  EXPECT_TRUE(std::regex_match(crts[0], std::regex("tavolin-[0-9a-f]{16}\\.crt"))) << crts[0];
  X509Ptr copied = parsePEM(readAll(fs::path(config.trust.anchorsDir) / crts[0]));
  X509Ptr ca = parsePEM(created.certPEM);
  ASSERT_TRUE(copied);
  EXPECT_EQ(X509_cmp(copied.get(), ca.get()), 0);

  // Another process's authority of the same CA sees the same trust; a new
  // CA is not trusted by what was installed for the old one.
  auto opened = Open(created.certPEM, "", config);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->Trusted());
  // Made with the same config and so in the same anchors directory: trust has to depend on the
  // certificate itself, not on some Tavolin certificate being installed.
  Created other = create();
  EXPECT_FALSE(other.authority->Trusted());
  // Installing again rewrites the same file.
  ASSERT_TRUE(created.authority->Install());
  EXPECT_TRUE(created.authority->Trusted());
}

TEST_F(Trust, TrustedAgainstAFile) {
  Created created = create();
  config.trust.verifyDir.clear();
  config.trust.verifyFile = tmp.sub("bundle.pem");
  std::ofstream(config.trust.verifyFile) << created.certPEM;
  // The authority is opened again after each change of the settings, so that it is made with the
  // verify file under test.
  auto opened = Open(created.certPEM, "", config);
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)->Trusted());
  config.trust.verifyFile = tmp.sub("missing.pem");
  opened = Open(created.certPEM, "", config);
  ASSERT_TRUE(opened);
  EXPECT_FALSE((*opened)->Trusted()) << "an unreadable store is no error, only untrusted";
}

TEST_F(Trust, InstallFailures) {
  struct Case {
    const char* what;
    std::function<void(TrustConfig&)> change;
    std::string message;  // after "trusting the CA failed: "
  };
  // The messages show how a failed command is reported: the name, then the exit status, then a
  // reason if the command gave one. For sh with status 3 that reason is "no permission" and not
  // the "first" written to stdout. Timeouts below a second read as "300ms", 1100 milliseconds as
  // "1.1s".
  const Case cases[] = {
      {"refresh fails", [](TrustConfig& t) { t.refreshCommand = {"false"}; },
       "refreshing the trust store: false: exited with status 1"},
      {"refresh says why",
       [](TrustConfig& t) { t.refreshCommand = {"sh", "-c", "echo first; echo 'no permission' >&2; exit 3"}; },
       "refreshing the trust store: sh: exited with status 3: no permission"},
      {"refresh missing", [](TrustConfig& t) { t.refreshCommand = {"tavolin-no-such-tool"}; },
       "refreshing the trust store: tavolin-no-such-tool: command not found"},
      {"refresh hangs",
       [](TrustConfig& t) {
         t.refreshCommand = {"sleep", "30"};
         t.commandTimeout = std::chrono::milliseconds(300);
       },
       "refreshing the trust store: sleep: timed out after 300ms"},
      {"refresh hangs past a fraction of a second",
       [](TrustConfig& t) {
         t.refreshCommand = {"sleep", "30"};
         t.commandTimeout = std::chrono::milliseconds(1100);
       },
       "refreshing the trust store: sleep: timed out after 1.1s"},
      {"no anchors directory", [&](TrustConfig& t) { t.anchorsDir = tmp.sub("missing"); },
       "copying the certificate: open " + tmp.sub("missing") + "/tavolin-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case changes a copy, so one case's command or timeout does not carry over into the
    // next.
    Config cfg = config;
    c.change(cfg.trust);
    auto created = Create(cfg);
    ASSERT_TRUE(created) << created.error().message();
    auto installed = created->authority->Install();
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message().starts_with("trusting the CA failed: " + c.message))
        << installed.error().message();
  }
}

TEST_F(Trust, InstallAddsToAnExistingNSSDatabase) {
  if (shell("command -v certutil").first != 0) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  const std::string db = tmp.sub("nssdb");
  fs::create_directories(db);
  // An NSS database normally asks for a password when it is made; --empty-password keeps certutil
  // from waiting for input.
  auto made = shell("certutil -N -d sql:" + db + " --empty-password");
  ASSERT_EQ(made.first, 0) << made.second;
  config.trust.nssDB = db;
  Created created = create();
  ASSERT_TRUE(created.authority->Install());
  std::string label = nameText(X509_get_subject_name(parsePEM(created.certPEM).get()));
  // The nickname in the database is the CA's common name. From "O=Tavolin,CN=Tavolin Local CA ..."
  // the text after "CN=" is kept: found at 10, plus 3 for the marker itself. It contains spaces,
  // hence the quotes in the commands below.
  label = label.substr(label.find("CN=") + 3);
  auto all = shell("certutil -L -d sql:" + db);
  // Some NSS versions list the nickname behind its token's name.
  auto listed = shell("certutil -L -d sql:" + db + " -n '" + label + "' -a");
  if (listed.first != 0) listed = shell("certutil -L -d sql:" + db + " -n 'NSS Certificate DB:" + label + "' -a");
  ASSERT_EQ(listed.first, 0) << listed.second << all.second;
  X509Ptr fromNSS = parsePEM(listed.second);
  ASSERT_TRUE(fromNSS);
  EXPECT_EQ(X509_cmp(fromNSS.get(), parsePEM(created.certPEM).get()), 0);
  EXPECT_NE(all.second.find(label), std::string::npos) << all.second;
  // The three trust fields are for TLS, mail and code signing. "C,," trusts the CA to issue TLS
  // server certificates and gives it nothing for the other two.
  EXPECT_NE(all.second.find("C,,"), std::string::npos) << all.second;

  // A database that does not exist is left alone.
  config.trust.nssDB = tmp.sub("no-nssdb");
  Created other = create();
  // Installing succeeds without a database, so NSS is optional for Install, and the check after it
  // shows that none was created on the way.
  EXPECT_TRUE(other.authority->Install());
  EXPECT_FALSE(fs::exists(config.trust.nssDB));
}

// The Secret Service: the test runs itself again inside a private D-Bus
// session (dbus-run-session) with a gnome-keyring-daemon of its own, in a
// temporary HOME, and the inner run does the work.
constexpr const char* kInSession = "TAVOLIN_CERTS_TEST_IN_SESSION";

// Runs in two roles. Without the variable it is the outer run, which checks for the tools,
// prepares the directories and starts this binary again; with it, it is the inner run, which does
// the checks. The variable's value also hands the inner run its directory, which the outer run
// removes when it is done.
TEST(SecretService, CreateOpenRemoveInAPrivateKeyring) {
  if (std::getenv(kInSession) == nullptr) {
    for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon"}) {
      if (shell(std::string("command -v ") + tool).first != 0) {
        GTEST_SKIP() << tool << " is not installed; the Secret Service store is untested";
      }
    }
    TempDir tmp;
    for (const char* d : {"home", "data", "config", "run"}) fs::create_directories(tmp.sub(d));
    ::chmod(tmp.sub("run").c_str(), 0700);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // The filter limits the inner run to this one test, and the timeout ends it after 60 seconds
    // if the daemon or the bus hangs. The variable is set only for the child, so this process
    // stays in the outer role.
    auto [rc, out] = shell("env HOME=" + tmp.sub("home") + " XDG_DATA_HOME=" + tmp.sub("data") +
                           " XDG_CONFIG_HOME=" + tmp.sub("config") + " XDG_RUNTIME_DIR=" + tmp.sub("run") +
                           " " + kInSession + "=" + tmp.sub("") +
                           " timeout 60 dbus-run-session -- " + self +
                           " --gtest_filter=SecretService.CreateOpenRemoveInAPrivateKeyring");
    // A skipped test still exits with 0, so a skip inside would look like a pass. The output is
    // searched for it first, and the skip is passed on with its reason.
    if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
    EXPECT_EQ(rc, 0) << out;
    return;
  }

  // Inside the session. The daemon reads the new login keyring's (empty)
  // password from stdin and leaves when the session bus ends.
  auto started = shell("echo '' | gnome-keyring-daemon --unlock --components=secrets");
  if (started.first != 0) GTEST_SKIP() << "gnome-keyring-daemon did not start: " << started.second;
  const std::string base = std::getenv(kInSession);
  // The daemon may still be claiming its names when the command returns.
  const fs::path control = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "keyring" / "control";
  // Waits up to 50 times 100 ms, about five seconds. Running out is no failure yet: whether the
  // service answers is decided by the probing below.
  for (int i = 0; i < 50 && !fs::exists(control); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Config config;
  config.fileStoreDir = base + "/ca";
  config.trust.anchorsDir = base + "/anchors";
  fs::create_directories(config.trust.anchorsDir);
  config.trust.refreshCommand = {"openssl", "rehash", config.trust.anchorsDir};
  config.trust.usePkexec = false;
  config.trust.verifyDir = config.trust.anchorsDir;

  // Starts as an error so that the loop runs at least once; if the service never answers, the last
  // probe's error becomes the reason for the skip.
  Result<std::unique_ptr<KeyStore>> store = fail("not probed");
  for (int i = 0; i < 50 && !store; ++i) {
    store = SecretServiceKeyStore(config);
    if (!store) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!store) GTEST_SKIP() << "the private Secret Service does not answer: " << store.error().message();
  EXPECT_EQ((*store)->Name(), "Secret Service");
  EXPECT_EQ(OpenKeyStore(config)->Name(), "Secret Service");

  auto items = [] {
    auto [rc, out] = shell("secret-tool search --all xdg:schema org.tavolin.CA");
    int n = 0;
    // Each item found is printed with a heading line that starts with "[". The loop counts the
    // headings that follow a line break, and the first one, at the very start of the output, is
    // counted separately: for two items that is 1 + 1.
    for (size_t at = out.find("\n["); at != std::string::npos; at = out.find("\n[", at + 1)) ++n;
    if (out.starts_with("[")) ++n;
    return n;
  };

  auto created = Create(config);
  ASSERT_TRUE(created) << created.error().message();
  // The store that was picked has to be the only one used; a key file here would mean that the
  // private key was also written to disk by the file store.
  EXPECT_FALSE(fs::exists(config.fileStoreDir)) << "no key file beside the Secret Service";
  EXPECT_EQ(items(), 2) << "the key and the certificate";

  auto opened = Open(created->certPEM, "", config);
  ASSERT_TRUE(opened) << opened.error().message();
  X509Ptr ca = parsePEM(created->certPEM);
  for (Authority* a : {created->authority.get(), opened->get()}) {
    auto leaf = a->GetCertificate("keyring.test");
    ASSERT_TRUE(leaf) << leaf.error().message();
    EXPECT_EQ(X509_verify((*leaf)->leaf.get(), X509_get0_pubkey(ca.get())), 1);
  }
  expectKeySigns(**store, ca.get());
  EXPECT_EQ(items(), 2) << "opening stores nothing";

  EXPECT_TRUE(created->authority->Install());
  EXPECT_TRUE(created->authority->Trusted());

  // Both items have to go, the certificate as well as the key. The second call finds nothing and
  // still succeeds, as with the file store.
  EXPECT_TRUE(created->authority->Remove());
  EXPECT_EQ(items(), 0);
  EXPECT_TRUE(created->authority->Remove());
  auto gone = Open(created->certPEM, "", config);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(),
            "CA private key not found in the keychain: no key for the certificate in the Secret Service");
}

}  // namespace
