#include "common/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/text.h"

namespace tavolin {

std::string osErrorText(int err) { return lowerFirst(std::generic_category().message(err)); }

Result<void> writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path + ": " + osErrorText(errno));
  // O_CREAT's mode passes through the umask and does not touch a file that
  // was there; the file gets `mode` either way. A file system that keeps no
  // modes refuses, and the bytes matter more than the bits.
  (void)::fchmod(fd, mode);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing of a non-empty rest would loop for ever.
      int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fail("write " + path + ": " + osErrorText(err));
    }
    done += static_cast<size_t>(n);
  }
  // Linux releases the descriptor even when close fails; retrying on EINTR
  // could close another thread's new descriptor.
  if (::close(fd) != 0) return fail("close " + path + ": " + osErrorText(errno));
  return {};
}

Result<std::string> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open " + path + ": " + osErrorText(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      explicit_bzero(buf, sizeof buf);
      ::close(fd);
      return fail("read " + path + ": " + osErrorText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  // The files read may be keys (the CA's file store): their bytes do not
  // stay behind on the stack.
  explicit_bzero(buf, sizeof buf);
  ::close(fd);
  return out;
}

Result<std::string> makeTempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail("make a temporary directory: " + osErrorText(errno));
  return pattern;
}

}  // namespace tavolin
