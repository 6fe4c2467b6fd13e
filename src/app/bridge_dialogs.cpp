// File dialogs in a browser: downloads for saving, the page's file picker
// for opening, and the temporary files in between.

#include "app/bridge_impl.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavolin::app::bridge {

namespace {

constexpr size_t kMaxDownload = 64 * 1024 * 1024;

}  // namespace

BrowserDialogs::~BrowserDialogs() {
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> BrowserDialogs::SaveFile(const SaveDialog& d) {
  TAVOLIN_ASSIGN_OR_RETURN(std::string dir, tempDir());
  savedName = d.ProposedName;
  savedPath = dir + "/" + d.ProposedName;
  return savedPath;
}

Result<std::string> BrowserDialogs::OpenFile(const OpenDialog&) {
  if (!upload) return std::string();
  TAVOLIN_ASSIGN_OR_RETURN(std::string dir, tempDir());
  std::string path = dir + "/upload";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("upload: cannot write a temporary file");
  size_t done = 0;
  while (done < upload->size()) {
    ssize_t n = ::write(fd, upload->data() + done, upload->size() - done);
    if (n <= 0) {
      ::close(fd);
      return fail("upload: cannot write a temporary file");
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

Result<std::string> BrowserDialogs::tempDir() {
  if (!dir_.empty()) return dir_;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tavolin-bridge-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail("cannot make a temporary directory");
  dir_ = pattern;
  return dir_;
}

Result<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("read " + path + ": " + ec.message());
  if (size > kMaxDownload) return fail("the file is too large to download");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace tavolin::app::bridge
