#include "common/json.h"

#include <boost/json.hpp>

#include <cmath>
#include <vector>

#include "common/text.h"

namespace tavolin {

namespace json = boost::json;

void appendByteEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\udc";
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

namespace {

// Serializer output with its stray bytes escaped. Outside strings the
// serializer writes ASCII only, and the bytes it adds around and inside
// strings (quotes, escapes) are ASCII too, so a byte that is not part of a
// valid sequence here is one of a string's own.
std::string escapeStrayBytes(std::string text) {
  if (isValidUTF8(text)) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    size_t n = utf8SeqAt(text, i);
    if (n == 0) {
      appendByteEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
  return out;
}

int hex4(std::string_view s) {
  int v = 0;
  for (char c : s) {
    int d = hexValue(c);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Where `text` holds escapes of lone surrogates U+DC80-U+DCFF: the offsets
// of their backslashes. Backslashes stand only inside strings (elsewhere
// the parser refuses the text anyway), and each starts an escape.
std::vector<size_t> byteEscapes(std::string_view text) {
  std::vector<size_t> at;
  int prev = -1;  // the code unit of the \u escape that ended at prevEnd
  size_t prevEnd = std::string_view::npos;
  for (size_t i = text.find('\\'); i != std::string_view::npos && i + 1 < text.size(); i = text.find('\\', i)) {
    int unit = text[i + 1] == 'u' && i + 6 <= text.size() ? hex4(text.substr(i + 2, 4)) : -1;
    if (unit < 0) {
      i += 2;
      continue;
    }
    const bool pairsWithHigh = prevEnd == i && prev >= 0xD800 && prev <= 0xDBFF;
    if (unit >= 0xDC80 && unit <= 0xDCFF && !pairsWithHigh) at.push_back(i);
    prev = unit;
    prevEnd = i + 6;
    i += 6;
  }
  return at;
}

}  // namespace

std::string serializeJSON(const json::value& v) { return escapeStrayBytes(json::serialize(v)); }
std::string serializeJSON(const json::object& o) { return escapeStrayBytes(json::serialize(o)); }
std::string serializeJSON(const json::string& s) { return escapeStrayBytes(json::serialize(s)); }

Result<json::value> parseJSON(std::string_view text, size_t maxDepth) {
  json::parse_options opts;
  opts.max_depth = maxDepth;
  std::vector<size_t> escapes = byteEscapes(text);
  std::string bytes;
  // The escapes become their bytes before parsing, with the parser's UTF-8
  // check off; so the text as given must be valid UTF-8 itself.
  if (!escapes.empty() && isValidUTF8(text)) {
    bytes.reserve(text.size());
    size_t from = 0;
    for (size_t at : escapes) {
      bytes.append(text.substr(from, at - from));
      bytes += static_cast<char>(hex4(text.substr(at + 2, 4)) & 0xFF);
      from = at + 6;
    }
    bytes.append(text.substr(from));
    text = bytes;
    opts.allow_invalid_utf8 = true;
  }
  json::error_code ec;
  json::value v = json::parse(json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return fail(ec.message());
  return v;
}

const json::value* findMember(const json::object& o, std::string_view key, KeyMatch match) {
  if (match != KeyMatch::kFoldLast) {
    if (auto it = o.find(key); it != o.end()) return &it->value();
    if (match == KeyMatch::kExact) return nullptr;
  }
  const json::value* found = nullptr;
  for (const auto& kv : o) {
    if (!asciiEqualFold(kv.key(), key)) continue;
    found = &kv.value();
    if (match == KeyMatch::kFoldPreferExact) break;
  }
  return found;
}

std::optional<int64_t> jsonInteger(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    uint64_t u = v.get_uint64();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_double()) {
    // 2^63 is exact as a double; INT64_MAX is not (it rounds up to 2^63),
    // so the upper bound is exclusive. NaN fails every comparison.
    constexpr double kTwo63 = 9223372036854775808.0;
    double d = v.get_double();
    if (!(d >= -kTwo63 && d < kTwo63) || std::trunc(d) != d) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

Result<std::string> readString(const json::value& v, std::string_view name) {
  if (!v.is_string()) return fail(std::string(name) + ": expected a string");
  return std::string(v.get_string());
}

Result<int64_t> readInteger(const json::value& v, std::string_view name, IntegerText text) {
  if (auto n = jsonInteger(v)) return *n;
  return fail(std::string(name) + (text == IntegerText::kNumber ? ": expected a number" : ": expected an integer"));
}

Result<bool> readBool(const json::value& v, std::string_view name) {
  if (!v.is_bool()) return fail(std::string(name) + ": expected a boolean");
  return v.get_bool();
}

namespace {

// A missing or null member leaves `out` alone.
template <class T, class Read>
Result<void> readInto(const json::value* v, T& out, Read read) {
  if (v == nullptr || v->is_null()) return {};
  TAVOLIN_ASSIGN_OR_RETURN(out, read(*v));
  return {};
}

}  // namespace

std::string JSONFields::name(std::string_view key) const { return where_ + "." + std::string(key); }

Result<void> JSONFields::read(std::string_view key, std::string& out) const {
  return readInto(find(key), out, [&](const json::value& v) { return readString(v, name(key)); });
}

Result<void> JSONFields::read(std::string_view key, int64_t& out) const {
  return readInto(find(key), out, [&](const json::value& v) { return readInteger(v, name(key), integers_); });
}

Result<void> JSONFields::read(std::string_view key, bool& out) const {
  return readInto(find(key), out, [&](const json::value& v) { return readBool(v, name(key)); });
}

const json::value* memberOf(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(json::string_view(key.data(), key.size()));
}

std::string_view stringOf(const json::value* v) {
  if (v == nullptr || !v->is_string()) return {};
  const json::string& s = v->get_string();
  return std::string_view(s.data(), s.size());
}

}  // namespace tavolin
