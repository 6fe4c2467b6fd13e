#pragma once

// The program's commands besides serving:
//
//   tavolin config list | get KEY | set KEY VALUE | unset KEY
//   tavolin ca path | export [FILE] | trust [--nss] [--java KEYSTORE] | env
//   tavolin health [--http ADDR]
//
// config and ca work on the database a run would use (TAVOLIN_DB, or the
// data directory); health asks a running listener. Each prints its answer
// on standard output and its error on standard error ("tavolin config:
// ..."), and returns the exit status: 0 done, 1 failed, 2 a bad command
// line (with the usage).
//
// Threads: the thread that runs main.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "server/server.h"

namespace tavolin::app {

/// The exit status of the command that args[0] names, run with the rest of
/// `args`; nullopt when args is empty or args[0] names no command.
std::optional<int> RunCommand(std::span<const char* const> args);

// The pieces of `tavolin config`, pure functions of their arguments.

/// Every key with its value as the settings table holds it ("1"/"0" for
/// flags, decimal numbers).
std::vector<std::pair<std::string, std::string>> ConfigList(const server::Settings& s);

/// One key's value. Error: "unknown key \"x\" (keys: http_addr, ...)".
Result<std::string> ConfigGet(const server::Settings& s, std::string_view key);

/// `s` with `key` set from `value` as the settings dialog sends it: a flag
/// is 1/0 (true/false, on/off); a number is decimal ("" for the default:
/// 10000 ms, or for a router port 0 with its automatic flag, so that a
/// random port is picked); typing a router port clears its automatic
/// flag. Range checks are left to SaveSettings, as for the dialog. Errors:
/// ConfigGet's, "timeout_ms: \"abc\" is not a whole number", "upnp_http:
/// want 1 or 0, not \"maybe\"".
Result<server::Settings> ConfigSet(server::Settings s, std::string_view key, std::string_view value);

/// `s` with `key` back at its default (what a database without the row
/// loads); a router port is emptied as in the dialog (0, automatic).
/// Error: ConfigGet's.
Result<server::Settings> ConfigUnset(server::Settings s, std::string_view key);

}  // namespace tavolin::app
