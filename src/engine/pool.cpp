// The scheduler of the script pool (pool.h) and its threads: the pool
// threads, which run the jobs, and the monitor thread, which makes them and
// watches for long runs. Submitters (I/O threads, callers of Run and
// Compile) and the shutdown touch the queue and the counters too; all of it
// is guarded by Pool::mu_, which no job runs under.

#include "engine/pool.h"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/cpu.h"
#include "engine/compiler.h"
#include "engine/context.h"
#include "engine/runner.h"
#include "engine/shutdown.h"
#include "engine/watchdog.h"

namespace tavolin::engine {

namespace {

int64_t steadyNs() { return Clock::now().time_since_epoch().count(); }

// CPU time a thread has used, by its clock; 0 when unknown.
int64_t cpuNs(clockid_t clock) {
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One pool thread as the scheduler sees it; guarded by the pool's mutex.
struct Worker {
  // Steady ns when its job began, once the thread's context is made (making
  // one is the pool's work, not the run's); 0 between jobs.
  int64_t started = 0;
  // The thread's CPU time when the monitor first saw the job running (-1:
  // not seen yet). Read by the monitor alone, so a job shorter than a tick
  // never pays for reading the clock.
  int64_t cpuSeen = -1;
  clockid_t clock{};  // the thread's CPU clock, readable from the monitor
  bool blocked = false;    // waiting in ctx.sleep or ctx.fetch
  // Its job has computed past kLongRun (set by the monitor, kept until the
  // job ends): it no longer counts against the cores, and its place has
  // gone to the queue.
  bool longRun = false;
};

thread_local Worker* tWorker = nullptr;

// How often the shutdown fires the alarms again while it waits.
constexpr std::chrono::milliseconds kStopSlice{50};

// Jobs queue in arrival order. At most one thread per core runs a job that
// is neither blocked (ctx.sleep, ctx.fetch) nor long (having computed for
// kLongRun of CPU time): while that many are busy, a job waits in the queue for the
// next thread to finish, which takes it without sleeping (unless the place
// that thread held went to the queue while its run was long). A busy pool so
// works through its queue on as many threads as there are cores, instead
// of waking a thread (and switching to it) for every job. A run that
// blocks frees its place at once; a run that computes for long frees it at
// the next tick of the monitor, so a few endless loops cannot hold the
// queue up.
//
// The state is behind a plain mutex rather than a Guarded: three condition
// variables wait on it, and the threads let go of it around every job and
// every thread creation and take it back, which a scoped handle would only
// hide.
class Pool {
 public:
  static Pool& get() {
    static Pool* p = [] {
      ensureExitHandler();
      return new Pool();  // never destroyed: detached threads use it
    }();
    return *p;
  }

  // Running scripts are stopped, idle threads leave, and every thread
  // destroys its context before the wait ends (bounded, so a host function
  // stuck in a long call cannot hold the exit up for long). The alarms fire
  // again at every slice of the wait: a thread that took its job just before
  // the stop arms its alarm after the first firing.
  bool stop(Clock::time_point deadline) {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    monitorCv_.notify_all();
    std::unique_lock lock(mu_);
    while (threads_ != 0) {
      if (Clock::now() >= deadline) return false;
      lock.unlock();
      fireAllAlarms();
      lock.lock();
      exited_.wait_until(lock, std::min(deadline, Clock::now() + kStopSlice), [&] { return threads_ == 0; });
    }
    return true;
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
    if (w->longRun) longRuns_ += on ? -1 : 1;  // a blocked run counts as blocked only
    checkCounts();
    if (on) startOne();
  }

 private:
  Pool() : cores_(int(usableCores())) {
    std::thread([this] { monitorLoop(); }).detach();
  }

  // With mu_ held, wherever a counter changes: the counters describe the
  // same threads and must agree. Debug builds only.
  void checkCounts() const {
    assert(toSpawn_ >= 0 && toSpawn_ <= spawning_);
    assert(threads_ >= int(workers_.size()) + spawning_ && threads_ <= kMaxPoolThreads);
    assert(idle_ >= 0 && running_ >= 0 && idle_ + running_ <= int(workers_.size()));
    assert(blocked_ >= 0 && longRuns_ >= 0 && blocked_ + longRuns_ <= running_);
    assert(waking_ >= 0 && (stopping_ || waking_ <= idle_));
  }

  // Threads about to take a job or running one that counts against the
  // cores.
  int active() const { return running_ - blocked_ - longRuns_ + waking_ + spawning_; }

  // With mu_ held: gets one more thread going for the queue when a core is
  // free for it, an idle one woken or a new one asked of the monitor
  // thread. False when nothing was started.
  bool startOne() {
    if (queue_.empty() || active() >= cores_ || int(queue_.size()) <= waking_ + spawning_) return false;
    if (idle_ > waking_) {
      ++waking_;
      checkCounts();
      cv_.notify_one();
      return true;
    }
    if (threads_ >= kMaxPoolThreads) return false;
    ++threads_;
    ++spawning_;
    ++toSpawn_;
    checkCounts();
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
        checkCounts();
        lock.unlock();
        bool ok = startDetached<Pool, &Pool::work>(this);
        lock.lock();
        if (ok) continue;
        --spawning_;
        --threads_;
        checkCounts();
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
        // CPU time, not time since the job began: a run that waits (for the
        // store's commit, say) or that an overloaded machine leaves without
        // a core is not computing, and another thread would only add to
        // the load. Counting those made a thread for every run waiting on
        // a slow store.
        for (Worker* w : workers_) {
          if (w->started == 0 || w->blocked || w->longRun) continue;
          if (w->cpuSeen < 0) {
            w->cpuSeen = cpuNs(w->clock);
          } else if (now - w->started > kLongRun.count() && cpuNs(w->clock) - w->cpuSeen > kLongRun.count()) {
            w->longRun = true;
            ++longRuns_;
            checkCounts();
          }
        }
        while (startOne()) continue;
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
    checkCounts();
    exited_.notify_all();
  }

  void work() {
    Worker self;
    pthread_getcpuclockid(pthread_self(), &self.clock);
    tWorker = &self;
    JSContext* cx = nullptr;
    std::unique_lock lock(mu_);
    --spawning_;
    workers_.push_back(&self);
    checkCounts();
    // The count of busy threads was checked by whoever woke or made this
    // one; a thread that has just finished a job takes the next in its own
    // place, if that place is still its own.
    bool placed = true;
    while (!stopping_) {
      if (queue_.empty() || !placed) {
        ++idle_;
        checkCounts();
        bool woken = cv_.wait_for(lock, kIdleRetire, [&] { return waking_ > 0 || stopping_; });
        --idle_;
        if (stopping_ || !woken) break;
        --waking_;
        placed = true;
        checkCounts();
        continue;
      }
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      self.cpuSeen = -1;
      if (cx) self.started = steadyNs();
      checkCounts();
      lock.unlock();
      if (!cx) {
        JSRuntime* parent = compilerRuntime();
        if (parent) cx = makeContext(parent);
        // The run's clock starts now: an instrumented build takes longer
        // than kLongRun to make a context, which would count every fresh
        // thread's first run as a long one.
        lock.lock();
        self.started = steadyNs();
        lock.unlock();
      }
      bool drop = true;
      try {
        drop = job(cx);
      } catch (...) {
        // A job hands its outcome back itself (a promise, the RunAsync
        // callback); what threw is that hand-over or the callback behind
        // it, so there is nobody left to tell, and the thread must live on
        // for the queue. Nothing of it reached the interpreter, but the
        // context is replaced to be safe.
      }
      job = nullptr;
      if (cx && drop) {
        destroyContext(cx);
        cx = nullptr;
      }
      lock.lock();
      --running_;
      self.started = 0;
      if (std::exchange(self.longRun, false)) --longRuns_;
      checkCounts();
      // A long run's place went to the queue: while that place is taken,
      // this thread waits like any idle one.
      placed = active() < cores_;
    }
    workers_.erase(std::find(workers_.begin(), workers_.end(), &self));
    checkCounts();
    // A retiring thread may leave a wake-up unused, and jobs the next one
    // would have taken.
    if (!stopping_) startOne();
    lock.unlock();
    if (cx) destroyContext(cx);
    tWorker = nullptr;
    lock.lock();
    --threads_;
    checkCounts();
    exited_.notify_all();
  }

  const int cores_;
  std::mutex mu_;                      // guards everything below and every Worker
  std::condition_variable cv_;         // idle threads wait here for a wake-up
  std::condition_variable exited_;     // the shutdown waits here for threads_ to reach 0
  std::condition_variable monitorCv_;  // the monitor waits here
  bool stopping_ = false;              // guarded by mu_: the engine shuts down
  bool monitorAsleep_ = false;         // guarded by mu_: the monitor waits for a submit
  std::deque<Job> queue_;              // guarded by mu_
  std::vector<Worker*> workers_;       // guarded by mu_: threads in their loop
  int threads_ = 0;   // guarded by mu_: running threads and those being made
  int idle_ = 0;      // guarded by mu_: waiting for a wake-up
  int waking_ = 0;    // guarded by mu_: wake-ups given, not yet taken
  int spawning_ = 0;  // guarded by mu_: threads asked for, not yet in the loop
  int toSpawn_ = 0;   // guarded by mu_: of those, not yet created by the monitor
  int running_ = 0;   // guarded by mu_: running a job
  int blocked_ = 0;   // guarded by mu_: of those, in ctx.sleep or ctx.fetch
  int longRuns_ = 0;  // guarded by mu_: of the others, past kLongRun (Worker::longRun)
};

}  // namespace

void submitJob(Job job) { Pool::get().submit(std::move(job)); }
bool stopPool(Clock::time_point deadline) { return Pool::get().stop(deadline); }
BlockingScope::BlockingScope() { Pool::get().block(true); }
BlockingScope::~BlockingScope() { Pool::get().block(false); }

}  // namespace tavolin::engine
