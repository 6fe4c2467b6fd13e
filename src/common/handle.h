#pragma once

// Ownership of C handles: every handle a C library returns is owned by a
// UniqueHandle from the line it is made.
//   using SqliteStmt = UniqueHandle<sqlite3_stmt, sqlite3_finalize>;
// A file descriptor, which is an int and not a pointer, by a UniqueFd:
//   UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
//   if (!fd) return fail("socket: " + osErrorText(errno));

#include <unistd.h>

#include <memory>
#include <utility>

namespace tavolin {

template <auto Fn>
struct FnDeleter {
  void operator()(auto* p) const noexcept { Fn(p); }
};

template <class T, auto Fn>
using UniqueHandle = std::unique_ptr<T, FnDeleter<Fn>>;

/// A file descriptor closed when its owner goes; -1 (false) owns none.
/// close(2) is called once and never retried: Linux releases the
/// descriptor even when close fails, and a retry could close another
/// thread's new one. A caller that must see close's error (a file just
/// written) closes release() itself.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  /// The descriptor, no longer owned.
  int release() noexcept { return std::exchange(fd_, -1); }
  /// Closes the descriptor owned, then owns `fd`.
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavolin
