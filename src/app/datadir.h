#pragma once

// Where the database lives: "TAVOLIN_DB", or "tavolin.db" in the user's
// data directory.
//
// Pure functions of their arguments (defaultDBPath reads the process
// environment); any thread.

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin::app {

/// Reads one environment variable; "" when it is not set.
using EnvFn = std::function<std::string(std::string_view)>;
/// The user's home directory, or an error.
using DirFn = std::function<Result<std::string>()>;

/// The data directory:
///   $XDG_DATA_HOME/tavolin when it is absolute,
///   else <home>/.local/share/tavolin,
///   else ${TMPDIR:-/tmp}/tavolin
std::string dataDir(const EnvFn& env, const DirFn& homeDir);

/// dataDir of this process's environment joined with "tavolin.db".
std::string defaultDBPath();

/// Joins and cleans: no doubled or trailing separators, "." and ".."
/// resolved lexically ("/a//b/" + "c" -> "/a/b/c").
std::string joinPath(std::string_view a, std::string_view b);

/// Creates `dir` and its missing parents with mode 0700 (existing ones are
/// left as they are). Error: "mkdir /x/y: permission denied".
Result<void> makeDirs(const std::string& dir);

}  // namespace tavolin::app
