// yaml-cpp reports every failure by throwing; the exceptions are caught
// here and turned into errors, so none leaves this file.

#include "app/yaml.h"

#include <yaml-cpp/yaml.h>

#include <boost/json.hpp>

#include <charconv>
#include <cstdint>
#include <string>

namespace tavolin::app {

namespace json = boost::json;

namespace {

// The root sits at depth 0, so a value at depth 64 still passes and one at 65 is refused. This
// bounds the recursion in Converter::value.
constexpr int kMaxDepth = 64;
// Sequences and mappings count as well as scalars, so [1, 2] uses three; mapping keys are not
// counted.
constexpr size_t kMaxValues = 1'000'000;

// False for an empty text, which keeps "-", "0x" and "1e" from passing as numbers once their sign,
// prefix or exponent mark is cut off.
bool allOf(std::string_view s, bool (*ok)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The core schema's float: [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool isCoreFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++intDigits;
  size_t fracDigits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++fracDigits;
  }
  // Digits on one side of the point are enough: "1." and ".5" pass, "." and "+" do not.
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!allOf(s.substr(i), isDigit)) return false;
    return true;
  }
  return i == s.size();
}

// Expects `digits` without sign or prefix, already checked against `base`. Picks the narrowest
// exact kind: 9223372036854775807 is an int64, 9223372036854775808 a uint64.
json::value integerValue(std::string_view digits, int base, bool negative) {
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u, base);
  if (ec == std::errc() && end == digits.data() + digits.size()) {
    if (!negative) {
      if (u <= static_cast<uint64_t>(INT64_MAX)) return json::value(static_cast<int64_t>(u));
      return json::value(u);
    }
    // The magnitude may be one above INT64_MAX, since -9223372036854775808 fits. Subtracting from
    // 0 in unsigned arithmetic wraps to the right bits without overflowing a signed type.
    if (u <= static_cast<uint64_t>(INT64_MAX) + 1) return json::value(static_cast<int64_t>(0 - u));
  }
  // Too large for 64 bits: read as a double, as JSON parsers do.
  double d = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), d);
  return json::value(negative ? -d : d);
}

// A plain scalar by the YAML 1.2 core schema.
json::value plainScalar(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  std::string_view v = s;
  bool negative = false;
  std::string_view unsigned_ = v;
  if (!v.empty() && (v[0] == '-' || v[0] == '+')) {
    negative = v[0] == '-';
    unsigned_ = v.substr(1);
  }
  // Integers go before floats because isCoreFloat accepts bare digits too, and "42" would turn
  // into a double. A leading zero does not mean octal: "010" is 10. The prefixed forms below take
  // no sign, so "-0x10" stays text.
  if (allOf(unsigned_, isDigit)) return integerValue(unsigned_, 10, negative);
  if (v.starts_with("0o") && allOf(v.substr(2), isOctal)) return integerValue(v.substr(2), 8, false);
  if (v.starts_with("0x") && allOf(v.substr(2), isHex)) return integerValue(v.substr(2), 16, false);
  if (isCoreFloat(v)) {
    double d = 0;
    // from_chars takes no leading '+'.
    std::string_view f = v.starts_with('+') ? v.substr(1) : v;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), d);
    // A float out of double's range, such as "1e999", fails here and is kept as text.
    if (ec == std::errc() && end == f.data() + f.size()) return d;
  }
  return json::string(s);
}

// Turns a YAML tree into JSON depth first; the first error ends the whole conversion. Use one
// instance per document, as the count runs on across calls.
class Converter {
 public:
  Result<json::value> value(const YAML::Node& n, int depth) {
    if (depth > kMaxDepth) return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
    // Counted at each visit, so an anchored node is charged again for every alias to it. A short
    // text whose aliases multiply therefore stops here instead of filling memory.
    if (++count_ > kMaxValues) return fail("more than " + std::to_string(kMaxValues) + " values after expanding aliases");
    switch (n.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return nullptr;
      case YAML::NodeType::Scalar:
        return scalar(n);
      case YAML::NodeType::Sequence: {
        json::array a;
        for (const YAML::Node& e : n) {
          TAVOLIN_ASSIGN_OR_RETURN(json::value v, value(e, depth + 1));
          a.push_back(std::move(v));
        }
        return a;
      }
      case YAML::NodeType::Map: {
        json::object o;
        for (const auto& kv : n) {
          if (!kv.first.IsScalar() && !kv.first.IsNull()) {
            return fail("line " + std::to_string(kv.first.Mark().line + 1) + ": a mapping key that is not a scalar");
          }
          TAVOLIN_ASSIGN_OR_RETURN(json::value v, value(kv.second, depth + 1));
          // Keys keep their text unresolved: 1 becomes "1", and a null key becomes "". A repeated
          // key overwrites the earlier value.
          o[kv.first.IsNull() ? std::string() : kv.first.Scalar()] = std::move(v);
        }
        return o;
      }
    }
    return nullptr;
  }

 private:
  static json::value scalar(const YAML::Node& n) {
    const std::string& tag = n.Tag();
    const std::string& s = n.Scalar();
    if (tag == "?") return plainScalar(s);
    // "!" is a quoted scalar; an explicit tag other than the core ones
    // keeps the text.
    static constexpr std::string_view kCore = "tag:yaml.org,2002:";
    if (tag.starts_with(kCore)) {
      std::string_view t = std::string_view(tag).substr(kCore.size());
      if (t == "int" || t == "float" || t == "bool" || t == "null") {
        // The tag only lets the text resolve as if plain, even when quoted: !!int "5" gives 5. Its
        // kind is not enforced, so !!float 3 gives the integer 3, and !!int abc falls through to
        // the string "abc".
        json::value v = plainScalar(s);
        if (!v.is_string()) return v;
      }
    }
    return json::string(s);
  }

  size_t count_ = 0;
};

}  // namespace

// Empty text gives JSON null.
Result<json::value> parseYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return Converter().value(root, 0);
  } catch (const YAML::Exception& e) {
    // Marks count from 0, hence the + 1 below; an exception without a position gives its message
    // alone.
    if (e.mark.is_null()) return fail(e.msg);
    return fail("line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": " +
                e.msg);
  } catch (const std::exception& e) {
    // Allocation failures and the like: reported as an error of this read.
    return fail(std::string("reading YAML: ") + e.what());
  }
}

}  // namespace tavolin::app
