/*
 * Keeps a two-level map, scope to key to optional value, with a running byte total under the same
 * mutex. put, eraseScope and clear change map and total together, so bytes_ stays the sum of
 * entryBytes over the kept entries. Passing the limit drops all scopes at once instead of choosing
 * entries to evict.
 */
#include "store/kv_cache.h"

namespace tavolin::store {

namespace {
// A key known to be absent costs its own length; scope names are not counted.
size_t entryBytes(std::string_view key, const std::optional<std::string>& value) {
  return key.size() + (value ? value->size() : 0);
}
}  // namespace

KVCache::Known KVCache::find(std::string_view scope, std::string_view key) const {
  std::lock_guard lock(mu_);
  auto s = scopes_.find(scope);
  if (s == scopes_.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  // The outer optional is set even when the inner one is empty, which tells "known absent" from
  // the two misses above.
  return k->second;
}

void KVCache::put(std::string_view scope, std::string_view key, std::optional<std::string_view> value) {
  std::lock_guard lock(mu_);
  auto s = scopes_.find(scope);
  if (value && value->size() > kMaxValueBytes) {
    // Too large to keep: forgetting the key leaves the database to answer.
    if (s == scopes_.end()) return;
    if (auto k = s->second.find(key); k != s->second.end()) {
      bytes_ -= entryBytes(k->first, k->second);
      s->second.erase(k);
    }
    return;
  }
  size_t add = key.size() + (value ? value->size() : 0);
  // The old entry is not yet subtracted, so replacing a value near the limit can also empty the
  // cache.
  if (bytes_ + add > kMaxBytes) {
    scopes_.clear();
    bytes_ = 0;
    // clear() made the iterator invalid; end() makes the next line create the scope anew.
    s = scopes_.end();
  }
  if (s == scopes_.end()) s = scopes_.emplace(std::string(scope), Keys{}).first;
  auto k = s->second.find(key);
  if (k == s->second.end()) {
    k = s->second.emplace(std::string(key), std::nullopt).first;
  } else {
    bytes_ -= entryBytes(k->first, k->second);
  }
  if (value) k->second.emplace(*value);
  else k->second.reset();
  bytes_ += add;
}

void KVCache::eraseScope(std::string_view scope) {
  std::lock_guard lock(mu_);
  auto s = scopes_.find(scope);
  if (s == scopes_.end()) return;
  for (const auto& [k, v] : s->second) bytes_ -= entryBytes(k, v);
  scopes_.erase(s);
}

void KVCache::clear() {
  std::lock_guard lock(mu_);
  scopes_.clear();
  bytes_ = 0;
}

size_t KVCache::bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace tavolin::store
