// The entry point. Headless mode (no display, or --headless): start the
// core, serve the page on the loopback bridge, print what is served, and
// run until SIGINT or SIGTERM. SIGHUP rebuilds the route table from the
// database.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "app/app.h"
#include "app/startup.h"

namespace {

constexpr const char* kUsage =
    "Usage: tavolin [--headless]\n"
    "\n"
    "A scriptable HTTP server workbench.\n"
    "\n"
    "  --headless   serve without a window (the default when no display is set)\n"
    "  --help       print this help and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "The database is $TAVOLIN_DB when set, else tavolin.db in the data directory\n"
    "($XDG_DATA_HOME/tavolin or ~/.local/share/tavolin). Listener addresses and\n"
    "the script time limit are settings kept in the database (default HTTP\n"
    "address 127.0.0.1:8787).\n";

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

void printStatus(const tavolin::server::Status& st, bool httpsWanted) {
  if (!st.HTTPAddr.empty()) std::printf("http: listening on %s\n", st.HTTPAddr.c_str());
  if (!st.HTTPError.empty()) std::printf("http: %s\n", st.HTTPError.c_str());
  if (!st.HTTPSAddr.empty()) std::printf("https: listening on %s\n", st.HTTPSAddr.c_str());
  if (!st.HTTPSError.empty()) std::printf("https: %s\n", st.HTTPSError.c_str());
  if (st.HTTPAddr.empty() && st.HTTPError.empty() && !httpsWanted) std::printf("http: no listener configured\n");
  std::fflush(stdout);
}

// Runs the core without a window until SIGINT or SIGTERM.
int runHeadless() {
  // Signals are taken by sigwait on this thread alone; every thread started
  // from here on inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  tavolin::app::App app;
  tavolin::app::Registry reg;
  tavolin::app::RegisterOperations(reg, app);
  tavolin::app::EventHub hub;

  tavolin::app::StartupHooks hooks;
  hooks.logError = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  // Without an attached page there is nobody to encode the entry for.
  hooks.onEntry = [&hub](const tavolin::server::Entry& e) {
    if (hub.Subscribers() > 0) hub.Publish("request", boost::json::value(tavolin::server::ToJSON(e)));
  };
  auto core = tavolin::app::startup(hooks);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().message().c_str());
    return 1;
  }
  app.Attach(*(*core)->st, *(*core)->srv, (*core)->dbPath);
  std::printf("Tavolin %s (headless)\ndatabase: %s\n", TAVOLIN_VERSION, (*core)->dbPath.c_str());
  auto settings = (*core)->srv->LoadSettings();
  printStatus(tavolin::app::applyListeners(*(*core)->srv), !settings.HTTPSAddr.empty());
  auto bridge = tavolin::app::StartHeadlessBridge(app, reg, hub, tavolin::app::BridgeAddressFromEnv());
  if (bridge) {
    std::printf("page: %s\n", (*bridge)->URL().c_str());
  } else {
    std::printf("page: %s\n", bridge.error().message().c_str());
  }
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGHUP) {
      auto loaded = (*core)->srv->Reload();
      if (!loaded) std::fprintf(stderr, "%s\n", std::move(loaded).error().wrap("load routes").message().c_str());
      else std::printf("routes reloaded\n");
      std::fflush(stdout);
      continue;
    }
    break;
  }
  if (bridge) bridge->reset();
  app.Detach();
  tavolin::app::shutdown(**core);
  std::printf("stopped\n");
  std::fflush(stdout);
  std::fflush(stderr);
  // The listeners are stopped and the database closed; script runs still
  // sleeping on the engine's pool are not waited for.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  bool headless = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tavolin %s\n", TAVOLIN_VERSION);
      return 0;
    }
    if (arg == "--headless") {
      headless = true;
      continue;
    }
    std::fprintf(stderr, "tavolin: unknown option %s\n\n%s", argv[i], kUsage);
    return 2;
  }
  if (!hasDisplay()) headless = true;
  // The window comes here: if (!headless) return runWindow(argc, argv);
  (void)headless;
  return runHeadless();
}
