// The entry point. Both modes start the core (database, server, listeners)
// and print what is served. Window mode (a display is set): the Tavolin
// window until it is closed. Headless mode (no display, or --headless): the
// page on the loopback bridge until SIGINT or SIGTERM. In both, SIGHUP
// rebuilds the route table from the database. With --routes FILE the
// file's routes replace the stored ones at start and whenever it changes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <span>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "app/app.h"
#include "app/ca_files.h"
#include "app/cli.h"
#include "app/startup.h"
#include "common/file.h"
#include "control/control.h"
#include "engine/engine.h"

namespace {

bool hasDisplay() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

// Listener errors go to `errors`: standard output where they are news for
// the page's user, standard error where they end the run.
void printStatus(const tavolin::server::Status& st, bool httpsWanted, std::FILE* errors) {
  if (!st.HTTPAddr.empty()) std::printf("http: listening on %s\n", st.HTTPAddr.c_str());
  if (!st.HTTPError.empty()) std::fprintf(errors, "http: %s\n", st.HTTPError.c_str());
  if (!st.HTTPSAddr.empty()) std::printf("https: listening on %s\n", st.HTTPSAddr.c_str());
  if (!st.HTTPSError.empty()) std::fprintf(errors, "https: %s\n", st.HTTPSError.c_str());
  if (st.HTTPAddr.empty() && st.HTTPError.empty() && !httpsWanted) std::printf("http: no listener configured\n");
  std::fflush(stdout);
}

// "ca: PATH": the CA certificate as a file that clients can be given.
void printCAFile(tavolin::app::Core& core) {
  auto path = tavolin::app::WriteCAFile(core);
  if (path) std::printf("ca: %s\n", path->c_str());
  else std::fprintf(stderr, "ca: %s\n", path.error().message().c_str());
  std::fflush(stdout);
}

// SIGINT, SIGTERM and SIGHUP reach a handler that writes the signal's number
// into a pipe; waitForStop reads it on an ordinary thread. (Blocking the
// signals and taking them with sigwait is not enough: libraries start
// threads of their own before main, and a signal delivered to one of them
// would end the process.)
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t n = ::write(gSignalPipe[1], &b, 1);
  (void)n;
  errno = saved;
}

// Without the pipe no signal would reach waitForStop (SIGTERM would be
// lost, or end the process with nothing shut down), so start-up fails:
// "catch signals: pipe2: too many open files".
tavolin::Result<void> catchSignals() {
  signal(SIGPIPE, SIG_IGN);
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) {
    return tavolin::fail("catch signals: pipe2: " + tavolin::osErrorText(errno));
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (sigaction(sig, &sa, nullptr) != 0) {
      return tavolin::fail("catch signals: sigaction: " + tavolin::osErrorText(errno));
    }
  }
  return {};
}

// catchSignals, its error on standard error; false then.
bool signalsCaught() {
  auto caught = catchSignals();
  if (!caught) std::fprintf(stderr, "%s\n", caught.error().message().c_str());
  return caught.has_value();
}

