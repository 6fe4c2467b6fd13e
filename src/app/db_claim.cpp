/*
 * Claims a database file and detects such claims through one byte of it. Take keeps a shared lock
 * there for the life of the object, and DatabaseClaimed asks whether an exclusive lock would
 * conflict. Several claims can therefore stand together, and each is seen by the query.
 */
#include "app/db_claim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/file.h"

namespace tavolin::app {

namespace {

struct flock firstByte(short type) {
  // Zeroing matters: the F_OFD commands require l_pid to be 0.
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  return fl;
}

}  // namespace

Result<std::unique_ptr<DatabaseClaim>> DatabaseClaim::Take(const std::string& dbPath) {
  int fd = ::open(dbPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + dbPath + ": " + osErrorText(errno));
  struct flock fl = firstByte(F_RDLCK);
  if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail("lock " + dbPath + ": " + osErrorText(err));
  }
  return std::unique_ptr<DatabaseClaim>(new DatabaseClaim(fd));
}

DatabaseClaim::~DatabaseClaim() { ::close(fd_); }

bool DatabaseClaimed(const std::string& dbPath) {
  int fd = ::open(dbPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Asks whether an exclusive lock could be taken: any claim is in its way.
  struct flock fl = firstByte(F_WRLCK);
  // With nothing in the way, the kernel sets l_type to F_UNLCK; otherwise it describes the
  // conflicting lock.
  bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

}  // namespace tavolin::app
