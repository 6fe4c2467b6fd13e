// The real window under Xvfb: GTK and WebKitGTK start, the packed page
// loads from the tavolin:// scheme, calls GetInfo through the bridge and
// gets its answer (it calls ListRoutes next).
// Skipped, with a message, where no Xvfb can start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "e2e/xvfb.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::app {
namespace {

using e2e::Xvfb;


TEST(AppWindow, FailsWithoutADisplay) {
  // GTK can be initialised once per process, so the failure runs in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    App app;
    Registry reg;
    EventHub hub;
    auto r = RunWindow(app, reg, hub);
    ::_exit(!r && r.error().message().find("display") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "RunWindow must fail, naming the display";
}

TEST(AppWindow, PageLoadsAndCallsGetInfo) {
  Xvfb x;
  std::string why;
  if (!x.Start(why)) GTEST_SKIP() << why;
  ::setenv("DISPLAY", x.Display().c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  // Software rendering: Xvfb has no GPU.
  ::setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  // No accessibility bridge: where a session bus answers, GTK's atk-bridge
  // connects to it through libdbus and keeps that connection past the
  // window, which LeakSanitizer reports as a leak (the library's, not ours).
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto st = store::Store::Open(":memory:");
  ASSERT_TRUE(st.has_value());
  auto srv = server::Server::New(**st);
  App app(**st, *srv, ":memory:");
  Registry reg;
  RegisterOperations(reg, app);
  EventHub hub;

  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> started{false};
  size_t subscribers = 0;
  WindowOptions opts;
  opts.onStarted = [&] { started = true; };
  opts.onCall = [&](const std::string& op) {
    std::lock_guard lock(mu);
    calls.push_back(op);
    // The page calls ListRoutes once GetInfo's answer has reached it.
    if (op == "ListRoutes") {
      subscribers = hub.Subscribers();  // the page asked for events first
      CloseWindow();
    }
  };
  opts.closeAfter = std::chrono::seconds(60);  // the page never called: give up
  auto r = RunWindow(app, reg, hub, opts);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, 0);
  EXPECT_TRUE(started);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"GetInfo", "ListRoutes"}))
      << "the page did not load, did not call GetInfo or did not get its answer";
  EXPECT_EQ(subscribers, 1u);
  EXPECT_EQ(hub.Subscribers(), 0u) << "the closed window's subscription is gone";
}

}  // namespace
}  // namespace tavolin::app
