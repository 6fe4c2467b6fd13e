// File dialogs in a browser: downloads for saving, the page's file picker
// for opening, and the temporary files in between.

#include "app/bridge_impl.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/file.h"
#include "common/text.h"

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
  // The upload is the user's own file: readable by the user alone.
  if (!writeFile(path, *upload, 0600)) return fail("upload: cannot write a temporary file");
  return path;
}

Result<std::string> BrowserDialogs::tempDir() {
  if (!dir_.empty()) return dir_;
  TAVOLIN_ASSIGN_OR_RETURN(dir_, makeTempDir("tavolin-bridge-"));
  return dir_;
}

Result<std::string> readSmallFile(const std::string& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return fail("read " + path + ": " + lowerFirst(ec.message()));
  if (size > kMaxDownload) return fail("the file is too large to download");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace tavolin::app::bridge
