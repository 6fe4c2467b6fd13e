#include "engine/pool.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "common/cpu.h"
#include "engine/runner.h"

namespace tavolin::engine {

namespace {

// ---- watchdog ----------------------------------------------------------------

// One thread that sleeps until the earliest armed alarm and interrupts its
// context. Disarming takes the same lock as firing, so once disarmAlarm
// returns the watchdog no longer touches that context.
class Watchdog {
 public:
  static Watchdog& get() {
    static Watchdog* w = new Watchdog();  // never destroyed: threads may outlive main
    return *w;
  }

  // The thread is woken only when the new alarm is due before the time it
  // already sleeps until; runs of one time limit arm in ascending order, so
  // almost no run pays for a wake-up.
  void arm(Alarm* a) {
    std::lock_guard lock(mu_);
    alarms_.emplace(a->at, a);
    if (a->at < wakeAt_) cv_.notify_one();
  }

  /// Fires every armed alarm now (process exit).
  void fireAll() {
    std::lock_guard lock(mu_);
    for (auto& [at, a] : alarms_) {
      a->fired.store(true);
      JS_RequestInterruptCallback(a->cx);
    }
    alarms_.clear();
  }

  void disarm(Alarm* a) {
    std::lock_guard lock(mu_);
    auto [lo, hi] = alarms_.equal_range(a->at);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == a) {
        alarms_.erase(it);
        break;
      }
    }
  }

 private:
  Watchdog() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    std::unique_lock lock(mu_);
    while (true) {
      auto now = Clock::now();
      if (alarms_.empty() || now < alarms_.begin()->first) {
        // Idle, it looks again within a second; an alarm due earlier than
        // that wakes it (arm).
        wakeAt_ = now + std::chrono::seconds(1);
        if (!alarms_.empty()) wakeAt_ = std::min(wakeAt_, alarms_.begin()->first);
        cv_.wait_until(lock, wakeAt_);
        continue;
      }
      auto it = alarms_.begin();
      Alarm* a = it->second;
      alarms_.erase(it);
      a->fired.store(true);
      JS_RequestInterruptCallback(a->cx);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Alarm*> alarms_;
  Clock::time_point wakeAt_ = Clock::time_point::min();
};

// ---- contexts ----------------------------------------------------------------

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

void destroyContext(JSContext* cx) {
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

// Starts a detached thread with the pool's stack size (the native stack
// quota of its context is set to fit it) that runs self->*Fn().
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

// ---- compiler ----------------------------------------------------------------

// One thread whose context is never destroyed: it compiles every stencil,
// and its runtime is the parent of every pool context, so the stencils
// (their sources and shared strings) always have a live runtime behind
// them, whatever pool threads come and go.
void ensureExitHandler();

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
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  /// Destroys the context on its thread (process exit); true when done.
  bool stop() {
    std::unique_lock lock(mu_);
    if (!ready_ || !runtime_) return false;
    stop_ = true;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stopped_; });
  }

  /// The parent runtime; null when its context could not be made.
  JSRuntime* runtime() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_; });
    return runtime_;
  }

 private:
  Compiler() {
    if (!startDetached<Compiler, &Compiler::work>(this)) {
      std::lock_guard lock(mu_);
      ready_ = true;
    }
  }

  void work() {
    JSContext* cx = makeContext(nullptr);
    {
      std::lock_guard lock(mu_);
      runtime_ = cx ? JS_GetRuntime(cx) : nullptr;
      ready_ = true;
    }
    cv_.notify_all();
    while (true) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty() || stop_; });
        if (stop_) break;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        job(cx);  // the compiler's context is kept whatever the job says
      } catch (...) {
      }
    }
    releaseAllStencils();
    if (cx) destroyContext(cx);
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  bool ready_ = false;
  bool stop_ = false;
  bool stopped_ = false;
  JSRuntime* runtime_ = nullptr;
};

// ---- pool ----------------------------------------------------------------------

int64_t steadyNs() { return Clock::now().time_since_epoch().count(); }

