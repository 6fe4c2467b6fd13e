// The import reader over any text: a Tavolin export, OpenAPI in JSON or
// YAML, HAR. Whatever it reads gives routes that the route record accepts
// as they are, and every skip says what and why.

#include <string_view>

#include "app/import.h"
#include "fuzz_main.h"

void fuzzOne(std::string_view data) {
  auto doc = tavolin::app::readImport(data);
  if (!doc) {
    FUZZ_CHECK(!doc.error().message().empty());
    return;
  }
  FUZZ_CHECK(doc->Format == tavolin::app::kFormatTavolin || doc->Format == tavolin::app::kFormatOpenAPI ||
             doc->Format == tavolin::app::kFormatHAR);
  if (doc->Format == tavolin::app::kFormatTavolin) FUZZ_CHECK(doc->Skipped.empty());
  for (const auto& r : doc->Routes) FUZZ_CHECK(r.ID == 0);
  for (const auto& s : doc->Skipped) FUZZ_CHECK(!s.Item.empty() && !s.Reason.empty());
}
