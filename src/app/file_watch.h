#pragma once

// Watching one file for changes (inotify), for the routes file of a
// headless run.
//
// Threads: a FileWatch has one thread of its own, which calls the callback
// and the clock; Start and the destructor may be called from any other
// thread.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/handle.h"

namespace tavolin::app {

/// The watch's sense of time: the steady clock, or a clock a test moves by
/// hand. The watch's thread calls it.
class WatchClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~WatchClock() = default;
  virtual TimePoint Now() = 0;
  /// How long, in milliseconds, the watch may sleep before it looks at the
  /// time again: until `due` while a change settles, without limit (-1)
  /// when nothing does. Called before every sleep.
  virtual int SleepFor(std::optional<TimePoint> due) = 0;
  /// A descriptor that turns readable when the time moved without the
  /// watch sleeping for it (a clock moved by hand), or -1. The watch reads
  /// it empty (an eventfd) after each wake-up.
  virtual int WakeFD() { return -1; }
};

/// std::chrono::steady_clock, shared by every watch.
WatchClock& SteadyWatchClock();

class FileWatch {
 public:
  /// Watches `path` for events that change what it reads: the file written,
  /// created, deleted, renamed onto or away, so an editor that writes a new
  /// file and renames it over the old one is seen like one that writes in
  /// place. The watches sit on the directories holding the file's name,
  /// every symbolic link on its way (a link to a file elsewhere, a
  /// directory link swapped as a Kubernetes ConfigMap swaps "..data") and
  /// the real file; a directory removed or renamed is watched for again
  /// from its parent, so one made anew is seen. After every event the file's
  /// way is followed again and the watches moved to where it now leads.
  /// `onChange` runs once the file has had no event for `settle`: a save of
  /// many writes, or a delete and a rename, is one call. Errors:
  /// "inotify: ...", "watch DIR: no such file or directory" (the directory
  /// of `path`, or the only one on its way). Said on standard error, the
  /// watch going on: a directory on the way that takes no watch ("watch
  /// DIR: permission denied (changes there are not seen)"); and the end of
  /// the watch when poll fails ("watch PATH: poll: ... (its changes are no
  /// longer seen)").
  static Result<std::unique_ptr<FileWatch>> Start(const std::string& path, std::chrono::milliseconds settle,
                                                  std::function<void()> onChange,
                                                  WatchClock& clock = SteadyWatchClock());

  /// Stops the thread; waits for a callback in progress.
  ~FileWatch();
  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;

 private:
  FileWatch(UniqueFd inotifyFD, UniqueFd stopFD, std::string path, std::chrono::milliseconds settle,
            std::function<void()> onChange, WatchClock& clock);
  // Follows the path again and moves the watches to the directories on its
  // way. Errors: "watch DIR: ..." for a directory that takes no watch (the
  // others are set all the same).
  Result<void> rewatch();
  void run();

  UniqueFd inotify_;
  UniqueFd stop_;
  std::string path_;
  std::chrono::milliseconds settle_;
  std::function<void()> onChange_;
  WatchClock& clock_;
  // Watch descriptor -> the names in its directory that lead to the file;
  // the watch's thread only (after Start).
  std::map<int, std::set<std::string>> watches_;
  // The last rewatch's error, said once on standard error; the watch's
  // thread only (after Start).
  std::string unwatched_;
  std::thread thread_;
};

}  // namespace tavolin::app
