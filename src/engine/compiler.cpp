// The compiler thread (compiler.h). Callers of Compile (any thread), pool
// threads asking for the parent runtime and the shutdown share its state
// under one lock; the compiler thread takes the lock only between jobs.

#include "engine/compiler.h"

#include <condition_variable>
#include <deque>

#include "common/guarded.h"
#include "engine/context.h"
#include "engine/runner.h"
#include "engine/shutdown.h"

namespace tavolin::engine {

namespace {

class Compiler {
 public:
  static Compiler& get() {
    static Compiler* c = [] {
      // The exit handler that tears the library down must exist as soon as
      // any context does, even when no script ever reaches the pool (every
      // source failed its syntax check).
      ensureExitHandler();
      return new Compiler();  // never destroyed
    }();
    return *c;
  }

  void submit(Job job) {
    {
      auto s = state_.lock();
      if (!s->stop) {
        s->queue.push_back(std::move(job));
        cv_.notify_one();
        return;
      }
    }
    job(nullptr);  // the engine has shut down
  }

  /// Destroys the context on its thread (engine shutdown); true when done.
  bool stop(Clock::time_point deadline) {
    auto s = state_.lock();
    if (!s->ready || !s->runtime) return false;
    s->stop = true;
    cv_.notify_all();
    return cv_.wait_until(s.unique(), deadline, [&] { return s->stopped; });
  }

  /// The parent runtime; null when its context could not be made.
  JSRuntime* runtime() {
    auto s = state_.lock();
    cv_.wait(s.unique(), [&] { return s->ready; });
    return s->runtime;
  }

 private:
  Compiler() {
    if (!startDetached<Compiler, &Compiler::work>(this)) state_.lock()->ready = true;
  }

  void work() {
    JSContext* cx = makeContext(nullptr);
    {
      auto s = state_.lock();
      s->runtime = cx ? JS_GetRuntime(cx) : nullptr;
      s->ready = true;
    }
    cv_.notify_all();
    while (true) {
      Job job;
      {
        auto s = state_.lock();
        cv_.wait(s.unique(), [&] { return !s->queue.empty() || s->stop; });
        if (s->stop) break;
        job = std::move(s->queue.front());
        s->queue.pop_front();
      }
      try {
        job(cx);  // the compiler's context is kept whatever the job says
      } catch (...) {
        // A job hands its outcome back itself (Compile's promise); one that
        // threw has lost it, and there is nobody else to tell. The jobs of
        // engine.cpp throw nothing but std::bad_alloc. The thread must go
        // on: every later compile waits for it.
      }
    }
    // Jobs queued behind the stop fail as if the engine had never started,
    // so that no Compile waits for them.
    std::deque<Job> left = std::move(state_.lock()->queue);
    for (Job& job : left) job(nullptr);
    releaseAllStencils();
    if (cx) destroyContext(cx);
    state_.lock()->stopped = true;
    cv_.notify_all();
  }

  struct State {
    std::deque<Job> queue;          // waiting for the thread, in arrival order
    bool ready = false;             // the thread has made its context (or failed to), or never started
    bool stop = false;              // the engine shuts down: the thread leaves, submit runs jobs at once
    bool stopped = false;           // the context and the stencils are gone
    JSRuntime* runtime = nullptr;   // the context's runtime; null when it could not be made
  };
  Guarded<State> state_;
  std::condition_variable cv_;  // the thread waits for jobs, callers for ready and stopped
};

}  // namespace

void submitCompileJob(Job job) { Compiler::get().submit(std::move(job)); }
JSRuntime* compilerRuntime() { return Compiler::get().runtime(); }
bool stopCompiler(Clock::time_point deadline) { return Compiler::get().stop(deadline); }

}  // namespace tavolin::engine
