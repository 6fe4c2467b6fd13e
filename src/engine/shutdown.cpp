// Shutting the engine down (engine.h, shutdown.h): the caller's thread stops
// the runs, waits for the pool threads and the compiler thread to destroy
// their contexts, and then ends the library with JS_ShutDown. Called by the
// shell before it leaves with _Exit, or by the exit handler.

#include "engine/shutdown.h"

#include <chrono>
#include <cstdlib>

#include "common/guarded.h"
#include "engine/compiler.h"
#include "engine/engine.h"
#include "engine/pool.h"
#include "engine/runner.h"

namespace tavolin::engine {

namespace {

// The whole shutdown: a host function stuck in a long call must not hold
// the exit up for long.
constexpr std::chrono::seconds kShutdownLimit{2};

struct Lifecycle {
  bool started = false;  // the exit handler is registered: engine threads may exist
  bool down = false;     // Shutdown has begun
};

Guarded<Lifecycle>& lifecycle() {
  static auto* l = new Guarded<Lifecycle>();  // never destroyed: the exit handler uses it
  return *l;
}

}  // namespace

void ensureExitHandler() {
  auto l = lifecycle().lock();
  if (l->started) return;
  l->started = true;
  std::atexit([] { Shutdown(); });
}

// At process exit the library's own statics are destroyed; no context may
// be alive by then. JS_ShutDown stops the library's helper threads first
// (their locks are among those statics); it needs every context gone, and
// the compiler's context may only go once no stencil made by it is alive
// (the compiler thread drops them all). When the threads are not gone in
// time, the library is left as it is: the process is about to end anyway.
void Shutdown() {
  {
    auto l = lifecycle().lock();
    bool started = l->started && !l->down;
    l->down = true;
    if (!started) return;
  }
  Clock::time_point deadline = Clock::now() + kShutdownLimit;
  if (stopPool(deadline) && stopCompiler(deadline)) JS_ShutDown();
}

}  // namespace tavolin::engine
