#pragma once

// The engine's shutdown (engine::Shutdown in engine.h) and the exit handler
// that runs it for programs that return from main.
//
// Threads: ensureExitHandler may be called from any thread; it is called by
// the pool and the compiler before they make their first thread.

namespace tavolin::engine {

/// Registers the exit handler (std::atexit) once.
void ensureExitHandler();

}  // namespace tavolin::engine
