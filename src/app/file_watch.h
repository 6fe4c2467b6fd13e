#pragma once

// Watching one file for changes (inotify), for the routes file of a
// headless run.
//
// Threads: a FileWatch has one thread of its own, which calls the callback;
// Start and the destructor may be called from any other thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"

namespace tavolin::app {

class FileWatch {
 public:
  /// Watches the directory of `path` for events naming the file (written,
  /// created, deleted, renamed onto or away), so an editor that writes a new
  /// file and renames it over the old one is seen like one that writes in
  /// place. `onChange` runs once the file has had no event for `settle`: a
  /// save of many writes, or a delete and a rename, is one call. Errors:
  /// "inotify: ...", "watch DIR: no such file or directory".
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path, std::chrono::milliseconds settle,
                                                  std::function<void()> onChange);

  /// Stops the thread; waits for a callback in progress.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  FileWatch(int inotifyFD, int stopFD, std::string name, std::chrono::milliseconds settle,
            std::function<void()> onChange);
  void run();

  int inotify_;
  int stop_;
  std::string name_;
  std::chrono::milliseconds settle_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace tavolin::app
