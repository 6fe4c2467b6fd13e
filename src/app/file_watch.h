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
  /// place; and the file itself, so that a write through another name of it
  /// (a hard link, the host's side of a file bind-mounted into a container)
  /// is seen too. `onChange` runs once the file has had no event for `settle`: a
  /// save of many writes, or a delete and a rename, is one call. Errors:
  /// "inotify: ...", "watch DIR: no such file or directory".
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path, std::chrono::milliseconds settle,
                                                  std::function<void()> onChange);

  /// Stops the thread; waits for a callback in progress.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  FileWatch(int inotifyFD, int stopFD, std::string path, std::string name, std::chrono::milliseconds settle,
            std::function<void()> onChange);
  void run();

  int inotify_;
  int stop_;
  std::string path_;
  std::string name_;
  // The watch on the file itself; -1 while there is none. Read and set by
  // the watch's thread only (and by the constructor before it starts).
  int fileWatch_ = -1;
  std::chrono::milliseconds settle_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace tavolin::app
