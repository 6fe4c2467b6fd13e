#pragma once

// The page, bundled at build time and packed into the binary; both
// transports serve it from here.

#include <string_view>

namespace tavolin::app {

struct PageFile {
  std::string_view Path;  // "index.html", "assets/app.js"
  std::string_view ContentType;
  std::string_view Data;
};
/// The file at `path` ("" and "/" give index.html), or null.
const PageFile* FindPageFile(std::string_view path);

}  // namespace tavolin::app
