// Where the database lives: the data-directory rules, and
// the creation of missing directories.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "app/datadir.h"

namespace tavolin::app {
namespace {

// The sources are tried in order: an absolute XDG_DATA_HOME, the home directory plus
// ".local/share", TMPDIR, then "/tmp". Each gets "tavolin" appended and the path is cleaned, so
// "/data//home/" becomes "/data/home/tavolin".
TEST(DataDir, Rules) {
  // The inner lambda copies dir, because it is called after this parameter is gone.
  auto ok = [](std::string dir) { return DirFn([dir] { return Result<std::string>(dir); }); };
  DirFn none = [] { return Result<std::string>(std::unexpected(Error::make("no dir"))); };
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    DirFn home;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"xdg", {{"XDG_DATA_HOME", "/data//home/"}}, ok("/home/a"), "/data/home/tavolin"},
      {"relative xdg ignored", {{"XDG_DATA_HOME", "relative/dir"}}, ok("/home/a"), "/home/a/.local/share/tavolin"},
      {"home", {}, ok("/home/a/"), "/home/a/.local/share/tavolin"},
      {"no home, TMPDIR", {{"TMPDIR", "/scratch"}}, none, "/scratch/tavolin"},
      {"no home, no TMPDIR", {}, none, "/tmp/tavolin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An unset variable reads as an empty string, so dataDir sees no difference between unset and
    // empty.
    EnvFn env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(dataDir(env, c.home), c.want);
  }
}

TEST(DataDir, MakeDirsCreatesMissingParentsWith0700) {
  // mkdtemp replaces the six X in place, so base holds the real name afterwards.
  std::string base = (std::filesystem::temp_directory_path() / "tavolin-datadir-XXXXXX").string();
  ASSERT_NE(mkdtemp(base.data()), nullptr);
  std::string deep = base + "/a/b/c";
  ASSERT_TRUE(makeDirs(deep).has_value());
  // Checks each new level, as the mode must hold for the parents too.
  for (const std::string& d : {base + "/a", base + "/a/b", deep}) {
    SCOPED_TRACE(d);
    struct stat sb {};
    ASSERT_EQ(stat(d.c_str(), &sb), 0);
    EXPECT_TRUE(S_ISDIR(sb.st_mode));
    EXPECT_EQ(sb.st_mode & 0777, 0700u);
  }
  EXPECT_TRUE(makeDirs(deep).has_value());  // already there
  std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace tavolin::app
