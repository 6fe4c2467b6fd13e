#include "engine/text.h"

#include <array>
#include <cstdint>

#include "engine/engine.h"

namespace tavolin::engine {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// Length of `word` at `s[i]` followed by a word boundary, or 0.
size_t wordAt(std::string_view s, size_t i, std::string_view word) {
  if (s.substr(i, word.size()) != word) return 0;
  size_t end = i + word.size();
  if (end < s.size() && isWordChar(s[end])) return 0;
  return word.size();
}

// Number of blanks ([ \t]*) at `s[i]`.
size_t blanksAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isBlank(s[i + n])) ++n;
  return n;
}

// The position after "export[ \t]+" at s[p], or 0 when it is not there.
size_t afterExport(std::string_view s, size_t p) {
  if (s.substr(p, 6) != "export") return 0;
  size_t b = blanksAt(s, p + 6);
  return b == 0 ? 0 : p + 6 + b;
}

// One pass over the lines of `text`. For every line start (the text's start
// and after every "\n"), `match(line, i)` returns the length of the match at
// i, 0 for none, and fills the replacement.
template <class Match>
std::string replaceAtLineStarts(std::string_view text, Match match) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t i = 0;
  while (i <= text.size()) {
    std::string replacement;
    size_t n = match(text, i, replacement);
    if (n > 0) {
      out += replacement;
      i += n;
    }
    size_t nl = text.find('\n', i);
    if (nl == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, nl + 1 - i));
    i = nl + 1;
  }
  return out;
}

}  // namespace

// The rewrite is equivalent to these two regular expressions, applied one
// after the other to the whole text (RE2/Perl syntax):
//   (?m)^([ \t]*)export[ \t]+default[ \t]+
//       -> ${1}module.exports.default =  (with a trailing space)
//   (?m)^([ \t]*)export[ \t]+((?:async[ \t]+)?function\b|const\b|let\b|var\b|class\b)
//       -> ${1}${2}
// "^" with (?m) matches at the text's start and after every "\n"; no part of
// either pattern can match a line feed, so a match never leaves its line and
// a scanner that looks once at every line start finds the same matches. "\b"
// is the ASCII word boundary: the keyword must not be followed by
// [0-9A-Za-z_]. Example: "  export async function f" -> "  async function f",
// "export default\n(x)" stays as it is.
std::string rewriteModuleSyntax(std::string_view source) {
  std::string pass1 = replaceAtLineStarts(source, [](std::string_view s, size_t i, std::string& rep) -> size_t {
    size_t lead = blanksAt(s, i);
    size_t p = afterExport(s, i + lead);
    if (p == 0 || s.substr(p, 7) != "default") return 0;
    p += 7;
    size_t b = blanksAt(s, p);
    if (b == 0) return 0;
    p += b;
    rep.assign(s.substr(i, lead));
    rep += "module.exports.default = ";
    return p - i;
  });
  return replaceAtLineStarts(pass1, [](std::string_view s, size_t i, std::string& rep) -> size_t {
    size_t lead = blanksAt(s, i);
    size_t p = afterExport(s, i + lead);
    if (p == 0) return 0;
    size_t kw = 0;
    // (?:async[ \t]+)?function\b: the optional group is tried first.
    if (s.substr(p, 5) == "async") {
      size_t ab = blanksAt(s, p + 5);
      if (ab > 0) kw = wordAt(s, p + 5 + ab, "function") ? 5 + ab + 8 : 0;
    }
    for (std::string_view w : {"function", "const", "let", "var", "class"}) {
      if (kw) break;
      kw = wordAt(s, p, w);
    }
    if (kw == 0) return 0;
    rep.assign(s.substr(i, lead));
    rep.append(s.substr(p, kw));
    return p + kw - i;
  });
}

// The first match of ":(\d+):(\d+)".
std::optional<std::pair<int, int>> findPosition(std::string_view text) {
  auto digits = [&](size_t i) {
    size_t n = 0;
    while (i + n < text.size() && text[i + n] >= '0' && text[i + n] <= '9') ++n;
    return n;
  };
  auto number = [](std::string_view d) {
    long long v = 0;
    for (char c : d) {
      v = v * 10 + (c - '0');
      if (v > 1000000000) v = 1000000000;
    }
    return static_cast<int>(v);
  };
  for (size_t i = text.find(':'); i != std::string_view::npos; i = text.find(':', i + 1)) {
    size_t a = digits(i + 1);
    if (a == 0 || i + 1 + a >= text.size() || text[i + 1 + a] != ':') continue;
    size_t b = digits(i + 2 + a);
    if (b == 0) continue;
    return std::pair{number(text.substr(i + 1, a)), number(text.substr(i + 2 + a, b))};
  }
  return std::nullopt;
}

std::string toValidUTF8(std::string_view bytes) {
  if (isValidUTF8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8SeqAt(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}


std::map<std::string, std::vector<std::string>> parseForm(std::string_view text) {
  std::map<std::string, std::vector<std::string>> out;
  size_t pieces = 1;
  for (char c : text)
    if (c == '&') ++pieces;
  if (pieces > 10000) return out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view piece = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view k = piece.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto key = percentDecode(k, PlusSign::kSpace);
    auto value = percentDecode(v, PlusSign::kSpace);
    if (!key || !value) continue;
    out[*key].push_back(std::move(*value));
  }
  return out;
}

}  // namespace tavolin::engine
