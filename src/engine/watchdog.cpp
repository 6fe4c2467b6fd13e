// The watchdog thread (watchdog.h). Its thread and the pool threads that
// arm and disarm alarms share the alarm list under one lock.

#include "engine/watchdog.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include "common/guarded.h"
#include "engine/runner.h"

namespace tavolin::engine {

namespace {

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
    auto s = state_.lock();
    s->alarms.emplace(a->at, a);
    if (a->at < s->wakeAt) cv_.notify_one();
  }

  /// Fires every armed alarm now (process exit).
  void fireAll() {
    auto s = state_.lock();
    for (auto& [at, a] : s->alarms) {
      a->fired.store(true);
      JS_RequestInterruptCallback(a->cx);
    }
    s->alarms.clear();
  }

  void disarm(Alarm* a) {
    auto s = state_.lock();
    auto [lo, hi] = s->alarms.equal_range(a->at);
    for (auto it = lo; it != hi; ++it) {
      if (it->second == a) {
        s->alarms.erase(it);
        break;
      }
    }
  }

 private:
  Watchdog() { std::thread([this] { loop(); }).detach(); }

  void loop() {
    auto s = state_.lock();
    while (true) {
      auto now = Clock::now();
      if (s->alarms.empty() || now < s->alarms.begin()->first) {
        // Idle, it looks again within a second; an alarm due earlier than
        // that wakes it (arm).
        s->wakeAt = now + std::chrono::seconds(1);
        if (!s->alarms.empty()) s->wakeAt = std::min(s->wakeAt, s->alarms.begin()->first);
        auto until = s->wakeAt;
        cv_.wait_until(s.unique(), until);
        continue;
      }
      auto it = s->alarms.begin();
      Alarm* a = it->second;
      s->alarms.erase(it);
      a->fired.store(true);
      JS_RequestInterruptCallback(a->cx);
    }
  }

  struct State {
    std::multimap<Clock::time_point, Alarm*> alarms;  // armed, earliest first
    Clock::time_point wakeAt = Clock::time_point::min();  // when the thread looks next
  };
  Guarded<State> state_;
  std::condition_variable cv_;  // the thread sleeps here until wakeAt or an earlier arm
};

}  // namespace

void armAlarm(Alarm* alarm) { Watchdog::get().arm(alarm); }
void disarmAlarm(Alarm* alarm) { Watchdog::get().disarm(alarm); }
void fireAllAlarms() { Watchdog::get().fireAll(); }

}  // namespace tavolin::engine
