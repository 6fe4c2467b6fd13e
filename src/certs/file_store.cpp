// The file store: where no Secret Service answers, the CA key lives in a
// file beside the database. Each item is one file, named after the SHA-256
// of its public point, that starts with a "Label: <label>" line followed by
// the PEM block:
//   <dir>/3f0a...e1.key   the private key (PKCS#8)
//   <dir>/3f0a...e1.crt   the certificate of that key
// The directory is 0700 and every file 0600, whatever the umask.

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "certs/certs.h"
#include "certs/x509_util.h"
#include "common/file.h"

namespace tavolin::certs {

namespace {

// Keeps CA keys and certificates as labelled files and finds them again without an index. The
// public point decides the file name, so a certificate alone leads FindKey to its key, while
// DeleteLabeled has to read the files and compare their first lines. The store holds no state but
// the directory path, so each call works from what is on disk. CreateKey and AddCert make the
// directory when needed; the other calls expect it to be there or report the failure.
constexpr std::string_view kLabelLine = "Label: ";

// "Label: A\n-----BEGIN..." gives "A"; without a line break the rest of the text is the label, and
// without the prefix the result is empty. The result points into item, which must outlive it.
std::string_view labelOf(std::string_view item) {
  if (!item.starts_with(kLabelLine)) return {};
  item.remove_prefix(kLabelLine.size());
  return item.substr(0, item.find('\n'));
}

class FileStore final : public KeyStore {
 public:
  FileStore(std::string dir, TrustConfig trustConfig) : KeyStore(std::move(trustConfig)), dir_(std::move(dir)) {}

  std::string_view Name() const override { return "file store"; }

  Result<PKeyPtr> CreateKey(std::string_view label) override {
    TAVOLIN_TRY(checkLabel(label));
    TAVOLIN_TRY(makeDir());
    TAVOLIN_ASSIGN_OR_RETURN(PKeyPtr key, newP256Key());
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key.get()));
    Wiped item{std::string(kLabelLine) + std::string(label) + "\n"};
    TAVOLIN_TRY(appendKeyPEM(key.get(), item.text));
    // The key is handed out only once its file is written, so a caller never holds a key that
    // failed to be stored.
    TAVOLIN_TRY(writeFile(path(point, ".key"), item.text, 0600));
    return key;
  }

  Result<void> AddCert(std::string_view der, std::string_view label) override {
    TAVOLIN_TRY(checkLabel(label));
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(X509_get0_pubkey(cert.get())));
    TAVOLIN_ASSIGN_OR_RETURN(std::string pem, pemOf(cert.get()));
    TAVOLIN_TRY(makeDir());
    return writeFile(path(point, ".crt"), std::string(kLabelLine) + std::string(label) + "\n" + pem, 0600);
  }

  Result<PKeyPtr> FindKey(std::string_view der) override {
    TAVOLIN_ASSIGN_OR_RETURN(X509Ptr cert, parseDER(der));
    EVP_PKEY* pub = X509_get0_pubkey(cert.get());
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(pub));
    std::string file = path(point, ".key");
    TAVOLIN_ASSIGN_OR_RETURN(std::string bytes, readFile(file));
    Wiped item{std::move(bytes)};
    // The BIO reads item.text in place without copying, so item must stay alive and unchanged
    // until the key is parsed. The PEM reader skips the label line, as it does any text before the
    // BEGIN line.
    BIOPtr bio(BIO_new_mem_buf(item.text.data(), static_cast<int>(item.text.size())));
    PKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later, unrelated
    // call could take them for its own.
    ERR_clear_error();
    if (!key) return fail(file + ": no private key in the file");
    // The name only says which key should be inside. EVP_PKEY_eq also returns 0 or a negative
    // value for keys that differ or cannot be compared, hence the test against 1.
    if (EVP_PKEY_eq(key.get(), pub) != 1) return fail(file + ": the key does not match the certificate");
    return key;
  }

  Result<void> DeleteKey(EVP_PKEY* key) override {
    TAVOLIN_ASSIGN_OR_RETURN(std::string point, publicPoint(key));
    std::string file = path(point, ".key");
    // A missing file is an error here, unlike in DeleteLabeled. The certificate's file stays.
    if (::unlink(file.c_str()) != 0) return fail("remove " + file + ": " + osErrorText(errno));
    return {};
  }

  Result<void> DeleteLabeled(std::string_view label) override {
    Result<void> first;
    for (std::string_view ext : {".crt", ".key"}) {
      DIR* d = ::opendir(dir_.c_str());
      if (d == nullptr) {
        if (errno == ENOENT) return {};
        return fail("open " + dir_ + ": " + osErrorText(errno));
      }
      // Matches are collected first and unlinked after the scan, as POSIX leaves open what readdir
      // returns for entries removed meanwhile.
      std::vector<std::string> doomed;
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (!name.ends_with(ext)) continue;
        std::string file = dir_ + "/" + std::string(name);
        auto item = readFile(file);
        if (!item) {
          // `first` is true until a failure is recorded, so the earliest error is kept while the
          // scan goes on to the other files.
          if (first) first = fail(std::move(item).error());
          continue;
        }
        Wiped wiped{std::move(*item)};
        if (labelOf(wiped.text) == label) doomed.push_back(std::move(file));
      }
      ::closedir(d);
      for (const std::string& file : doomed) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT && first) {
          first = fail("remove " + file + ": " + osErrorText(errno));
        }
      }
    }
    return first;
  }

 private:
  static Result<void> checkLabel(std::string_view label) {
    // "A\nB" would be read back as "A", and DeleteLabeled would never match the full label.
    if (label.find_first_of("\r\n") != std::string_view::npos) return fail("a label is one line");
    return {};
  }

  std::string path(std::string_view point, std::string_view ext) const {
    return dir_ + "/" + sha256Hex(point) + std::string(ext);
  }

  // mkdir's mode passes through the umask, so the mode is set again; a
  // directory that was there is narrowed to 0700 too.
  Result<void> makeDir() const {
    if (dir_.empty()) return fail("the file store has no directory");
    std::error_code ec;
    std::filesystem::path parent = std::filesystem::path(dir_).parent_path();
    // The error is dropped because mkdir below fails, and reports it, if the parent is still
    // missing.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("create " + dir_ + ": " + osErrorText(errno));
    }
    if (::chmod(dir_.c_str(), 0700) != 0) return fail("chmod " + dir_ + ": " + osErrorText(errno));
    return {};
  }

  const std::string dir_;
};

}  // namespace

// Nothing touches the disk yet; an empty directory setting is reported by the first CreateKey or
// AddCert.
std::unique_ptr<KeyStore> FileKeyStore(const Config& config) {
  return std::make_unique<FileStore>(config.fileStoreDir, config.trust);
}

}  // namespace tavolin::certs
