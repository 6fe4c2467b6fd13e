/*
 * Stateless text helpers: UTF-8 checking, quoting, ASCII case changes, header names, percent and
 * base64 coding, and durations as text. The quoting and the UTF-8 check both step through their
 * input by the sequence lengths that utf8SeqAt returns. The two header-name builders test names
 * against one compile-time table and then share one in-place case pass. Data shared between calls
 * is constant, so no order of calls matters. The functions that return a view point into the
 * caller's bytes, which must outlive the result.
 */
#include "common/text.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavolin {

// The lead byte fixes the length and narrows the range of the second byte; later bytes need only
// be 0x80 to 0xBF. The caller must pass i < s.size(), since s[i] is read unchecked.
size_t utf8SeqAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return uint8_t(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    // After E0 a second byte below A0 would be an overlong form; F0 with a second byte below 90 is
    // the same case for four bytes.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 8F BF BF is U+10FFFF, so a higher second byte would pass the end of Unicode.
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads below, which would otherwise run past the end of a sequence cut
  // short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return n;
}

std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  auto hex = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = uint8_t(text[i]);
    if (c >= 0x80) {
      size_t n = utf8SeqAt(text, i);
      if (n == 0) {
        // Only the one bad byte is escaped, so a valid sequence right after it is still found and
        // kept.
        hex(c);
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    // Every case below consumes exactly one byte, already held in c.
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) hex(c);
        else out += char(c);
    }
  }
  out += '"';
  return out;
}

// Plain range tests keep the result independent of the locale and leave bytes of multi-byte UTF-8
// sequences alone.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

std::string asciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

namespace {

// One entry for each byte value, so an unsigned char index is always in range.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  // The cast keeps the index non-negative where char is signed.
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

// The flag starts true and is set again after each '-': in "x-tRACE" the x is raised, '-' sets the
// flag, t is raised and RACE is lowered, giving "X-Trace".
void canonicalInPlace(char* p, size_t n) {
  bool upper = true;
  for (size_t i = 0; i < n; ++i) {
    char& c = p[i];
    if (upper && c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    upper = c == '-';
  }
}

// True for an empty name, which is why appendHeaderName tests for that separately.
bool allTokenChars(std::string_view name) {
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

}  // namespace

bool isTokenChar(unsigned char c) { return kTokenChars[c]; }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (allTokenChars(name)) canonicalInPlace(out.data(), out.size());
  return out;
}

bool appendHeaderName(std::string& out, std::string_view name) {
  if (name.empty() || !allTokenChars(name)) return false;
  // Remembers where the name starts, so that text already in the output keeps its case.
  size_t at = out.size();
  out += name;
  canonicalInPlace(out.data() + at, name.size());
  return true;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool asciiEqualFold(std::string_view a, std::string_view b) {
  // Besides being a quick answer, this keeps b[i] in range in the loop.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus == PlusSign::kSpace) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // Two digits must follow the '%'. The subtraction cannot wrap because i < text.size().
    if (text.size() - i < 3) return std::nullopt;
    int hi = hexValue(text[i + 1]);
    int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "%2f", hi is 2 and lo is 15, giving 47, the '/'. Decoded bytes are not scanned again, so
    // "%2520" becomes "%20".
    out += char(hi << 4 | lo);
    // The loop's own increment passes the third character of the escape.
    i += 2;
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every difference is folded into one byte with no branch on the data,
  // and the result is looked at once, after the last byte.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string_view trimSpace(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view withoutBOM(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

namespace {
constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  size_t rest = bytes.size() - i;
  // One or two bytes remain, padded with zero bits. "M" (77) gives 77 >> 2 = 19, 'T', then (77 &
  // 3) << 4 = 16, 'Q', hence "TQ==".
  if (rest > 0) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes quanta of four symbols; "=" may only end the last quantum (one or
// two of them), and nothing but CR/LF may follow. Offsets in the error are
// those of the input as given, line breaks included.
Result<std::string> base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  auto bad = [](size_t at) { return fail("illegal base64 data at input byte " + std::to_string(at)); };
  size_t i = 0;
  auto skipBreaks = [&] {
    while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
  };
  while (true) {
    skipBreaks();
    if (i >= text.size()) return out;
    std::array<int, 4> v{};
    size_t got = 0;
    size_t quantumStart = i;
    while (got < 4) {
      // Line breaks may also fall inside a quantum.
      skipBreaks();
      if (i >= text.size()) {
        // A quantum cut short without padding.
        return bad(got == 1 ? quantumStart : text.size());
      }
      char c = text[i];
      if (c == '=') {
        // Padding: allowed at positions 2 and 3 of a quantum.
        if (got < 2) return bad(i);
        size_t padAt = i;
        ++i;
        if (got == 2) {
          skipBreaks();
          // A missing second '=' is reported at the first one when the input ends, else at the
          // character found in its place.
          if (i >= text.size() || text[i] != '=') return bad(i >= text.size() ? padAt : i);
          ++i;
        }
        skipBreaks();
        if (i < text.size()) return bad(i);
        // Two symbols carry one byte, three carry two: "TQ==" has 19 and 16, and 19 << 2 | 16 >> 4
        // is 77, 'M'.
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(got == 3 ? v[2] : 0) << 6;
        out += char(n >> 16);
        if (got == 3) out += char((n >> 8) & 0xff);
        return out;
      }
      int d = b64Value(c);
      if (d < 0) return bad(i);
      v[got++] = d;
      ++i;
    }
    uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
    out += char(n >> 16);
    out += char((n >> 8) & 0xff);
    out += char(n & 0xff);
  }
}


bool isValidUTF8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // ASCII runs eight bytes at a time.
    if (i + 8 <= bytes.size()) {
      uint64_t w;
      // Copying avoids an unaligned read. The mask tests the top bit of each byte, so byte order
      // does not matter.
      std::memcpy(&w, bytes.data() + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = utf8SeqAt(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Hours, minutes and seconds as needed; a fraction of a second with its
// trailing zeros cut; under a second in ms, µs or ns. 90 s -> "1m30s",
// 1.5 s -> "1.5s", 0.5 s -> "500ms", 3600 s -> "1h0m0s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating as unsigned also works for the smallest int64_t, whose positive counterpart does not
  // fit in the signed type.
  uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
  auto fraction = [](uint64_t v, int digits) {
    // v with `digits` decimal digits after the point, trailing zeros cut.
    std::string whole = std::to_string(v);
    // Pads so that at least one digit stays before the point: 500000000 with 9 digits becomes
    // "0500000000", then "0.5".
    if (int(whole.size()) <= digits) whole.insert(0, size_t(digits) + 1 - whole.size(), '0');
    std::string intPart = whole.substr(0, whole.size() - size_t(digits));
    std::string frac = whole.substr(whole.size() - size_t(digits));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return frac.empty() ? intPart : intPart + "." + frac;
  };
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) out = std::to_string(u) + "ns";
    else if (u < 1000000) out = fraction(u, 3) + "\xC2\xB5s";
    else out = fraction(u, 6) + "ms";
  } else {
    // The text is built from the right: 60.5 s leaves 500000000 ns and 1 minute, so "0.5s" becomes
    // "1m0.5s".
    uint64_t secsNs = u % 60000000000ULL;  // seconds part, in ns
    uint64_t mins = u / 60000000000ULL;
    out = fraction(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      out = std::to_string(mins % 60) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace tavolin