// One pool thread as the scheduler sees it; guarded by the pool's mutex.
struct Worker {
  int64_t started = 0;  // steady ns when its job began; 0 between jobs
  bool blocked = false;  // waiting in ctx.sleep or ctx.fetch
};

thread_local Worker* tWorker = nullptr;

// Jobs queue in arrival order. At most one thread per core runs a job that
// is neither blocked (ctx.sleep, ctx.fetch) nor long (running past
// kLongRun): while that many are busy, a job waits in the queue for the
// next thread to finish, which takes it without sleeping. A busy pool so
// works through its queue on as many threads as there are cores, instead
// of waking a thread (and switching to it) for every job. A run that
// blocks frees its place at once; a run that computes for long frees it at
// the next tick of the monitor, so a few endless loops cannot hold the
// queue up.
class Pool {
 public:
  static Pool& get() {
    static Pool* p = [] {
      auto* pool = new Pool();  // never destroyed: detached threads use it
      std::atexit([] { get().shutdown(); });
      return pool;
    }();
    return *p;
  }

  // At process exit the library's own statics are destroyed; no context may
  // be alive by then. Running scripts are stopped, idle threads leave, and
  // every thread destroys its context before the wait ends (bounded, so a
  // host function stuck in a long call cannot hold the exit up for long).
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    monitorCv_.notify_all();
    Watchdog::get().fireAll();
    std::unique_lock lock(mu_);
    bool allGone = exited_.wait_for(lock, std::chrono::seconds(3), [&] { return threads_ == 0; });
    lock.unlock();
    // The library's statics (its helper threads' locks among them) are torn
    // down after this handler; JS_ShutDown stops those threads first. It
    // needs every context gone, and the compiler's context may only go once
    // no stencil made by it is alive (the compiler thread drops them all).
    if (allGone && Compiler::get().stop()) JS_ShutDown();
  }

  void submit(Job job) {
    {
      std::unique_lock lock(mu_);
      if (stopping_) {
        lock.unlock();
        job(nullptr);  // the process is exiting
        return;
      }
      queue_.push_back(std::move(job));
      startOne();  // or a busy thread takes it when done
      if (monitorAsleep_) monitorCv_.notify_one();
    }
  }

  void block(bool on) {
    Worker* w = tWorker;
    if (!w) return;  // the compiler thread: not scheduled
    std::unique_lock lock(mu_);
    w->blocked = on;
    blocked_ += on ? 1 : -1;
    if (on) startOne();
  }

 private:
  Pool() : cores_(int(usableCores())) {
    std::thread([this] { monitorLoop(); }).detach();
  }

  // Threads about to take a job or running one that counts against the
  // cores; `longRuns` of the running ones no longer count.
  int active(int longRuns = 0) const { return running_ - blocked_ - longRuns + waking_ + spawning_; }

  // With mu_ held: gets one more thread going for the queue when a core is
  // free for it, an idle one woken or a new one asked of the monitor
  // thread. False when nothing was started.
  bool startOne(int longRuns = 0) {
    if (queue_.empty() || active(longRuns) >= cores_ || int(queue_.size()) <= waking_ + spawning_) return false;
    if (idle_ > waking_) {
      ++waking_;
      cv_.notify_one();
      return true;
    }
    if (threads_ >= kMaxPoolThreads) return false;
    ++threads_;
    ++spawning_;
    ++toSpawn_;
    monitorCv_.notify_one();
    return true;
  }

  // Makes the threads asked for (creating one, its stack mapping, costs
  // tens of microseconds, so no submitter does it) and, while jobs run,
  // looks every tick for runs that have computed past kLongRun, starting
  // another thread for the queue in place of each.
  void monitorLoop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      while (toSpawn_ > 0 && !stopping_) {
        --toSpawn_;
        lock.unlock();
        bool ok = startDetached<Pool, &Pool::work>(this);
        lock.lock();
        if (ok) continue;
        --spawning_;
        --threads_;
        if (threads_ == 0 && !queue_.empty()) {
          // No thread at all: fail the job rather than leave it waiting.
          Job j = std::move(queue_.front());
          queue_.pop_front();
          lock.unlock();
          j(nullptr);
          lock.lock();
        }
      }
      if (stopping_) break;
      if (!queue_.empty()) {
        int64_t now = steadyNs();
        int longRuns = 0;
        for (const Worker* w : workers_) {
          if (w->started != 0 && !w->blocked && now - w->started > kLongRun.count()) ++longRuns;
        }
        while (startOne(longRuns)) continue;
        if (toSpawn_ > 0) continue;
      }
      // It ticks while the pool is busy and sleeps when it is idle, until
      // the next submit.
      if (running_ > 0 || !queue_.empty()) {
        monitorCv_.wait_for(lock, kMonitorTick);
      } else {
        monitorAsleep_ = true;
        monitorCv_.wait(lock, [&] { return toSpawn_ > 0 || !queue_.empty() || stopping_; });
        monitorAsleep_ = false;
      }
    }
    threads_ -= toSpawn_;
    spawning_ -= toSpawn_;
    toSpawn_ = 0;
    exited_.notify_all();
  }

  void work() {
    Worker self;
    tWorker = &self;
    JSContext* cx = nullptr;
    std::unique_lock lock(mu_);
    --spawning_;
    workers_.push_back(&self);
    while (!stopping_) {
      // The count of busy threads was checked by whoever woke or made this
      // one; a thread that has just finished a job takes the next in its
      // own place.
      if (queue_.empty()) {
        ++idle_;
        bool woken = cv_.wait_for(lock, kIdleRetire, [&] { return waking_ > 0 || stopping_; });
        --idle_;
        if (stopping_ || !woken) break;
        --waking_;
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      self.started = steadyNs();
      lock.unlock();
      if (!cx) {
        JSRuntime* parent = Compiler::get().runtime();
        if (parent) cx = makeContext(parent);
      }
      bool drop = true;
      try {
        drop = job(cx);
      } catch (...) {
        // A completion callback that threw; nothing of it reached the
        // interpreter, but the context is replaced to be safe.
      }
      job = nullptr;
      if (cx && drop) {
        destroyContext(cx);
        cx = nullptr;
      }
      lock.lock();
      --running_;
      self.started = 0;
    }
    workers_.erase(std::find(workers_.begin(), workers_.end(), &self));
    // A retiring thread may leave a wake-up unused, and jobs the next one
    // would have taken.
    if (!stopping_) startOne();
    lock.unlock();
    if (cx) destroyContext(cx);
    tWorker = nullptr;
    lock.lock();
    --threads_;
    exited_.notify_all();
  }

  const int cores_;
  std::mutex mu_;
  std::condition_variable cv_;         // idle threads wait here for a wake-up
  std::condition_variable exited_;
  std::condition_variable monitorCv_;  // the monitor waits here
  bool stopping_ = false;
  bool monitorAsleep_ = false;
  std::deque<Job> queue_;
  std::vector<Worker*> workers_;
  int threads_ = 0;   // running threads and those being made
  int idle_ = 0;      // waiting for a wake-up
  int waking_ = 0;    // wake-ups given, not yet taken
  int spawning_ = 0;  // threads asked for, not yet in the loop
  int toSpawn_ = 0;   // of those, not yet created by the monitor
  int running_ = 0;   // running a job
  int blocked_ = 0;   // of those, in ctx.sleep or ctx.fetch
};

void ensureExitHandler() { (void)Pool::get(); }

}  // namespace

void armAlarm(Alarm* alarm) { Watchdog::get().arm(alarm); }
void disarmAlarm(Alarm* alarm) { Watchdog::get().disarm(alarm); }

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

void submitJob(Job job) { Pool::get().submit(std::move(job)); }
BlockingScope::BlockingScope() { Pool::get().block(true); }
BlockingScope::~BlockingScope() { Pool::get().block(false); }
JSObject* zoneAnchor() { return tZoneAnchor ? tZoneAnchor->get() : nullptr; }
void submitCompileJob(Job job) { Compiler::get().submit(std::move(job)); }

}  // namespace tavolin::engine
