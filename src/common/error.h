#pragma once

// Errors are values: every operation that can fail returns Result<T>.
// A failed step wraps its cause behind a short prefix that names the step,
// so the text a user sees reads like "init schema: no such table: x".

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tavolin {

/// What went wrong: a user-facing text, an optional numeric code (UPnP
/// faults, for example) and an optional identity tag that callers compare
/// against to recognise a cause without looking at its text.
///
/// Value type; safe to copy and move between threads.
class Error {
 public:
  /// A tag object's address identifies a kind of error, e.g.
  ///   inline constexpr Error::Kind kPortTaken{"port taken"};
  struct Kind {
    const char* name;
  };

  Error() = default;

  static Error make(std::string message) { return Error(std::move(message)); }
  static Error make(std::string message, const Kind& kind) {
    Error e(std::move(message));
    e.kind_ = &kind;
    return e;
  }
  static Error withCode(std::string message, int code) {
    Error e(std::move(message));
    e.code_ = code;
    return e;
  }

  /// "prefix: cause". The code and kind of the cause stay testable.
  Error wrap(std::string_view prefix) && {
    std::string text;
    text.reserve(prefix.size() + 2 + message_.size());
    text.append(prefix).append(": ").append(message_);
    message_ = std::move(text);
    return std::move(*this);
  }
  Error wrap(std::string_view prefix) const& { return Error(*this).wrap(prefix); }

  const std::string& message() const { return message_; }
  int code() const { return code_; }
  /// True when this error, or the cause it wraps, was made with `kind`.
  bool is(const Kind& kind) const { return kind_ == &kind; }

 private:
  explicit Error(std::string message) : message_(std::move(message)) {}

  std::string message_;
  int code_ = 0;
  const Kind* kind_ = nullptr;
};

/// The value of an operation, or why it failed. A std::expected<T, Error>
/// that may not be dropped: a call whose Result is ignored does not compile
/// without a warning. Converts to and from std::expected<T, Error>, so
/// `return fail(...)`, `return value;`, `return {};`, `*r`, `r->`,
/// `.value()` and `.error()` read as they do on std::expected.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit, both ways
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT
};

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error::make(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace tavolin

// Keep call sites flat:
//   TAVOLIN_TRY(store.KVSet(s, k, v));
//   TAVOLIN_ASSIGN_OR_RETURN(auto routes, store.ListRoutes());
// The _WRAP forms put a prefix that names the step in front of the cause;
// the prefix is evaluated only on failure:
//   TAVOLIN_TRY_WRAP(conn->batch(kSchema), "init schema");
//     -> "init schema: no such table: x"
//   TAVOLIN_ASSIGN_OR_RETURN_WRAP(auto st, Store::Open(path), "open database");
#define TAVOLIN_CONCAT_INNER(a, b) a##b
#define TAVOLIN_CONCAT(a, b) TAVOLIN_CONCAT_INNER(a, b)

#define TAVOLIN_TRY(expr)                                            \
  do {                                                               \
    auto&& tavolin_try_result = (expr);                              \
    if (!tavolin_try_result) {                                       \
      return std::unexpected(std::move(tavolin_try_result).error()); \
    }                                                                \
  } while (0)

#define TAVOLIN_TRY_WRAP(expr, prefix)                                            \
  do {                                                                            \
    auto&& tavolin_try_result = (expr);                                           \
    if (!tavolin_try_result) {                                                    \
      return std::unexpected(std::move(tavolin_try_result).error().wrap(prefix)); \
    }                                                                             \
  } while (0)

#define TAVOLIN_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#define TAVOLIN_ASSIGN_OR_RETURN(lhs, expr) \
  TAVOLIN_ASSIGN_OR_RETURN_IMPL(TAVOLIN_CONCAT(tavolin_result_, __LINE__), lhs, expr)

#define TAVOLIN_ASSIGN_OR_RETURN_WRAP_IMPL(tmp, lhs, expr, prefix)        \
  auto tmp = (expr);                                                      \
  if (!tmp) return std::unexpected(std::move(tmp).error().wrap(prefix)); \
  lhs = std::move(*tmp)

#define TAVOLIN_ASSIGN_OR_RETURN_WRAP(lhs, expr, prefix) \
  TAVOLIN_ASSIGN_OR_RETURN_WRAP_IMPL(TAVOLIN_CONCAT(tavolin_result_, __LINE__), lhs, expr, prefix)
