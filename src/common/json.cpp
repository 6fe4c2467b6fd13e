#include "common/json.h"

#include <boost/json.hpp>

#include <cmath>

#include "common/text.h"

namespace tavolin {

namespace json = boost::json;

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
