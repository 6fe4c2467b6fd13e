#include "app/file_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "common/file.h"

namespace tavolin::app {

namespace {

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM;
// On the file itself: a write through another name of it (a hard link, or
// the host's path of a file bind-mounted into a container) reaches the
// watches of the file and of the directory it was written through, not
// the directory watched here.
constexpr uint32_t kFileEvents = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB;

}  // namespace

Result<std::unique_ptr<FileWatch>> FileWatch::Start(const std::string& path, std::chrono::milliseconds settle,
                                                    std::function<void()> onChange) {
  std::filesystem::path p(path);
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return fail("inotify: " + osErrorText(errno));
  if (::inotify_add_watch(in, dir.c_str(), kEvents) < 0) {
    int err = errno;
    ::close(in);
    return fail("watch " + dir + ": " + osErrorText(err));
  }
  int stop = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stop < 0) {
    int err = errno;
    ::close(in);
    return fail("eventfd: " + osErrorText(err));
  }
  return std::unique_ptr<FileWatch>(
      new FileWatch(in, stop, path, p.filename().string(), settle, std::move(onChange)));
}

FileWatch::FileWatch(int inotifyFD, int stopFD, std::string path, std::string name, std::chrono::milliseconds settle,
                     std::function<void()> onChange)
    : inotify_(inotifyFD),
      stop_(stopFD),
      path_(std::move(path)),
      name_(std::move(name)),
      settle_(settle),
      onChange_(std::move(onChange)) {
  // A file that is not there yet is watched once it appears.
  fileWatch_ = ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
  thread_ = std::thread([this] { run(); });
}

FileWatch::~FileWatch() {
  uint64_t one = 1;
  ssize_t n = ::write(stop_, &one, sizeof one);
  (void)n;  // an eventfd's counter takes a 1 unless it is near 2^64
  if (thread_.joinable()) thread_.join();
  ::close(stop_);
  ::close(inotify_);
}

void FileWatch::run() {
  using Clock = std::chrono::steady_clock;
  // A change is waiting to settle when `pending`; it is due at `due`.
  bool pending = false;
  Clock::time_point due{};
  alignas(inotify_event) char buf[16384];
  for (;;) {
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
      timeout = left > 0 ? static_cast<int>(left) : 0;
    }
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
    int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      for (;;) {
        ssize_t n = ::read(inotify_, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
          auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
          off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
          // A full queue may have lost this file's events among others.
          bool named = ev->len > 0 && name_ == ev->name;
          bool ours = (ev->mask & IN_Q_OVERFLOW) != 0 || named ||
                      (ev->wd == fileWatch_ && (ev->mask & kFileEvents) != 0);
          // The name may stand for another file now (created, renamed
          // onto): its own watch follows it.
          if (named) fileWatch_ = ::inotify_add_watch(inotify_, path_.c_str(), kFileEvents);
          if (ours) {
            pending = true;
            due = Clock::now() + settle_;
          }
        }
      }
      continue;
    }
    if (pending && Clock::now() >= due) {
      pending = false;
      onChange_();
    }
  }
}

}  // namespace tavolin::app
