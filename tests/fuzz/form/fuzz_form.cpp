// Query strings and URL-encoded forms (req.query, req.form) and the
// percent-decoding under them: what is read, written again with every byte
// escaped, reads back the same.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "engine/text.h"
#include "fuzz_main.h"

namespace {

std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

void fuzzOne(std::string_view data) {
  using tavolin::PlusSign;
  auto form = tavolin::engine::parseForm(data);

  size_t pieces = 1, values = 0;
  for (char c : data) pieces += c == '&';
  for (const auto& [key, list] : form) {
    FUZZ_CHECK(!list.empty());
    values += list.size();
  }
  FUZZ_CHECK(values <= pieces);
  if (pieces > 10000) FUZZ_CHECK(form.empty());

  // Without escapes and '+', every key and value is a piece of the text.
  if (data.find_first_of("%+") == std::string_view::npos) {
    for (const auto& [key, list] : form) {
      FUZZ_CHECK(data.find(key) != std::string_view::npos);
      for (const auto& v : list) FUZZ_CHECK(data.find(v) != std::string_view::npos);
    }
  }

  // Written again, every byte escaped (so ';', '&', '=' and '+' survive),
  // the form reads back to the same keys and values in the same order.
  if (pieces <= 10000) {
    std::string again;
    for (const auto& [key, list] : form) {
      for (const auto& v : list) {
        if (!again.empty()) again += '&';
        again += escapeAll(key);
        again += '=';
        again += escapeAll(v);
      }
    }
    FUZZ_CHECK(tavolin::engine::parseForm(again) == form);
  }

  // percentDecode: never longer than its input; '+' is the one difference
  // between its two modes; what it decodes, escaped again, decodes alike.
  auto kept = tavolin::percentDecode(data, PlusSign::kKept);
  auto spaced = tavolin::percentDecode(data, PlusSign::kSpace);
  FUZZ_CHECK(kept.has_value() == spaced.has_value());
  if (kept) {
    FUZZ_CHECK(kept->size() <= data.size() && kept->size() == spaced->size());
    for (size_t i = 0; i < kept->size(); ++i) {
      char k = (*kept)[i], s = (*spaced)[i];
      FUZZ_CHECK(k == s || (k == '+' && s == ' '));
    }
    FUZZ_CHECK(tavolin::percentDecode(escapeAll(*kept)) == *kept);
    if (data.find('%') == std::string_view::npos) FUZZ_CHECK(*kept == data);
  }
}
