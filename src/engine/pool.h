#pragma once

// The script pool: threads that each own one JSContext (a context is bound
// to the thread that made it). A pool context is a child of the compiler's
// runtime and costs well under a megabyte when idle (the self-hosted code is
// shared), so the bound is set high enough for a thousand runs sleeping at
// once; stacks are reserved, not committed. Jobs queue in arrival order and
// run on at most one thread per usable core, not counting runs blocked in
// ctx.sleep or ctx.fetch (BlockingScope) or computing past kLongRun: those
// never hold up other runs until kMaxPoolThreads is reached. Threads are
// made on demand and retire after kIdleRetire without work.
//
// Threads: submitJob and stopPool may be called from any thread (pool
// threads included, not stopPool); BlockingScope is meant for pool threads.
// The queue and the scheduler's counters are guarded by the pool's one
// mutex; jobs run without it.

#include <chrono>
#include <functional>

struct JSContext;

namespace tavolin::engine {

inline constexpr int kMaxPoolThreads = 1024;
inline constexpr std::chrono::seconds kIdleRetire{30};
/// A run that has used this much CPU time no longer counts against the
/// cores; the monitor looks every kMonitorTick while jobs run.
inline constexpr std::chrono::nanoseconds kLongRun = std::chrono::milliseconds(10);
inline constexpr std::chrono::milliseconds kMonitorTick{5};

/// A job gets the thread's context, or null when none could be made. It
/// returns true when the context must be dropped afterwards (its state is
/// suspect: a run that timed out, ran out of memory or panicked); the
/// thread then makes a fresh one for its next job.
using Job = std::function<bool(JSContext*)>;

/// Queues `job` for a pool thread; once the pool is stopping, runs it at
/// once on the caller's thread with a null context.
void submitJob(Job job);

/// Engine shutdown: stops the runs (every armed alarm fires), lets idle
/// threads leave and waits until every pool thread has destroyed its
/// context, at most until `deadline`. True when all are gone.
bool stopPool(std::chrono::steady_clock::time_point deadline);

/// Marks the calling pool thread as waiting (ctx.sleep, ctx.fetch) for its
/// lifetime, so that the queue gets another thread meanwhile. Does nothing
/// on other threads.
struct BlockingScope {
  BlockingScope();
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;
};

}  // namespace tavolin::engine
