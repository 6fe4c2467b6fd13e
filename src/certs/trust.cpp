/*
 * Checks whether a certificate chains to the system's trust store, and makes it trusted by driving
 * external tools. installTrust first writes the PEM file into the anchors directory, then runs the
 * refresh command and certutil, which may both read that file, so the copy has to come first. The
 * first failure ends the sequence and leaves the earlier steps in place. Commands go through
 * runCommand, which finds the program with findInPath, forks and turns the exit status into a
 * Result. isTrusted loads a new store on each call, so it sees what a refresh has changed.
 */
#include "certs/trust.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "certs/x509_util.h"
#include "common/file.h"
#include "common/handle.h"
#include "common/text.h"

namespace tavolin::certs {

namespace {

using StorePtr = UniqueHandle<X509_STORE, X509_STORE_free>;
using StoreCtxPtr = UniqueHandle<X509_STORE_CTX, X509_STORE_CTX_free>;

// Bounds the memory a talkative command can cost; the tail is enough, as lastLine looks only at
// the end.
constexpr size_t kOutputKept = 4096;

// The last non-empty line of a command's output, which is where tools put
// their reason.
std::string lastLine(std::string_view out) {
  // Trailing line ends go first, or the search below would find the final one and return nothing:
  // "a\nfailed\n" is cut to "a\nfailed", and the result is "failed".
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.remove_suffix(1);
  }
  size_t nl = out.find_last_of('\n');
  return std::string(nl == std::string_view::npos ? out : out.substr(nl + 1));
}

// Also false for a directory that does not exist, so installTrust takes the elevated path for that
// too.
bool writableDir(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0; }

}  // namespace

std::string findInPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    return ::access(std::string(name).c_str(), X_OK) == 0 ? std::string(name) : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    // Without a colon, substr takes all that is left: "/usr/bin:/bin" yields "/usr/bin", then
    // "/bin". Empty entries are skipped, not read as the current directory.
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      struct stat st {};
      // A directory can pass the X_OK test as well, hence the check for a regular file.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    if (colon == std::string_view::npos) return {};
    dirs.remove_prefix(colon + 1);
  }
}

Result<void> runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  if (argv.empty()) return fail("no command");
  const std::string& name = argv[0];
  std::string exe = findInPath(name);
  if (exe.empty()) return fail(name + ": command not found");

  // Everything the child touches is made before fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> args;
  // These pointers borrow from argv, which must stay unchanged until the exec; execv needs the
  // closing null.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int ends[2];
  // O_CLOEXEC keeps the original descriptors out of the new program, while the copies dup2 makes
  // at 0, 1 and 2 lack the flag and survive.
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(name + ": " + osErrorText(errno));
  UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devnull) return fail(name + ": " + osErrorText(errno));

  pid_t pid = ::fork();
  if (pid < 0) return fail(name + ": " + osErrorText(errno));
  if (pid == 0) {
    // The child execs or exits at once: its copies of the owners are never
    // destroyed.
    ::dup2(devnull.get(), 0);
    ::dup2(writeEnd.get(), 1);
    ::dup2(writeEnd.get(), 2);
    ::execv(exe.c_str(), args.data());
    // Descriptor 2 is the pipe by now, so the parent reports this text as the reason behind status
    // 127.
    const char* msg = "exec failed\n";
    (void)!::write(2, msg, std::strlen(msg));
    ::_exit(127);
  }
  // The parent must drop its own write end, or the read below would never see the end of the
  // output.
  writeEnd.reset();
  devnull.reset();

  std::string output;
  // One deadline covers the whole output, so a command that keeps writing cannot extend its time.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timedOut = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    struct pollfd pfd {readEnd.get(), POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed: the command is done
    output.append(buf, static_cast<size_t>(n));
    // With 4000 bytes held and 1024 more read, the oldest 928 are dropped.
    if (output.size() > kOutputKept) output.erase(0, output.size() - kOutputKept);
  }
  readEnd.reset();
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested before the signal, as our own SIGKILL would otherwise be reported as "killed by signal
  // 9".
  if (timedOut) return fail(name + ": timed out after " + FormatDuration(timeout));
  if (WIFSIGNALED(status)) return fail(name + ": killed by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) {
    std::string text = name + ": exited with status " + std::to_string(WEXITSTATUS(status));
    std::string reason = lastLine(output);
    if (!reason.empty()) text += ": " + reason;
    return fail(std::move(text));
  }
  return {};
}

