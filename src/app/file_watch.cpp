#include "app/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/file.h"

namespace tavolin::app {

namespace {

namespace fs = std::filesystem;

// What happens to a name in a watched directory, and to the directory.
constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM |
                             IN_DELETE_SELF | IN_MOVE_SELF;

// On the file itself: a write through another name of it (a hard link, or
// the host's path of a file bind-mounted into a container) reaches the
// watches of the file and of the directory it was written through, not
// the directories watched for the path.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;

// As many links as the kernel follows before ELOOP.
constexpr int kMaxLinks = 40;

class SteadyClock final : public WatchClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  int SleepFor(std::optional<TimePoint> due) override {
    if (!due) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - Now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }
};

// One name in one directory whose change changes what the path reads.
struct Spot {
  std::string dir;
  std::string name;
};

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The places an event can change what `path` reads, found by walking it
// name by name as the kernel does: each name on the way that is a symbolic
// link (in the directory holding it), then the real file; a name that is
// missing ends the walk, watched for in the deepest directory that exists.
// With /c/routes.json -> ..data/routes.json and /c/..data -> ..2024_01:
//   (/c, routes.json) (/c, ..data) (/c/..2024_01, routes.json)
std::vector<Spot> spotsOf(const std::string& path) {
  std::vector<Spot> spots;
  std::error_code ec;
  fs::path start = fs::absolute(path, ec);
  if (ec) start = path;
  std::vector<std::string> todo;  // the names still to walk, the next one last
  auto walkInto = [&](const fs::path& p) {
    std::vector<std::string> names;
    for (const fs::path& part : p.relative_path()) names.push_back(part.string());
    todo.insert(todo.end(), names.rbegin(), names.rend());
  };
  walkInto(start);
  std::string dir = "/";
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.back());
    todo.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      dir = fs::path(dir).parent_path().string();
      continue;
    }
    std::string at = join(dir, name);
    struct stat sb {};
    if (::lstat(at.c_str(), &sb) != 0) {
      spots.push_back({dir, name});
      break;
    }
    if (S_ISLNK(sb.st_mode)) {
      spots.push_back({dir, name});
      fs::path target = fs::read_symlink(at, ec);
      if (ec || ++links > kMaxLinks) break;
      if (target.is_absolute()) dir = "/";
      walkInto(target);
      continue;
    }
    if (todo.empty()) {
      spots.push_back({dir, name});
      break;
    }
    dir = std::move(at);
  }
  return spots;
}

}  // namespace

WatchClock& SteadyWatchClock() {
  static SteadyClock clock;
  return clock;
}

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path, std::chrono::milliseconds settle,
                                                    std::function<void()> onChange, WatchClock& clock) {
  std::string dir = fs::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  struct stat sb {};
  if (::stat(dir.c_str(), &sb) != 0) return fail("watch " + dir + ": " + osErrorText(errno));
  UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return fail("inotify: " + osErrorText(errno));
  UniqueFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop) return fail("eventfd: " + osErrorText(errno));
  std::unique_ptr<FileWatch> w(
      new FileWatch(std::move(in), std::move(stop), path, settle, std::move(onChange), clock));
  // A directory on the way that takes no watch (read permission) leaves
  // the others; the thread says so. With none at all there is no watch.
  if (Result<void> watched = w->rewatch(); !watched) {
    if (w->watches_.empty()) return fail(std::move(watched).error());
    w->unwatched_ = watched.error().message();
  }
  w->thread_ = std::thread([p = w.get()] { p->run(); });
  return w;
}

FileWatch::FileWatch(UniqueFd inotifyFD, UniqueFd stopFD, std::string path, std::chrono::milliseconds settle,
                     std::function<void()> onChange, WatchClock& clock)
    : inotify_(std::move(inotifyFD)),
      stop_(std::move(stopFD)),
      path_(std::move(path)),
      settle_(settle),
      onChange_(std::move(onChange)),
      clock_(clock) {}

FileWatch::~FileWatch() {
  uint64_t one = 1;
  ssize_t n = ::write(stop_.get(), &one, sizeof one);
  (void)n;  // an eventfd's counter takes a 1 unless it is near 2^64
  if (thread_.joinable()) thread_.join();
}

