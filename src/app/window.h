#pragma once

// The window transport (GTK 3, WebKitGTK 4.1): its options, its entry
// points, and the loader of the module it lives in. No GTK type appears
// here; only window_gtk.cpp sees GTK.

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace tavolin::app {

class App;
class Registry;
class EventHub;

/// Options of the window.
struct WindowOptions {
  /// Called on the GTK main thread once the window is shown (start-up may
  /// run here or on a thread of its own).
  std::function<void()> onStarted;
  /// Called after every call a page made, on the worker thread, with the
  /// operation's name (tests watch for GetInfo).
  std::function<void(const std::string& op)> onCall;
  /// Closes the window after this long (0: never). For tests.
  std::chrono::milliseconds closeAfter{0};
};

/// Opens the Tavolin window (GTK 3, WebKitGTK 4.1) with the page and runs
/// the GTK main loop on the calling thread until the window is closed.
/// Operations run on a pool of worker threads, never on the GTK main
/// thread. Returns 0 when the window was closed; an error when GTK cannot
/// start (no display) or WebKit cannot be set up. Call at most once per
/// process, from the main thread.
Result<int> RunWindow(App& app, Registry& reg, EventHub& hub, const WindowOptions& opts = {});

/// Asks the running window to close (any thread); no-op without a window.
void CloseWindow();

/// The window lives in a module of its own (libtavolin_window.so beside the
/// executable), loaded only when a window is wanted, so that headless mode
/// loads no GTK or WebKit at all.
struct WindowAPI {
  Result<int> (*Run)(App& app, Registry& reg, EventHub& hub, const WindowOptions& opts);
  void (*Close)();
};

/// Loads the window module. Errors: "load the window module: ..." with the
/// loader's text. Call from the main thread.
Result<WindowAPI> LoadWindow();

}  // namespace tavolin::app