// Waits for signals: SIGHUP rebuilds the route table, SIGINT and SIGTERM
// return.
void waitForStop(tavolin::server::Server& srv) {
  for (;;) {
    // Wait in poll, which ends with EINTR after any handler, and read only
    // then: a read would be restarted (SA_RESTART), so a handler that a
    // runtime defers to the end of the interrupted call (ThreadSanitizer
    // does) would never run and never write the byte this read waits for.
    pollfd ready{gSignalPipe[0], POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    unsigned char sig = 0;
    ssize_t n = ::read(gSignalPipe[0], &sig, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    if (sig != SIGHUP) return;
    auto loaded = srv.Reload();
    if (!loaded) std::fprintf(stderr, "%s\n", std::move(loaded).error().wrap("load routes").message().c_str());
    else std::printf("routes reloaded\n");
    std::fflush(stdout);
  }
}

// The App, its operations and the event hub, shared by both modes.
struct Shell {
  tavolin::app::CommandLine cl;
  tavolin::app::App app;
  tavolin::app::Registry reg;
  tavolin::app::EventHub hub;
  // Lives as long as the process; stopped first at shutdown.
  std::unique_ptr<tavolin::upnp::Manager> upnp = tavolin::app::newManager();
  std::unique_ptr<tavolin::app::Core> core;
  std::unique_ptr<tavolin::app::FileWatch> routesWatch;
  // The control API (token set: its journal records every exchange) and
  // the access log; made by start before any request is served.
  std::string controlToken;
  std::unique_ptr<tavolin::control::Journal> journal;
  std::unique_ptr<tavolin::control::AccessLog> accessLog;
  tavolin::control::LogFormat logFormat = tavolin::control::LogFormat::kOff;
  std::unique_ptr<tavolin::control::Service> control;

  explicit Shell(tavolin::app::CommandLine c) : cl(std::move(c)) {
    tavolin::app::RegisterOperations(reg, app);
    tavolin::app::hookForwarding(app, *upnp, {cl.httpAddr, cl.httpsAddr, cl.upstreamURL, cl.cors});
  }

  // The routes file again, after a change on disk; on the watcher's thread.
  // A file that does not read leaves the routes in force.
  void reloadRoutesFile() {
    auto routes = tavolin::app::ReadRoutesFile(cl.routesFile);
    if (!routes) {
      std::fprintf(stderr, "%s (the routes in force stay)\n",
                   std::move(routes).error().wrap("read routes").message().c_str());
    } else {
      printProblems(*routes);
      if (auto replaced = tavolin::app::ReplaceRoutes(*core->st, *core->srv, std::move(routes->Routes)); !replaced) {
        std::fprintf(stderr, "%s (the routes in force stay)\n",
                     std::move(replaced).error().wrap("replace routes").message().c_str());
      } else {
        std::fprintf(stderr, "%s\n", tavolin::app::RoutesSummary(*routes, *replaced, cl.routesFile).c_str());
      }
    }
    std::fflush(stdout);
    std::fflush(stderr);
  }

  // What the routes file's checks found, one line each on standard error.
  static void printProblems(const tavolin::app::RoutesFile& file) {
    for (const std::string& line : file.Problems) std::fprintf(stderr, "%s\n", line.c_str());
  }

  // Start-up: the routes file, database, server, seeded route, route table,
  // listeners. Prints what is served. False after a fatal error (already
  // printed).
  bool start(const char* mode) {
    auto token = tavolin::control::LoadToken(cl.controlTokenFile);
    if (!token) {
      std::fprintf(stderr, "%s\n", token.error().message().c_str());
      return false;
    }
    controlToken = std::move(*token);
    journal = std::make_unique<tavolin::control::Journal>(cl.journal.value_or(tavolin::control::kJournalCapacity));
    // Headless, standard output is the run's log; with a window, nobody reads it.
    logFormat = std::string_view(mode) == "headless" ? tavolin::control::LogFormat::kText
                                                     : tavolin::control::LogFormat::kOff;
    if (!cl.log.empty()) logFormat = *tavolin::control::ParseLogFormat(cl.log);
    accessLog = std::make_unique<tavolin::control::AccessLog>(logFormat, stdout);
    // Read before anything is opened, so a broken file changes nothing.
    tavolin::app::RoutesFile fileRoutes;
    if (!cl.routesFile.empty()) {
      auto routes = tavolin::app::ReadRoutesFile(cl.routesFile);
      if (!routes) {
        std::fprintf(stderr, "%s\n", std::move(routes).error().wrap("read routes").message().c_str());
        return false;
      }
      fileRoutes = std::move(*routes);
      printProblems(fileRoutes);
    }
    tavolin::app::StartupHooks hooks;
    hooks.logError = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    // Without an attached page there is nobody to queue the entry for.
    hooks.onEntry = [this, record = !controlToken.empty()](const std::shared_ptr<const tavolin::server::Entry>& e) {
      if (hub.Subscribers() > 0) hub.PublishEntry(e);
      // The journal's form is made once for both of its readers; the text
      // log reads the entry itself.
      std::shared_ptr<const tavolin::server::Entry> kept;
      if (record || logFormat == tavolin::control::LogFormat::kJSON) kept = tavolin::control::JournalForm(*e);
      if (record) journal->Add(kept);
      if (logFormat != tavolin::control::LogFormat::kOff) accessLog->Write(kept ? kept : e);
    };
    hooks.upnp = upnp.get();
    hooks.onUPnP = [this](const tavolin::upnp::Status& s) { hub.Publish("upnp", tavolin::upnp::ToJSON(s)); };
    hooks.ephemeral = cl.ephemeral;
    auto started = tavolin::app::startup(hooks);
    if (!started) {
      std::fprintf(stderr, "%s\n", started.error().message().c_str());
      return false;
    }
    core = std::move(*started);
    app.Attach(*core->st, *core->srv, core->dbPath);
    std::printf("Tavolin %s (%s)\ndatabase: %s\n", TAVOLIN_VERSION, mode, core->dbPath.c_str());
    if (!cl.routesFile.empty()) {
      auto replaced = tavolin::app::ReplaceRoutes(*core->st, *core->srv, std::move(fileRoutes.Routes));
      if (!replaced) {
        std::fprintf(stderr, "%s\n", std::move(replaced).error().wrap("replace routes").message().c_str());
        stop(1);
      }
      std::fprintf(stderr, "%s\n", tavolin::app::RoutesSummary(fileRoutes, *replaced, cl.routesFile).c_str());
      std::fflush(stderr);
      app.SetRoutesFile(cl.routesFile);
    }
    tavolin::control::Options options;
    options.token = controlToken;
    options.onListener = cl.controlOnListener;
    options.version = TAVOLIN_VERSION;
    options.routesFile = cl.routesFile;
    control = std::make_unique<tavolin::control::Service>(app, *core->st, *core->srv, *journal, std::move(options));
    core->srv->OnReserved(control->Handler(tavolin::control::Where::kListener));
    tavolin::app::ListenOverride listen{cl.httpAddr, cl.httpsAddr, cl.upstreamURL, cl.cors};
    auto settings = listen.apply(core->srv->LoadSettings());
    auto status = tavolin::app::applyListeners(*core->srv, *upnp, listen);
    printStatus(status, !settings.HTTPSAddr.empty(), cl.pipeline() ? stderr : stdout);
    if (!status.HTTPSAddr.empty()) printCAFile(*core);
    if (cl.pipeline() && (!status.HTTPError.empty() || !status.HTTPSError.empty())) stop(1);
    if (!cl.routesFile.empty()) {
      auto watch = tavolin::app::FileWatch::Start(cl.routesFile, std::chrono::milliseconds(100),
                                                  [this] { reloadRoutesFile(); });
      if (!watch) {
        std::fprintf(stderr, "%s\n", std::move(watch).error().wrap("watch routes").message().c_str());
        stop(1);
      }
      routesWatch = std::move(*watch);
    }
    return true;
  }

  // Shutdown in order, then leave at once: the listeners are stopped, the
  // database closed and the script engine shut down (its runs stopped, for
  // at most 2 s); _Exit runs no exit handler, so the engine's is not left to
  // do it.
  [[noreturn]] void stop(int status) {
    // First: a replacement in progress finishes on the open store.
    routesWatch.reset();
    if (control) control->Stop();
    app.Detach();
    if (core) tavolin::app::shutdown(*core);
    // What the listeners recorded last is written before the process ends.
    if (accessLog) accessLog->Stop();
    tavolin::engine::Shutdown();
    std::printf("stopped\n");
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
};

// Runs the core without a window until SIGINT or SIGTERM.
int runHeadless(tavolin::app::CommandLine cl) {
  if (!signalsCaught()) return 1;
  Shell shell(std::move(cl));
  if (!shell.start("headless")) return 1;
  auto bridge = tavolin::app::StartHeadlessBridge(shell.app, shell.reg, shell.hub, tavolin::app::BridgeAddressFromEnv(),
                                                  shell.control->Handler(tavolin::control::Where::kBridge));
  if (bridge) {
    // An upstream there would hand the page's operations to the listener.
    if (auto kept = shell.core->srv->ForbidUpstream((*bridge)->Address()); !kept)
      std::fprintf(stderr, "%s\n", kept.error().message().c_str());
    std::printf("page: %s\n", (*bridge)->URL().c_str());
    // The address, never the token.
    if (!shell.controlToken.empty()) std::printf("control: http://%s/__tavolin/\n", (*bridge)->Address().c_str());
  } else if (bridge.error().is(tavolin::app::kNoToken)) {
    // The token guards every operation: start-up fails rather than go on
    // with a page nobody may open, or one anybody could guess.
    std::fprintf(stderr, "%s\n", bridge.error().message().c_str());
    shell.stop(1);
  } else {
    std::printf("page: %s\n", bridge.error().message().c_str());
  }
  std::fflush(stdout);
  waitForStop(*shell.core->srv);
  if (bridge) bridge->reset();
  shell.stop(0);
}

// Runs the core with the window until the window closes (or SIGINT/SIGTERM
// closes it). A window that cannot start ends the process with status 1.
int runWindow(tavolin::app::CommandLine cl) {
  if (!signalsCaught()) return 1;
  Shell shell(std::move(cl));
  if (!shell.start("window")) return 1;
  auto window = tavolin::app::LoadWindow();
  if (!window) {
    std::fprintf(stderr, "Error: %s\n", window.error().message().c_str());
    shell.stop(1);
  }
  std::thread signals([&shell, close = window->Close] {
    waitForStop(*shell.core->srv);
    close();
  });
  signals.detach();
  auto ran = window->Run(shell.app, shell.reg, shell.hub, {});
  if (!ran) {
    std::fprintf(stderr, "Error: %s\n", ran.error().message().c_str());
    shell.stop(1);
  }
  shell.stop(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::span<const char* const> args(argv + 1, static_cast<size_t>(argc - 1));
  if (auto status = tavolin::app::RunCommand(args)) return *status;
  auto cl = tavolin::app::ParseCommandLine(args);
  if (cl && !cl->log.empty()) {
    if (auto f = tavolin::control::ParseLogFormat(cl->log); !f) cl = tavolin::fail(f.error());
  }
  if (!cl) {
    std::fprintf(stderr, "tavolin: %s\n\n", cl.error().message().c_str());
    std::fwrite(tavolin::app::kUsage.data(), 1, tavolin::app::kUsage.size(), stderr);
    return 2;
  }
  if (cl->help) {
    std::fwrite(tavolin::app::kUsage.data(), 1, tavolin::app::kUsage.size(), stdout);
    return 0;
  }
  if (cl->version) {
    std::printf("tavolin %s\n", TAVOLIN_VERSION);
    return 0;
  }
  bool headless = cl->headless || !hasDisplay();
  return headless ? runHeadless(std::move(*cl)) : runWindow(std::move(*cl));
}
