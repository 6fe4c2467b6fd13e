// The export document reader: whatever it accepts is written again, as
// valid UTF-8, and read back to the same routes, and the written form is
// the same every time.

#include <string>
#include <string_view>
#include <vector>

#include "app/export.h"
#include "common/text.h"
#include "fuzz_main.h"

void fuzzOne(std::string_view data) {
  auto routes = tavolin::app::decodeExport(data);
  if (!routes) {
    FUZZ_CHECK(!routes.error().message().empty());
    return;
  }
  std::string written = tavolin::app::encodeExport(*routes);
  // HTML-safe: the characters a page could take for markup, and the two
  // line separators of JavaScript, never appear raw.
  FUZZ_CHECK(written.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos);
  FUZZ_CHECK(written.starts_with("{\n  \"tavolin\": 1,") && written.back() == '}');
  // Bytes that are not UTF-8 are escaped, and come back as they were.
  FUZZ_CHECK(tavolin::isValidUTF8(written));

  auto again = tavolin::app::decodeExport(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *routes);
  FUZZ_CHECK(tavolin::app::encodeExport(*again) == written);
}
