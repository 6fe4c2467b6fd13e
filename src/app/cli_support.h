#pragma once

// What the commands of cli.h share: how they report errors. The main thread.

#include <span>
#include <string_view>

#include "common/error.h"

namespace tavolin::app {

/// Prints "tavolin <command>: <error>" on standard error; returns 1.
int commandError(std::string_view command, const Error& error);

/// Prints "tavolin <command>: <message>" (when there is one) and `usage` on
/// standard error; returns 2.
int usageError(std::string_view command, std::string_view message, std::string_view usage);

int runConfig(std::span<const char* const> args);
int runCA(std::span<const char* const> args);

}  // namespace tavolin::app
