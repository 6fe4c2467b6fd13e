#pragma once

// State shared between threads lives in a Guarded<T>; the only way to it is
// through lock(), which holds the mutex for as long as the returned handle
// lives:
//   Guarded<std::vector<int>> v;
//   v.lock()->push_back(1);

#include <mutex>
#include <utility>

namespace tavolin {

template <class T, class Mutex = std::mutex>
class Guarded {
 public:
  class Locked {
   public:
    Locked(T& value, Mutex& mu) : value_(value), lock_(mu) {}
    T* operator->() { return &value_; }
    T& operator*() { return value_; }
    /// The held lock, for a std::condition_variable to wait on (the wait
    /// releases and retakes it).
    std::unique_lock<Mutex>& unique() { return lock_; }

   private:
    T& value_;
    std::unique_lock<Mutex> lock_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Locked lock() { return Locked(value_, mu_); }

 private:
  Mutex mu_;
  T value_{};
};

}  // namespace tavolin
