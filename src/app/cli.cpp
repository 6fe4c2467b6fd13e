// The commands' dispatch and their shared error reporting.

#include "app/cli.h"

#include <cstdio>

#include "app/cli_support.h"
#include "app/health_command.h"

namespace tavolin::app {

// A string_view need not end in a null byte, so each one is printed with its size as the
// precision; "%.*s" takes that as an int, hence the casts.
int commandError(std::string_view command, const Error& error) {
  std::fprintf(stderr, "tavolin %.*s: %s\n", static_cast<int>(command.size()), command.data(),
               error.message().c_str());
  return 1;
}

int usageError(std::string_view command, std::string_view message, std::string_view usage) {
  if (!message.empty()) {
    std::fprintf(stderr, "tavolin %.*s: %.*s\n", static_cast<int>(command.size()), command.data(),
                 static_cast<int>(message.size()), message.data());
  }
  std::fprintf(stderr, "%.*s\n", static_cast<int>(usage.size()), usage.data());
  return 2;
}

// Names match exactly, and the command's own name is dropped before the hand-over, so runConfig
// and runCA find their verb in args[0]: "config get timeout_ms" arrives there as "get timeout_ms".
std::optional<int> RunCommand(std::span<const char* const> args) {
  if (args.empty()) return std::nullopt;
  std::string_view name = args[0];
  auto rest = args.subspan(1);
  if (name == "config") return runConfig(rest);
  if (name == "ca") return runCA(rest);
  if (name == "health") return RunHealthCommand(rest);
  return std::nullopt;
}

}  // namespace tavolin::app
