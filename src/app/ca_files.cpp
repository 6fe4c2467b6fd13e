#include "app/ca_files.h"

#include <openssl/x509.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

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

// "tavolin-<pid>-": an ephemeral run's folder names the process that made
// it, so that a later run can tell the folder of one that was killed.
constexpr std::string_view kScratchPrefix = "tavolin-";

// The folders of ephemeral runs that ended without removing theirs
// (SIGKILL): they hold only a certificate, but nothing is left for long.
void removeStaleScratchDirs() {
  const char* tmp = std::getenv("TMPDIR");
  std::error_code ec;
  std::filesystem::directory_iterator it(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(kScratchPrefix)) continue;
    std::string_view rest = std::string_view(name).substr(kScratchPrefix.size());
    pid_t pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The rest is "-" and mkdtemp's six characters.
    if (err != std::errc() || pid <= 0 || std::string_view(end, rest.data() + rest.size()).size() != 7 || *end != '-') {
      continue;
    }
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code gone;
    std::filesystem::remove_all(it->path(), gone);
  }
}

// An ephemeral run has no data directory: its files go to a folder of its
// own, made on first use and removed when the run ends.
Result<void> makeScratchDir(Core& core) {
  if (core.dbPath != ":memory:" || !core.scratchDir.empty()) return {};
  removeStaleScratchDirs();
  TAVOLIN_ASSIGN_OR_RETURN(core.scratchDir,
                           makeTempDir(std::string(kScratchPrefix) + std::to_string(::getpid()) + "-"));
  return {};
}

Result<std::string> caPEM(Core& core) {
  TAVOLIN_TRY(makeScratchDir(core));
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
