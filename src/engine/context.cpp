// Making and configuring a JSContext (context.h), and the callbacks every
// context gets. Everything here runs on the thread that owns the context;
// the interrupt callback is asked for by the watchdog thread, but runs on
// the context's own.

#include "engine/context.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "engine/runner.h"

namespace tavolin::engine {

namespace {

bool initEngine() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = JS_Init(); });
  return ok;
}

// The process's resident memory, from /proc/self/statm; 0 when unknown.
size_t residentBytes() {
  int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  unsigned long long size = 0, resident = 0;
  if (sscanf(buf, "%llu %llu", &size, &resident) != 2) return 0;
  return size_t(resident) * size_t(sysconf(_SC_PAGESIZE));
}

// Near the heap bound the collector runs again and again without ever
// failing an allocation, and a script that allocates without end crawls
// instead of failing. So a collection that leaves the heap above 3/4 of
// the bound ends the run as out of memory.
//
// Memory that objects hold outside the collector's heap (ArrayBuffer
// contents, long strings) is not counted by the heap bound, and the engine
// reports no per-context figure for it. Allocating it makes the collector
// run, though; a collection that finds the process's malloc heap above
// kProcessMallocLimit ends the run that was allocating. So does a process
// grown beyond kProcessResidentLimit (many runs, each within its own bound,
// filling the machine together).
void gcCallback(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END) return;
  Runner* r = runnerOf(cx);
  if (!r || r->outOfMemory) return;
  struct mallinfo2 mi = mallinfo2();
  if (JS_GetGCParameter(cx, JSGC_BYTES) > uint64_t(kHeapLimit) / 4 * 3 ||
      mi.uordblks + mi.hblkhd > kProcessMallocLimit || residentBytes() > kProcessResidentLimit) {
    r->outOfMemory = true;
    JS_RequestInterruptCallback(cx);
  }
}

// The global that holds the zone of this thread's context: every run's
// global gets a new compartment (and realm) in this one zone. A zone per
// run would be cleaner to throw away, but the collector's triggers are per
// zone (a fresh zone never reaches its own), and work at every job-queue
// drain is per zone, so thousands of dead zones pile up between collections.
thread_local JS::PersistentRootedObject* tZoneAnchor = nullptr;

const JSClass kAnchorClass = {"anchor", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

}  // namespace

void destroyContext(JSContext* cx) {
  forgetNames();
  delete tZoneAnchor;
  tZoneAnchor = nullptr;
  JS_DestroyContext(cx);
}

JSContext* makeContext(JSRuntime* parent) {
  if (!initEngine()) return nullptr;
  JSContext* cx = JS_NewContext(JS::DefaultHeapMaxBytes, parent);
  if (!cx) return nullptr;
  JS_SetNativeStackQuota(cx, kScriptStackQuota);
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kHeapLimit);
  if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  JS_AddInterruptCallback(cx, interruptCallback);
  JS_SetGCCallback(cx, gcCallback, nullptr);

  JS::RealmOptions options;
  options.creationOptions().setNewCompartmentAndZone();
  JSObject* anchor = JS_NewGlobalObject(cx, &kAnchorClass, nullptr, JS::DontFireOnNewGlobalHook, options);
  if (!anchor) {
    JS_DestroyContext(cx);
    return nullptr;
  }
  tZoneAnchor = new JS::PersistentRootedObject(cx, anchor);
  return cx;
}

JSObject* zoneAnchor() { return tZoneAnchor ? tZoneAnchor->get() : nullptr; }

// Called on the context's thread when the watchdog (or the engine itself)
// asked for an interrupt. Returning false stops the script uncatchably; the
// request is renewed so that the script cannot run on past a later check.
bool interruptCallback(JSContext* cx) {
  Runner* r = runnerOf(cx);
  if (r && r->outOfMemory) {
    JS_RequestInterruptCallback(cx);
    return false;
  }
  if (!r || !r->alarm.fired.load()) return true;
  if (!r->interruptCaptured) {
    r->interruptCaptured = true;
    JS::RootedObject stack(cx);
    if (JS::CaptureCurrentStack(cx, &stack, JS::StackCapture(JS::MaxFrames(1))) && stack) {
      r->interruptFrame = frameText(cx, stack);
    }
    JS_ClearPendingException(cx);
  }
  JS_RequestInterruptCallback(cx);
  return false;
}

}  // namespace tavolin::engine
