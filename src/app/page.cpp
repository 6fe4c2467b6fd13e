// The page's files, packed into the binary at build time (pack_page.cmake).

#include "app/page.h"

#include <cstddef>
#include <vector>

namespace tavolin::app {

namespace page {
// Looks up the page's packed files by request path; page::Files supplies the raw table, and
// FindPageFile wraps it in views without copying the contents.
struct RawFile {
  const char* path;
  const char* type;
  const char* data;
  size_t size;
};
const RawFile* Files(size_t& count);
}  // namespace page

const PageFile* FindPageFile(std::string_view path) {
  // Built once, on the first call, and not changed afterwards, so returned pointers stay valid.
  static const std::vector<PageFile> files = [] {
    size_t n = 0;
    const page::RawFile* raw = page::Files(n);
    std::vector<PageFile> out;
    for (size_t i = 0; i < n; ++i) out.push_back(PageFile{raw[i].path, raw[i].type, {raw[i].data, raw[i].size}});
    return out;
  }();
  while (path.starts_with('/')) path.remove_prefix(1);
  // "/" has become "" by now, while "//assets/app.js" has become "assets/app.js".
  if (path.empty()) path = "index.html";
  for (const auto& f : files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

}  // namespace tavolin::app
