#pragma once

// The program's command line: the options of a window or headless run and
// the usage text that --help prints.
//
// Pure functions of their arguments; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavolin::app {

/// What the command line asks for.
struct CommandLine {
  bool help = false;
  bool version = false;
  bool headless = false;
  /// --routes FILE: the export document whose routes replace the stored
  /// ones at start and whenever the file changes; "" when not given.
  std::string routesFile;
  /// --http ADDR / --https ADDR: the listener addresses of this run, in
  /// place of the stored settings ("" turns the listener off).
  std::optional<std::string> httpAddr;
  std::optional<std::string> httpsAddr;
  /// --upstream URL: where requests that match no route go in this run, in
  /// place of the stored setting ("" for nowhere).
  std::optional<std::string> upstreamURL;
  /// --cors: answer CORS requests in this run, whatever the stored setting.
  bool cors = false;
  /// --ephemeral: an in-memory database and a CA key held in memory alone:
  /// nothing is written, so nothing stays after the process, however it ends.
  bool ephemeral = false;
  /// --control-token-file FILE: the control API's token ("" for the
  /// environment's TAVOLIN_CONTROL_TOKEN, or none).
  std::string controlTokenFile;
  /// --control-on-listener: the control API on the HTTP/HTTPS listeners
  /// too, not only on the bridge's loopback address.
  bool controlOnListener = false;
  /// --journal N: how many exchanges the control API's journal keeps.
  std::optional<size_t> journal;
  /// --log text|json|off: the access log on standard output ("" for the
  /// default: text headless, off with a window). Not checked here.
  std::string log;

  /// True for a run set up from the command line (--routes, --http,
  /// --https or --ephemeral): a listener that cannot start at start-up
  /// then ends the run with status 1, as nobody is there to fix it.
  bool pipeline() const { return !routesFile.empty() || httpAddr || httpsAddr || ephemeral; }
};

/// The text of --help, ending with a line feed.
extern const std::string_view kUsage;

/// Reads the arguments after the program's name. Options take their value
/// as the next argument or after "=" ("--routes=ci.json"); a later option
/// replaces an earlier one. Errors: "unknown option --x", "unexpected
/// argument x", "--routes needs a file", "--http needs an address",
/// "--headless takes no value", "--journal needs a positive number", an
/// upstream URL that does not read (server::ParseUpstream's text).
Result<CommandLine> ParseCommandLine(std::span<const char* const> args);

}  // namespace tavolin::app
