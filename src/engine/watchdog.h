#pragma once

// The watchdog: one thread that delivers the time limit of every run by
// interrupting its context (JS_RequestInterruptCallback). Runs arm and
// disarm their alarms through armAlarm and disarmAlarm (runner.h).
//
// Threads: every function here may be called from any thread; the alarms
// are guarded by the watchdog's one lock, which the watchdog thread holds
// while it fires an alarm.

namespace tavolin::engine {

/// Fires every armed alarm now (engine shutdown): each run ends as timed
/// out at its next interrupt check, and a run in ctx.sleep or ctx.fetch
/// within a tenth of a second.
void fireAllAlarms();

}  // namespace tavolin::engine
