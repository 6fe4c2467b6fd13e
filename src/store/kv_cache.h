#pragma once

// The key/value pairs the store has read or written lately, so that a
// script's ctx.kv.get does not wait for the database connection. The store
// keeps it coherent with the database: every write and every read from the
// database lands here under the connection's lock, in the database's order.
// It knows only what this process wrote or read; another process writing
// the same database file behind its back is not seen.
//
// Bounded: values over kMaxValueBytes are not kept, and when the kept keys
// and values pass kMaxBytes it starts again empty.
//
// Threads: any; one internal mutex, held for a map lookup or update only.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavolin::store {

class KVCache {
 public:
  static constexpr size_t kMaxValueBytes = 64 * 1024;
  static constexpr size_t kMaxBytes = 32 * 1024 * 1024;

  /// What the cache knows of a key: std::nullopt when nothing; otherwise the
  /// value, or an empty optional when the key is known to be absent.
  using Known = std::optional<std::optional<std::string>>;

  Known find(std::string_view scope, std::string_view key) const;
  /// Notes the key's value (std::nullopt: absent).
  void put(std::string_view scope, std::string_view key, std::optional<std::string_view> value);
  void eraseScope(std::string_view scope);
  void clear();

  /// Bytes of keys and values kept now.
  size_t bytes() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Keys = std::unordered_map<std::string, std::optional<std::string>, Hash, std::equal_to<>>;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Keys, Hash, std::equal_to<>> scopes_;
  size_t bytes_ = 0;
};

}  // namespace tavolin::store
