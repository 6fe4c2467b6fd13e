#pragma once

// A JSContext as the engine's threads own it: made on the thread it is bound
// to, with the heap bound, the native stack quota that fits the thread's
// stack, the internal job queue, the interrupt and GC callbacks and the
// global that anchors its zone; and the threads that carry such a context
// (the compiler thread and the pool threads), started with that stack.
//
// Threads: makeContext, destroyContext and zoneAnchor act on the calling
// thread's context only; startDetached may be called from any thread.

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct JSContext;
struct JSRuntime;
class JSObject;

namespace tavolin::engine {

/// Stack of a context's thread and the part of it that scripts may use;
/// the rest is room for host functions (SQLite, libcurl) at the deepest
/// point.
inline constexpr size_t kPoolStackSize = 8 * 1024 * 1024;
inline constexpr size_t kScriptStackQuota = 7 * 1024 * 1024;
/// The heap bound of one context (and so of one run).
inline constexpr uint32_t kHeapLimit = 256 * 1024 * 1024;
/// The process's malloc heap above which an allocating run is ended.
inline constexpr size_t kProcessMallocLimit = size_t(2) * 1024 * 1024 * 1024;
/// The process's resident memory above which an allocating run is ended.
inline constexpr size_t kProcessResidentLimit = size_t(4) * 1024 * 1024 * 1024;

/// A configured context for the calling thread, a child of `parent` (null:
/// a runtime of its own, the compiler's); initialises the library on first
/// use. Null when the library or the context could not be made.
JSContext* makeContext(JSRuntime* parent);
/// Destroys the calling thread's context and its zone anchor.
void destroyContext(JSContext* cx);

/// A global in the zone that this thread's context gives to every run's
/// global; null off the pool and compiler threads.
JSObject* zoneAnchor();

/// Starts a detached thread with kPoolStackSize of stack (the native stack
/// quota of its context is set to fit it) that runs self->*Fn(). False when
/// the thread could not be made.
template <class T, void (T::*Fn)()>
bool startDetached(T* self) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kPoolStackSize);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        (static_cast<T*>(p)->*Fn)();
        return nullptr;
      },
      self);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_detach(t);
  return true;
}

}  // namespace tavolin::engine
