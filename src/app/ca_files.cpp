#include "app/ca_files.h"

#include <openssl/x509.h>

#include <filesystem>

#include "app/datadir.h"
#include "certs/certs.h"
#include "common/file.h"

namespace tavolin::app {

namespace {

// "<dir of the database>/<its name without the extension><suffix>".
std::string besideDatabase(const Core& core, std::string_view suffix) {
  if (!core.scratchDir.empty()) return joinPath(core.scratchDir, "tavolin" + std::string(suffix));
  std::filesystem::path db(core.dbPath);
  std::string dir = db.parent_path().string();
  if (dir.empty()) dir = ".";
  return joinPath(dir, db.stem().string() + std::string(suffix));
}

Result<std::string> caPEM(Core& core) {
  TAVOLIN_ASSIGN_OR_RETURN(std::shared_ptr<certs::Authority> ca, core.srv->CA());
  return ca->CertPEM();
}

std::string withFinalNewline(std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

}  // namespace

std::string CAFilePath(const Core& core) { return besideDatabase(core, "-ca.pem"); }

std::string CABundlePath(const Core& core) { return besideDatabase(core, "-ca-bundle.pem"); }

Result<std::string> WriteCAFile(Core& core) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string pem, caPEM(core));
  std::string path = CAFilePath(core);
  TAVOLIN_TRY(writeFile(path, withFinalNewline(std::move(pem)), 0644));
  return path;
}

Result<std::string> WriteCABundle(Core& core) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string pem, caPEM(core));
  // The roots OpenSSL itself was built to read, not $SSL_CERT_FILE, which
  // may be this very bundle.
  std::string bundle;
  if (auto roots = readFile(X509_get_default_cert_file()); roots) bundle = withFinalNewline(std::move(*roots));
  bundle += withFinalNewline(std::move(pem));
  std::string path = CABundlePath(core);
  TAVOLIN_TRY(writeFile(path, bundle, 0644));
  return path;
}

}  // namespace tavolin::app
