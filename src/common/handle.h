#pragma once

// Ownership of C handles: every handle a C library returns is owned by a
// UniqueHandle from the line it is made.
//   using SqliteStmt = UniqueHandle<sqlite3_stmt, sqlite3_finalize>;

#include <memory>

namespace tavolin {

template <auto Fn>
struct FnDeleter {
  void operator()(auto* p) const noexcept { Fn(p); }
};

template <class T, auto Fn>
using UniqueHandle = std::unique_ptr<T, FnDeleter<Fn>>;

}  // namespace tavolin
