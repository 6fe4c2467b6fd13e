/*
 * Works out where the database lives and makes directories. defaultDBPath hands the process
 * environment and the home lookup to dataDir, which tries its choices in order and builds the
 * result with joinPath, so it comes out lexically cleaned. makeDirs works on the file system and
 * shares only the cleaning step.
 */
#include "app/datadir.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/file.h"

namespace tavolin::app {

namespace {

std::string getEnv(std::string_view name) {
  // The copy gives getenv the terminating zero that a string_view need not have.
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

// An empty HOME counts as unset; the password entry of the real user id is asked next.
Result<std::string> homeDir() {
  std::string home = getEnv("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return std::string(pw->pw_dir);
  }
  return fail("$HOME is not defined");
}

std::string clean(std::string p) {
  if (p.empty()) return ".";
  // Normalising keeps a trailing separator ("/a//b/" becomes "/a/b/"), so the loop strips it, but
  // leaves a lone "/" standing.
  std::string out = std::filesystem::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

}  // namespace

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return clean(std::string(b));
  if (b.empty()) return clean(std::string(a));
  return clean(std::string(a) + "/" + std::string(b));
}

std::string dataDir(const EnvFn& env, const DirFn& home) {
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg.front() == '/') return joinPath(xdg, "tavolin");
  if (auto dir = home()) return joinPath(joinPath(joinPath(*dir, ".local"), "share"), "tavolin");
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  return joinPath(tmp, "tavolin");
}

std::string defaultDBPath() {
  return joinPath(dataDir(getEnv, homeDir), "tavolin.db");
}

Result<void> makeDirs(const std::string& dir) {
  std::string path = clean(dir);
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return {};
    return fail("mkdir " + path + ": not a directory");
  }
  size_t slash = path.rfind('/');
  // The recursion climbs until a parent exists; a slash at position 0 means the parent is the
  // root, which is not created.
  if (slash != std::string::npos && slash > 0) TAVOLIN_TRY(makeDirs(path.substr(0, slash)));
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir " + path + ": " + osErrorText(errno));
  return {};
}

}  // namespace tavolin::app