bool isTrusted(X509* cert, const TrustConfig& trust) {
  StorePtr store(X509_STORE_new());
  if (!store) return false;
  const char* file = trust.verifyFile.empty() ? nullptr : trust.verifyFile.c_str();
  const char* dir = trust.verifyDir.empty() ? nullptr : trust.verifyDir.c_str();
  // With neither path configured, OpenSSL's defaults apply; one configured path alone replaces
  // them, the other being passed as null.
  int loaded = file != nullptr || dir != nullptr ? X509_STORE_load_locations(store.get(), file, dir)
                                                 : X509_STORE_set_default_paths(store.get());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // No intermediates are passed, so the issuer must come from the store. A failure to load or set
  // up counts as not trusted.
  bool ok = loaded == 1 && ctx && X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) == 1 &&
            X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY) == 1 &&
            X509_verify_cert(ctx.get()) == 1;
  // A failed verification can leave errors queued, which a later opensslError would report as its
  // own.
  ERR_clear_error();
  return ok;
}

Result<void> installTrust(std::string_view der, const TrustConfig& trust) {
  TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
  TAVOLIN_ASSIGN_OR_RETURN(std::string pem, pemOf(cert.get()));
  std::string label = commonName(cert.get());
  // The name depends on the DER alone: installing the same certificate again reuses its file, and
  // another CA gets a different one.
  std::string file = trust.anchorsDir + "/tavolin-" + sha256Hex(der).substr(0, 16) + ".crt";

  // A system directory needs root: then the copy and the refresh go
  // through pkexec, which asks the user.
  bool elevate = trust.usePkexec && ::geteuid() != 0 && !writableDir(trust.anchorsDir);
  // argv is taken by value because the prefix changes it. When elevated, the timeout also covers
  // the time the user takes to answer pkexec.
  auto command = [&](std::vector<std::string> argv) {
    if (elevate) argv.insert(argv.begin(), "pkexec");
    return runCommand(argv, trust.commandTimeout);
  };
  if (elevate) {
    // mkstemp writes the chosen name over the X's, so this must be a writable array.
    char tmp[] = "/tmp/tavolin-ca-XXXXXX";
    // Only the name is wanted: the file is closed at once.
    if (!UniqueFd(::mkstemp(tmp))) return fail("copying the certificate: " + osErrorText(errno));
    auto written = writeFile(tmp, pem, 0644);
    // If the temporary file could not be written, no command runs and that error is the one
    // reported; the unlink happens either way.
    Result<void> copied = written ? command({"install", "-m", "0644", tmp, file}) : written;
    ::unlink(tmp);
    TAVOLIN_TRY_WRAP(copied, "copying the certificate");
  } else {
    TAVOLIN_TRY_WRAP(writeFile(file, pem, 0644), "copying the certificate");
  }

  if (!trust.refreshCommand.empty()) {
    std::vector<std::string> argv = trust.refreshCommand;
    for (std::string& a : argv) {
      // Only an argument that is exactly "%f" is replaced: {"trust", "anchor", "%f"} gets the path
      // as its third element.
      if (a == "%f") a = file;
    }
    TAVOLIN_TRY_WRAP(command(std::move(argv)), "refreshing the trust store");
  }

  // Browsers read the user's NSS database, not the system store.
  std::error_code ec;
  if (!trust.nssDB.empty() && std::filesystem::exists(trust.nssDB + "/cert9.db", ec) &&
      !findInPath("certutil").empty()) {
    // Runs without pkexec even when the copy needed it, since the database is the user's own.
    // "C,," trusts the CA for TLS servers, not for mail or code signing.
    TAVOLIN_TRY_WRAP(runCommand({"certutil", "-A", "-n", label, "-t", "C,,", "-d",
                                 "sql:" + trust.nssDB, "-i", file},
                                trust.commandTimeout),
                     "adding the CA to the NSS database");
  }
  return {};
}

}  // namespace tavolin::certs
