// The control token: from a file or the environment, never from the
// command line (where every user of the machine could read it).

#include <cstdlib>

#include "common/file.h"
#include "common/text.h"
#include "control/control.h"

namespace tavolin::control {

Result<std::string> LoadToken(const std::string& file) {
  std::string token;
  if (!file.empty()) {
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(std::string text, readFile(file), "control token");
    token = std::string(trimSpace(std::string_view(text).substr(0, text.find('\n'))));
    if (token.empty()) return fail("control token: " + file + " is empty");
  } else if (const char* env = std::getenv("TAVOLIN_CONTROL_TOKEN"); env != nullptr) {
    token = std::string(trimSpace(env));
  }
  // Sent as a header value: visible ASCII, and no space inside it that the
  // Bearer scheme would split.
  for (char ch : token) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f) return fail("control token: want visible ASCII characters without spaces");
  }
  return token;
}

}  // namespace tavolin::control
