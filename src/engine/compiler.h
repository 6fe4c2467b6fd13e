#pragma once

// The compiler thread: one thread whose context lives until the engine shuts
// down. It compiles every stencil, and its runtime is the parent of every
// pool context, so the stencils (their sources and shared strings) always
// have a live runtime behind them, whatever pool threads come and go.
//
// Threads: every function here may be called from any thread but the
// compiler thread itself (which runs the jobs); the job queue and the
// thread's state are guarded by the compiler's one lock, not held while a
// job runs.

#include <chrono>

#include "engine/pool.h"

struct JSRuntime;

namespace tavolin::engine {

/// Runs `job` on the compiler thread with its context (null when that could
/// not be made); what the job returns is ignored, the context stays. After
/// stopCompiler the job runs at once on the caller's thread with null.
void submitCompileJob(Job job);

/// The parent runtime of every pool context, waiting for the compiler thread
/// to have made its context; null when that failed.
JSRuntime* compilerRuntime();

/// Engine shutdown: fails the queued jobs, drops every stencil and destroys
/// the compiler's context on its thread. True when that was done by
/// `deadline` (false also when the compiler never had a context).
bool stopCompiler(std::chrono::steady_clock::time_point deadline);

/// Drops the stencil of every compiled script (engine.cpp), on the compiler
/// thread before its runtime goes; runs fail from then on.
void releaseAllStencils();

}  // namespace tavolin::engine
