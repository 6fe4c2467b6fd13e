// tavolin ca: the local CA's certificate for clients, and trusting it.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/ca_files.h"
#include "app/cli_support.h"
#include "app/startup.h"
#include "certs/certs.h"
#include "certs/trust.h"
#include "common/file.h"
#include "common/handle.h"

namespace tavolin::app {

namespace {

constexpr std::string_view kUsage =
    "usage: tavolin ca path | export [FILE] | trust [--nss] [--java KEYSTORE] | env";

constexpr auto kToolTimeout = std::chrono::seconds(120);

using BioPtr = UniqueHandle<BIO, BIO_free>;

// The first 16 hex digits of the certificate's SHA-256, which name it in
// the stores it is added to, so that a new CA does not meet the old one's
// name.
Result<std::string> shortFingerprint(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  certs::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!cert || X509_digest(cert.get(), EVP_sha256(), md, &n) != 1) return fail("invalid CA certificate PEM");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < 8 && i < n; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// Single quotes for a POSIX shell: 'it'\''s'.
std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The user's NSS database (Firefox profiles aside, what Chromium and
// other NSS programs read), made when it is missing.
Result<void> trustNSS(const std::string& caFile, const std::string& fp) {
  if (certs::findInPath("certutil").empty()) return fail("certutil not found (Debian: libnss3-tools)");
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("HOME is not set");
  std::string dir = std::string(home) + "/.pki/nssdb";
  std::error_code ec;
  if (!std::filesystem::exists(dir + "/cert9.db", ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("mkdir " + dir + ": " + ec.message());
    TAVOLIN_TRY_WRAP(certs::runCommand({"certutil", "-N", "-d", "sql:" + dir, "--empty-password"}, kToolTimeout),
                     "create the NSS database");
  }
  TAVOLIN_TRY_WRAP(certs::runCommand({"certutil", "-A", "-n", "Tavolin Local CA " + fp, "-t", "C,,", "-d",
                                      "sql:" + dir, "-i", caFile},
                                     kToolTimeout),
                   "add the CA to " + dir);
  std::printf("added to the NSS database %s\n", dir.c_str());
  return {};
}

// A Java key store, through keytool. Its password comes from the
// environment variable TAVOLIN_STOREPASS, which keytool reads there itself
// so that it is on no command line; without it, "changeit", the JDK's own
// default for its cacerts (no secret).
Result<void> trustJava(const std::string& caFile, const std::string& fp, const std::string& keystore) {
  if (certs::findInPath("keytool").empty()) {
    return fail("keytool not found: install a Java runtime, or import " + caFile + " with your JDK's keytool");
  }
  const char* pass = std::getenv("TAVOLIN_STOREPASS");
  std::vector<std::string> storepass = pass != nullptr && *pass != '\0'
                                           ? std::vector<std::string>{"-storepass:env", "TAVOLIN_STOREPASS"}
                                           : std::vector<std::string>{"-storepass", "changeit"};
  std::string alias = "tavolin-ca-" + fp;
  auto keytool = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), "keytool");
    argv.insert(argv.end(), {"-keystore", keystore});
    argv.insert(argv.end(), storepass.begin(), storepass.end());
    return certs::runCommand(argv, kToolTimeout);
  };
  // The same certificate again replaces itself: a store that does not hold
  // it yet refuses the delete, which is fine.
  (void)keytool({"-delete", "-noprompt", "-alias", alias});
  TAVOLIN_TRY_WRAP(keytool({"-importcert", "-noprompt", "-trustcacerts", "-alias", alias, "-file", caFile}),
                   "import the CA into " + keystore);
  std::printf("imported into %s as %s\n", keystore.c_str(), alias.c_str());
  return {};
}

int trust(Core& core, std::span<const char* const> opts) {
  bool nss = false;
  std::string keystore;
  for (size_t i = 0; i < opts.size(); ++i) {
    std::string_view o = opts[i];
    if (o == "--nss") {
      nss = true;
    } else if (o == "--java" && i + 1 < opts.size()) {
      keystore = opts[++i];
    } else if (o.starts_with("--java=") && o.size() > 7) {
      keystore = std::string(o.substr(7));
    } else if (o == "--java" || o == "--java=") {
      return usageError("ca", "--java needs a key store", kUsage);
    } else {
      return usageError("ca", "unknown option " + std::string(o), kUsage);
    }
  }
  auto ca = core.srv->CA();
  if (!ca) return commandError("ca", ca.error());
  if (!nss && keystore.empty()) {
    // The settings dialog's "Trust CA certificate".
    if (auto done = (*ca)->Install(); !done) return commandError("ca", done.error());
    std::printf("%s\n", (*ca)->Trusted() ? "CA certificate trusted" : "CA added, but the system does not trust it yet");
    return 0;
  }
  auto file = WriteCAFile(core);
  if (!file) return commandError("ca", file.error());
  auto fp = shortFingerprint((*ca)->CertPEM());
  if (!fp) return commandError("ca", fp.error());
  if (nss) {
    if (auto done = trustNSS(*file, *fp); !done) return commandError("ca", done.error());
  }
  if (!keystore.empty()) {
    if (auto done = trustJava(*file, *fp, keystore); !done) return commandError("ca", done.error());
  }
  return 0;
}

}  // namespace

int runCA(std::span<const char* const> args) {
  std::string_view verb = args.empty() ? "" : args[0];
  bool known = verb == "path" || verb == "export" || verb == "trust" || verb == "env";
  if (!known) return usageError("ca", verb.empty() ? "what to do?" : "unknown command " + std::string(verb), kUsage);
  if ((verb == "path" || verb == "env") && args.size() != 1) return usageError("ca", "too many arguments", kUsage);
  if (verb == "export" && args.size() > 2) return usageError("ca", "too many arguments", kUsage);
  auto core = openCore(false);
  if (!core) return commandError("ca", core.error());
  Core& c = **core;
  if (verb == "path") {
    auto path = WriteCAFile(c);
    if (!path) return commandError("ca", path.error());
    std::printf("%s\n", path->c_str());
    return 0;
  }
  if (verb == "export") {
    auto ca = c.srv->CA();
    if (!ca) return commandError("ca", ca.error());
    const std::string& pem = (*ca)->CertPEM();
    if (args.size() == 2) {
      if (auto written = writeFile(args[1], pem, 0644); !written) return commandError("ca", written.error());
    } else {
      std::fwrite(pem.data(), 1, pem.size(), stdout);
    }
    return 0;
  }
  if (verb == "trust") return trust(c, args.subspan(1));
  // env: the certificate for clients that add to their own roots (Node),
  // the bundle for those that read one file in place of them.
  auto file = WriteCAFile(c);
  if (!file) return commandError("ca", file.error());
  auto bundle = WriteCABundle(c);
  if (!bundle) return commandError("ca", bundle.error());
  for (const char* name : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    std::printf("export %s=%s\n", name, shellQuote(*bundle).c_str());
  }
  std::printf("export NODE_EXTRA_CA_CERTS=%s\n", shellQuote(*file).c_str());
  return 0;
}

}  // namespace tavolin::app
