#pragma once

// Small text helpers shared by every module.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace tavolin {

/// `text` in double quotes with backslash escapes, as error messages quote
/// user input: a"b<LF> -> "a\"b\n". Valid UTF-8 is kept; other bytes and
/// control characters become \xNN.
std::string quote(std::string_view text);

/// White space (space, tab, CR, LF, VT, FF) trimmed at both ends.
std::string_view trimSpace(std::string_view text);

/// `text` after its UTF-8 byte-order mark (EF BB BF), which some editors
/// put in front of a file; `text` itself when it has none.
std::string_view withoutBOM(std::string_view text);

/// Length of the valid UTF-8 sequence that starts at s[i] (1 for ASCII), or
/// 0 when the bytes there are not valid UTF-8 (overlong forms, surrogates
/// and code points above U+10FFFF included).
size_t utf8SeqAt(std::string_view s, size_t i);

/// ASCII letters lower- or upper-cased; every other byte unchanged.
std::string asciiLower(std::string_view text);
std::string asciiUpper(std::string_view text);

/// A header name in canonical form: the first letter and every letter after
/// "-" upper case, the rest lower case ('x-trace-id' -> 'X-Trace-Id'). A
/// name holding a byte that header names may not contain (a space, say)
/// stays unchanged.
std::string CanonicalHeaderKey(std::string_view name);

/// A byte that HTTP tokens (header names, methods) may hold.
bool isTokenChar(unsigned char c);

/// Appends the canonical form of a valid header name (not empty, token
/// bytes only) to `out`; false, and nothing appended, for any other name.
bool appendHeaderName(std::string& out, std::string_view name);

/// The value of a hexadecimal digit, or -1.
int hexValue(char c);

/// True when `a` and `b` are equal without regard to ASCII case
/// ("Basic" and "bASIC"); other bytes must match exactly.
bool asciiEqualFold(std::string_view a, std::string_view b);

/// `text` with its first byte lower-cased when it is an ASCII capital, as
/// OS error texts are quoted inside ours: "No such file or directory" ->
/// "no such file or directory".
std::string lowerFirst(std::string text);

/// How percentDecode reads '+'.
enum class PlusSign {
  kKept,   // '+' stays '+' (paths)
  kSpace,  // '+' is a space (URL-encoded forms and queries)
};

/// "%XX" escapes decoded to bytes: "/a%20b" -> "/a b"; "a+b" -> "a+b", or
/// "a b" with PlusSign::kSpace. std::nullopt for a broken escape: a '%' not
/// followed by two hexadecimal digits ("%zz", "%2" at the end, "%").
std::optional<std::string> percentDecode(std::string_view text, PlusSign plus = PlusSign::kKept);

/// True when `a` and `b` hold the same bytes. Texts of equal length are
/// compared over every byte, so the time taken does not tell where they
/// differ; texts of different lengths are unequal at once (a length is not
/// the secret). For tokens and passwords.
bool constantTimeEqual(std::string_view a, std::string_view b);

/// Standard base64 alphabet, padded.
std::string base64Encode(std::string_view bytes);
/// Standard alphabet, padding required, CR and LF skipped. Fails with
/// "illegal base64 data at input byte %d".
Result<std::string> base64Decode(std::string_view text);

/// True when every byte belongs to a valid UTF-8 sequence.
bool isValidUTF8(std::string_view bytes);

/// A duration as error messages print it: hours, minutes and seconds as
/// needed, a fraction of a second with its trailing zeros cut, under a
/// second in ms, µs or ns: '10s', '1.5s', '500ms', '1m30s', '2m0s',
/// '1h0m0s', '0s'.
std::string FormatDuration(std::chrono::nanoseconds d);

/// Immutable text that its copies share: a view and the owner that keeps
/// the viewed bytes alive (its own string, or an object the text lies in).
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) {  // NOLINT: implicit, like a string
    auto owned = std::make_shared<const std::string>(std::move(text));
    view_ = *owned;
    owner_ = std::move(owned);
  }
  SharedText(const char* text) : SharedText(std::string(text)) {}  // NOLINT
  /// A view into bytes that `owner` keeps alive and nothing changes.
  SharedText(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), view_(text) {}

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }

  friend bool operator==(const SharedText& a, std::string_view b) { return a.view_ == b; }
  friend std::ostream& operator<<(std::ostream& o, const SharedText& t) { return o << t.view_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view view_;
};

}  // namespace tavolin
