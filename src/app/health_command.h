#pragma once

// `tavolin health [--http ADDR]`: asks a running Tavolin for its health, as
// a container's health check does, without curl.
//
// Runs on the calling thread and blocks for at most a few seconds.

#include <chrono>
#include <span>
#include <string>

#include "common/error.h"

namespace tavolin::app {

/// GET /__tavolin/health of `addr` ("127.0.0.1:8787", "localhost:8787",
/// "[::1]:8787", ":8787" for this machine); the answer's body when it is
/// 200. Errors: "health 127.0.0.1:8787: connect: connection refused",
/// "health ...: status 404", "health ...: timed out" and the like.
Result<std::string> CheckHealth(const std::string& addr, std::chrono::milliseconds timeout);

/// The command: its arguments after "health"; the exit status (0 healthy,
/// 1 not, 2 a bad command line). Prints the answer, or why there is none
/// on standard error.
int RunHealthCommand(std::span<const char* const> args);

}  // namespace tavolin::app
