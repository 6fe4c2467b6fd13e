#pragma once

// The script pool: threads that each own one JSContext (a context is bound
// to the thread that made it). A pool context is a child of the compiler's
// runtime and costs well under a megabyte when idle (the self-hosted code is
// shared), so the bound is set high enough for a thousand runs sleeping at
// once; stacks are reserved, not committed. Jobs queue in arrival order and
// run on at most one thread per usable core, not counting runs blocked in
// ctx.sleep or ctx.fetch (BlockingScope) or running past kLongRun: those
// never hold up other runs until kMaxPoolThreads is reached. Threads are
// made on demand and retire after kIdleRetire without work.
//
// Threads: submitJob may be called from any thread (pool threads included).
// The queue is guarded by one mutex; jobs run without it.

#include <atomic>
#include <chrono>
#include <functional>

struct JSContext;
class JSObject;

namespace tavolin::engine {

inline constexpr int kMaxPoolThreads = 1024;
inline constexpr std::chrono::seconds kIdleRetire{30};
/// A run computing for longer than this no longer counts against the
/// cores; the monitor looks every kMonitorTick while jobs run.
inline constexpr std::chrono::nanoseconds kLongRun = std::chrono::milliseconds(10);
inline constexpr std::chrono::milliseconds kMonitorTick{5};
/// Stack of a pool thread and the part of it that scripts may use; the
/// rest is room for host functions (SQLite, libcurl) at the deepest point.
inline constexpr size_t kPoolStackSize = 8 * 1024 * 1024;
inline constexpr size_t kScriptStackQuota = 7 * 1024 * 1024;
/// The heap bound of one context (and so of one run).
inline constexpr uint32_t kHeapLimit = 256 * 1024 * 1024;
/// The process's malloc heap above which an allocating run is ended.
inline constexpr size_t kProcessMallocLimit = size_t(2) * 1024 * 1024 * 1024;
/// The process's resident memory above which an allocating run is ended.
inline constexpr size_t kProcessResidentLimit = size_t(4) * 1024 * 1024 * 1024;

/// A job gets the thread's context, or null when none could be made. It
/// returns true when the context must be dropped afterwards (its state is
/// suspect: a run that timed out, ran out of memory or panicked); the
/// thread then makes a fresh one for its next job.
using Job = std::function<bool(JSContext*)>;

void submitJob(Job job);

/// Marks the calling pool thread as waiting (ctx.sleep, ctx.fetch) for its
/// lifetime, so that the queue gets another thread meanwhile. Does nothing
/// on other threads.
struct BlockingScope {
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

/// A global in the zone that this thread's context gives to every run's
/// global; null off the pool and compiler threads.
JSObject* zoneAnchor();

/// Drops the stencil of every compiled script (at process exit, on the
/// compiler thread, before its runtime goes); runs fail from then on.
void releaseAllStencils();
/// Runs `job` on the compiler thread, whose context lives as long as the
/// process and is the parent of every pool context. Stencils are made there.
void submitCompileJob(Job job);

}  // namespace tavolin::engine
