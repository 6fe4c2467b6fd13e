#pragma once

// A private X server for tests of the window: Xvfb on a display it picks
// itself (-displayfd), stopped on destruction.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace tavolin::e2e {

// Xvfb on a display it picks itself (-displayfd); stopped on destruction.
class Xvfb {
 public:
  bool Start(std::string& why) {
    int fds[2];
    if (::pipe(fds) != 0) {
      why = "pipe failed";
      return false;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "1600x1000x24",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string num;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(fds[0]);
    if (num.empty()) {
      why = "Xvfb could not start (is the xvfb package installed?)";
      return false;
    }
    display_ = ":" + num;
    return true;
  }
  const std::string& Display() const { return display_; }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace tavolin::e2e
