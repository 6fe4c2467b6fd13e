/*
 * Turns the arguments into a CommandLine in one pass from left to right that ends at the first
 * error, and holds the help text. Each long option is split at its first "=" into a name and an
 * optional inline value, then handed to one of two lambdas: one for switches, one for options that
 * need a value. The second moves the loop's index on when it takes the following argument, so the
 * two share their position. File names and addresses are kept as text for the caller; only the
 * journal count and the upstream URL are checked beyond being present.
 */
#include "app/command_line.h"

#include <charconv>

#include "server/server.h"

namespace tavolin::app {

// Plain text that nothing ties to the code: the options are spelled again in ParseCommandLine, and
// the config keys and the default address again in the config and health commands. A change to one
// of them has to be made here as well.
const std::string_view kUsage =
    "Usage: tavolin [--headless] [--routes FILE] [--http ADDR] [--https ADDR] [--ephemeral]\n"
    "               [--upstream URL] [--cors] [--log text|json|off] [--control-token-file FILE]\n"
    "               [--control-on-listener] [--journal N]\n"
    "       tavolin config list | get KEY | set KEY VALUE | unset KEY\n"
    "       tavolin ca path | export [FILE] | trust [--nss] [--java KEYSTORE] | env\n"
    "       tavolin health [--http ADDR]\n"
    "\n"
    "A scriptable HTTP server workbench.\n"
    "\n"
    "Options:\n"
    "  --headless      serve without a window (the default when no display is set)\n"
    "  --routes FILE   replace the stored routes with those of FILE (a Tavolin\n"
    "                  export) at start, and again whenever FILE changes; a file\n"
    "                  that does not read keeps the routes in force\n"
    "  --http ADDR     the HTTP listener's address for this run (\"\" for none);\n"
    "                  the stored settings are not changed\n"
    "  --https ADDR    the same for the HTTPS listener\n"
    "  --upstream URL  pass requests that match no route on to URL (http or https)\n"
    "                  for this run, in place of the stored setting\n"
    "  --cors          answer CORS requests for this run: preflights get 204 and\n"
    "                  every answer lets the calling page's origin read it\n"
    "  --ephemeral     an in-memory database and CA key: the run leaves no secret\n"
    "                  behind, however it ends; with HTTPS on, the CA certificate\n"
    "                  (\"ca: PATH\") is in a temporary folder removed at exit\n"
    "  --log FORMAT    one line per exchange on standard output: text, json or off\n"
    "                  (default: text headless, off with a window)\n"
    "  --control-token-file FILE\n"
    "                  turn the control API on (/__tavolin/v1/...) with the token\n"
    "                  in FILE (or in $TAVOLIN_CONTROL_TOKEN); callers send\n"
    "                  Authorization: Bearer TOKEN\n"
    "  --control-on-listener\n"
    "                  serve the control API on the HTTP/HTTPS listeners too, not\n"
    "                  only on the page's loopback address\n"
    "  --journal N     the control API keeps the last N exchanges (default 10000)\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Commands:\n"
    "  config list         every setting as KEY=VALUE\n"
    "  config get KEY      one setting's value\n"
    "  config set KEY VALUE\n"
    "                      change a setting, with the checks of the settings\n"
    "                      dialog's Apply; prints what changed. Refused while a\n"
    "                      running Tavolin serves the database. Keys: http_addr,\n"
    "                      https_addr, timeout_ms, upnp_http, upnp_http_port,\n"
    "                      upnp_http_port_auto, upnp_https, upnp_https_port,\n"
    "                      upnp_https_port_auto, upstream_url, upstream_record;\n"
    "                      flags are 1 or 0, an empty port picks a random one\n"
    "  config unset KEY    the setting back to its default\n"
    "  ca path             write the local CA's certificate (made on first use)\n"
    "                      beside the database and print its path\n"
    "  ca export [FILE]    the certificate in PEM, to FILE or standard output\n"
    "  ca trust            trust the CA in the system's store (asks through pkexec\n"
    "                      when not root) and in ~/.pki/nssdb when it exists\n"
    "  ca trust --nss      only in the user's NSS database (~/.pki/nssdb, made\n"
    "                      when missing), which Chromium reads\n"
    "  ca trust --java KEYSTORE\n"
    "                      only in a Java key store, through keytool (password:\n"
    "                      $TAVOLIN_STOREPASS, else changeit)\n"
    "  ca env              shell lines that make curl, Python (requests) and Node\n"
    "                      trust the CA: eval \"$(tavolin ca env)\"\n"
    "  health [--http ADDR]\n"
    "                      GET /__tavolin/health of ADDR (default 127.0.0.1:8787):\n"
    "                      exit 0 when Tavolin answers 200, 1 otherwise\n"
    "\n"
    "Files:\n"
    "  The database is $TAVOLIN_DB when set, else tavolin.db in the data directory\n"
    "  ($XDG_DATA_HOME/tavolin or ~/.local/share/tavolin). Listener addresses and\n"
    "  the script time limit are settings kept in the database (default HTTP\n"
    "  address 127.0.0.1:8787). With HTTPS on, start-up prints \"ca: PATH\", the CA\n"
    "  certificate's file.\n"
    "\n"
    "Exit status:\n"
    "  0 after SIGINT or SIGTERM (or when the window closes), 1 when start-up\n"
    "  fails (the database, the routes file, and with --routes, --http, --https\n"
    "  or --ephemeral also a listener that cannot start), 2 for a bad command\n"
    "  line.\n";

// The program's name must already be left off, since args[0] is read as an option. An option given
// twice keeps its last value. --help and --version only set their fields and parsing goes on, so
// "--help --bogus" is still an error.
Result<CommandLine> ParseCommandLine(std::span<const char* const> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Of the arguments without two dashes only "-h" is accepted. "-x" is reported as an unknown
    // option, while a lone "-" or a plain word is an unexpected argument; a command word such as
    // "config" would end here too, so commands have to be picked out before this parser runs.
    if (!arg.starts_with("--")) {
      if (arg == "-h") {
        cl.help = true;
        continue;
      }
      if (arg.starts_with("-") && arg.size() > 1) return fail("unknown option " + std::string(arg));
      return fail("unexpected argument " + std::string(arg));
    }
    std::string_view name = arg;
    std::optional<std::string_view> inlineValue;
    if (size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    auto flag = [&](bool& out) -> Result<void> {
      // Even an empty inline value is refused, so "--cors=" fails just as "--cors=1" does.
      if (inlineValue) return fail(std::string(name) + " takes no value");
      out = true;
      return {};
    };
    // The value after "=" or the next argument, which may be empty ("" for
    // no listener) but is never taken from the next option.
    auto value = [&](std::string_view what) -> Result<std::string> {
      if (inlineValue) return std::string(*inlineValue);
      // In "--http --https ADDR" the first option fails with "--http needs an address" rather than
      // swallowing the second. A value that itself begins with two dashes can still be given
      // inline, as in "--routes=--odd".
      if (i + 1 >= args.size() || std::string_view(args[i + 1]).starts_with("--")) {
        return fail(std::string(name) + " needs " + std::string(what));
      }
      // Moving i here makes the loop skip the value, which would otherwise be parsed as an
      // argument of its own.
      return std::string(args[++i]);
    };
    if (name == "--help") {
      TAVOLIN_TRY(flag(cl.help));
    } else if (name == "--version") {
      TAVOLIN_TRY(flag(cl.version));
    } else if (name == "--headless") {
      TAVOLIN_TRY(flag(cl.headless));
    } else if (name == "--ephemeral") {
      TAVOLIN_TRY(flag(cl.ephemeral));
    } else if (name == "--cors") {
      TAVOLIN_TRY(flag(cl.cors));
    } else if (name == "--routes") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.routesFile, value("a file"));
      // The value lambda lets an empty string through for the sake of the addresses, so options
      // that name a file have to refuse it themselves; this catches both "--routes=" and an empty
      // next argument.
      if (cl.routesFile.empty()) return fail("--routes needs a file");
    } else if (name == "--http") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.httpAddr, value("an address"));
    } else if (name == "--https") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.httpsAddr, value("an address"));
    } else if (name == "--control-token-file") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.controlTokenFile, value("a file"));
      if (cl.controlTokenFile.empty()) return fail("--control-token-file needs a file");
    } else if (name == "--control-on-listener") {
      TAVOLIN_TRY(flag(cl.controlOnListener));
    } else if (name == "--journal") {
      TAVOLIN_ASSIGN_OR_RETURN(std::string n, value("a positive number"));
      size_t v = 0;
      // from_chars takes neither white space nor a sign for an unsigned type, so " 5", "+5" and
      // "-1" fail. "10k" stops before the end, a number too big for size_t sets ec, and 0 is
      // refused by its own test. cl.journal is assigned only after all of these pass.
      auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
      if (n.empty() || ec != std::errc() || end != n.data() + n.size() || v == 0) {
        return fail("--journal needs a positive number");
      }
      cl.journal = v;
    } else if (name == "--log") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.log, value("text, json or off"));
    } else if (name == "--upstream") {
      TAVOLIN_ASSIGN_OR_RETURN(cl.upstreamURL, value("a URL"));
      // Parsed only to refuse a bad URL as a command line error; the result is dropped and the
      // text is what is kept. An empty value skips the check but still leaves the optional set,
      // which differs from the option not being given.
      if (!cl.upstreamURL->empty()) TAVOLIN_TRY(server::ParseUpstream(*cl.upstreamURL));
    } else {
      // Names the option without its inline value: "--bogus=abc" is reported as "--bogus".
      return fail("unknown option " + std::string(name));
    }
  }
  return cl;
}

}  // namespace tavolin::app
