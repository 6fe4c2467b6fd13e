#pragma once

// JSON text in and out (Boost.JSON) by the program's rule for bytes that
// are not UTF-8, and reading fields out of JSON documents: member lookup,
// the integer rule, and typed readers whose errors name the field. Pure
// functions; any thread.

#include <boost/json/fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin {

/// The one rule for bytes that are not UTF-8 (a recorded "/caf%E9", a
/// Latin-1 document): every JSON text the program writes (the page's
/// answers and events, exports, the database's auth texts) holds each byte
/// 0xXX that is not part of a valid UTF-8 sequence as the escape of the
/// lone surrogate U+DCXX, as Python's "surrogateescape" (PEP 383) does: the
/// bytes /caf<E9> are written "/caf\udce9". Those escapes are ASCII, so the
/// text is valid UTF-8; and since valid UTF-8 holds no surrogate, parseJSON
/// reads each such escape back as its byte and no character is misread:
/// text makes the trip through JSON byte for byte (an export re-imports to
/// the same route, a route the page sends back keeps its path).
void appendByteEscape(std::string& out, unsigned char byte);

/// `v` as compact JSON text (Boost.JSON's form), with the rule above for
/// bytes that are not UTF-8 (Boost.JSON's serializer writes them raw).
std::string serializeJSON(const boost::json::value& v);
std::string serializeJSON(const boost::json::object& o);
std::string serializeJSON(const boost::json::string& s);

/// JSON text as Boost.JSON parses it (nesting up to `maxDepth`, UTF-8
/// required), except that an escape of a lone surrogate U+DC80-U+DCFF,
/// which Boost.JSON refuses, reads as the byte 0x80-0xFF (the rule above):
/// "\"caf\udce9\"" -> the bytes caf<E9>; "\ud83d\udce9" is a pair and
/// stays U+1F4E9. Fails with the parser's message.
Result<boost::json::value> parseJSON(std::string_view text, size_t maxDepth = 32);

/// How findMember matches a member name to `key`.
enum class KeyMatch {
  /// The member named `key`, byte for byte.
  kExact,
  /// The member named `key` if there is one, else the first whose name
  /// equals `key` without regard to ASCII case.
  kFoldPreferExact,
  /// The last member whose name equals `key` without regard to ASCII case,
  /// exact or not.
  kFoldLast,
};

/// The value of the member `key` of `o`, nullptr when none matches. In
/// {"Routes": 1, "routes": 2, "ROUTES": 3} the key "routes" finds 2 with
/// kExact and kFoldPreferExact and 3 with kFoldLast; "rOUTES" finds
/// nothing with kExact, 1 with kFoldPreferExact, 3 with kFoldLast.
const boost::json::value* findMember(const boost::json::object& o, std::string_view key, KeyMatch match);

/// The member `key` of `v` (exact name) when v is an object that has it;
/// null otherwise, `v` of any kind.
const boost::json::value* memberOf(const boost::json::value& v, std::string_view key);
/// The text of a string value; empty for null and for any other kind.
std::string_view stringOf(const boost::json::value* v);

/// The one rule for reading a JSON number as an integer. An integer is
///   - an int64 value;
///   - a uint64 value up to 2^63-1;
///   - a double with no fractional part in [-2^63, 2^63): Boost.JSON reads
///     3.0, 1e3 and -0.0 as doubles, and a page's numbers are doubles.
/// 42 -> 42, 3.0 -> 3, 1e3 -> 1000, -7 -> -7, -0.0 -> 0, 2^63-1 as an
/// integer literal -> itself; 9223372036854775808 (a uint64), 3.5, 1e19,
/// 1e300, "3", true and null -> std::nullopt.
std::optional<int64_t> jsonInteger(const boost::json::value& v);

/// How readInteger words its error.
enum class IntegerText {
  kInteger,  // "expected an integer"
  kNumber,   // "expected a number"
};

/// `v` as a string, an integer (by jsonInteger) or a boolean. Any other
/// value, null included, fails with "<name>: expected a string",
/// "<name>: expected an integer" (or "a number") or "<name>: expected a
/// boolean".
Result<std::string> readString(const boost::json::value& v, std::string_view name);
Result<int64_t> readInteger(const boost::json::value& v, std::string_view name,
                            IntegerText text = IntegerText::kInteger);
Result<bool> readBool(const boost::json::value& v, std::string_view name);

/// Reads the members of one object into fields. A member that is missing
/// or null leaves its field as it was; one of another type fails, naming
/// it "<where>.<key>": "route.status: expected an integer". Holds a
/// reference to the object, which must outlive it.
class JSONFields {
 public:
  JSONFields(const boost::json::object& o, std::string_view where, KeyMatch match,
             IntegerText integers = IntegerText::kInteger)
      : o_(o), where_(where), match_(match), integers_(integers) {}

  /// The member's value as it stands (null included), nullptr when missing.
  const boost::json::value* find(std::string_view key) const { return findMember(o_, key, match_); }

  Result<void> read(std::string_view key, std::string& out) const;
  Result<void> read(std::string_view key, int64_t& out) const;
  Result<void> read(std::string_view key, bool& out) const;

 private:
  std::string name(std::string_view key) const;

  const boost::json::object& o_;
  std::string where_;
  KeyMatch match_;
  IntegerText integers_;
};

}  // namespace tavolin
