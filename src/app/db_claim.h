#pragma once

// A running Tavolin's claim on its database file, so that `tavolin config`
// can tell when a write would be lost: the running process saves its whole
// settings record on its next Apply and never reads a row written behind its
// back.
//
// The claim is a shared open-file-description lock on the file's first
// byte, which SQLite never locks (its locks lie at 1 GiB and in the -shm
// file), so it neither blocks nor is released by SQLite's own locking. It is
// held through a descriptor of its own for as long as the claim lives and
// goes away with the process, however it ends.
//
// Threads: any; a claim is not shared between threads.

#include <memory>
#include <string>

#include "common/error.h"

namespace tavolin::app {

class DatabaseClaim {
 public:
  /// Claims the database file at `dbPath`, which must exist. Errors: "open
  /// <path>: <reason>", "lock <path>: <reason>".
  static Result<std::unique_ptr<DatabaseClaim>> Take(const std::string& dbPath);
  ~DatabaseClaim();
  DatabaseClaim(const DatabaseClaim&) = delete;
  DatabaseClaim& operator=(const DatabaseClaim&) = delete;

 private:
  explicit DatabaseClaim(int fd) : fd_(fd) {}
  int fd_;
};

/// Whether any claim on `dbPath` is held, by another process or by this
/// one. A file that does not exist is not claimed. Opens the file and closes
/// it again: call it before this process opens the database with SQLite,
/// whose POSIX locks the close would drop.
bool DatabaseClaimed(const std::string& dbPath);

}  // namespace tavolin::app