Result<void> FileWatch::rewatch() {
  std::map<int, std::set<std::string>> next;
  std::set<int> added;
  Result<void> result;
  // A directory on the way may go between the walk and its watch; the walk
  // then ends at its parent.
  for (int attempt = 0; attempt < 8; ++attempt) {
    next.clear();
    result = Result<void>();
    bool gone = false;
    for (const Spot& s : spotsOf(path_)) {
      int wd = ::inotify_add_watch(inotify_.get(), s.dir.c_str(), kEvents);
      if (wd < 0) {
        int err = errno;
        gone = gone || err == ENOENT || err == ENOTDIR;
        if (result) result = fail("watch " + s.dir + ": " + osErrorText(err));
        continue;
      }
      added.insert(wd);
      next[wd].insert(s.name);
    }
    // The file the path leads to, under the empty name; a path that leads
    // nowhere has only the watch for its missing name.
    std::error_code ec;
    fs::path real = fs::canonical(path_, ec);
    if (!ec) {
      int wd = ::inotify_add_watch(inotify_.get(), real.c_str(), kFileEvents);
      if (wd >= 0) {
        added.insert(wd);
        next[wd].insert(std::string());
      }
    }
    if (!gone) break;
  }
  for (const auto& [wd, names] : watches_) added.insert(wd);
  for (int wd : added) {
    if (!next.contains(wd)) (void)::inotify_rm_watch(inotify_.get(), wd);
  }
  watches_ = std::move(next);
  return result;
}

void FileWatch::run() {
  // A change is waiting to settle when `pending`; it is due at `due`.
  bool pending = false;
  WatchClock::TimePoint due{};
  alignas(inotify_event) char buf[16384];
  const int wake = clock_.WakeFD();
  auto sayUnwatched = [this] {
    std::fprintf(stderr, "%s (changes there are not seen)\n", unwatched_.c_str());
    std::fflush(stderr);
  };
  if (!unwatched_.empty()) sayUnwatched();
  for (;;) {
    int timeout = clock_.SleepFor(pending ? std::optional(due) : std::nullopt);
    pollfd fds[3] = {{inotify_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    const nfds_t count = wake >= 0 ? 3 : 2;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno == EINTR) continue;
    bool broken = false;  // a descriptor poll cannot wait on would wake it at once, for ever
    for (nfds_t i = 0; i < count && ready > 0; ++i) broken = broken || (fds[i].revents & (POLLERR | POLLNVAL)) != 0;
    if (ready < 0 || broken) {
      std::string why = ready < 0 ? osErrorText(errno) : "a descriptor is not usable";
      std::fprintf(stderr, "watch %s: poll: %s (its changes are no longer seen)\n", path_.c_str(), why.c_str());
      std::fflush(stderr);
      return;
    }
    if (fds[1].revents != 0) return;
    if (wake >= 0 && (fds[2].revents & POLLIN) != 0) {
      uint64_t moved = 0;
      ssize_t n = ::read(wake, &moved, sizeof moved);
      (void)n;  // empty already: another reader took it
    }
    if ((fds[0].revents & POLLIN) != 0) {
      bool ours = false;
      for (;;) {
        ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          // A full queue may have lost this file's events among others.
          if ((ev->mask & IN_Q_OVERFLOW) != 0) {
            ours = true;
            continue;
          }
          auto w = watches_.find(ev->wd);
          if (w == watches_.end()) continue;
          if ((ev->mask & IN_IGNORED) != 0) {
            // The directory went (or its file system): the kernel dropped
            // the watch, rewatch below sets one where the way now ends.
            watches_.erase(w);
            ours = true;
          } else if ((ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            ours = true;
          } else if (ev->len > 0 && w->second.contains(ev->name)) {
            ours = true;
          } else if (ev->len == 0 && (ev->mask & kFileEvents) != 0 && w->second.contains(std::string())) {
            ours = true;
          }
        }
      }
      if (ours) {
        pending = true;
        due = clock_.Now() + settle_;
        Result<void> watched = rewatch();
        std::string error = watched ? std::string() : watched.error().message();
        bool news = !error.empty() && error != unwatched_;
        unwatched_ = std::move(error);
        if (news) sayUnwatched();
      }
      continue;
    }
    if (pending && clock_.Now() >= due) {
      pending = false;
      onChange_();
    }
  }
}

}  // namespace tavolin::app
