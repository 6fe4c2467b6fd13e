// Contexts share one process-wide condition variable: a cancel wakes every
// waiter, and each one looks again at its own context. Cancels are rare
// (a manager's Stop), so the broadcast costs nothing that matters.

#include <condition_variable>
#include <mutex>

#include "upnp/upnp.h"

namespace tavolin::upnp {

struct Context::State {
  std::shared_ptr<State> parent;
  Clock::time_point deadline = Clock::time_point::max();
  bool cancelled = false;  // guarded by wakeMu()
};

namespace {

std::mutex& wakeMu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& wake() {
  static std::condition_variable cv;
  return cv;
}

// Under wakeMu(): cancelled here or above.
bool cancelledLocked(const Context::State* s) {
  for (; s != nullptr; s = s->parent.get()) {
    if (s->cancelled) return true;
  }
  return false;
}

Clock::time_point deadlineOf(const Context::State* s) {
  Clock::time_point d = Clock::time_point::max();
  for (; s != nullptr; s = s->parent.get()) d = std::min(d, s->deadline);
  return d;
}

}  // namespace

std::shared_ptr<Context> Context::Background() { return std::make_shared<Context>(std::make_shared<State>()); }

std::shared_ptr<Context> Context::WithTimeout(Clock::duration limit) const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  s->deadline = Clock::now() + limit;
  return std::make_shared<Context>(std::move(s));
}

std::shared_ptr<Context> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = s_;
  return std::make_shared<Context>(std::move(s));
}

void Context::Cancel() {
  {
    std::lock_guard lock(wakeMu());
    s_->cancelled = true;
  }
  wake().notify_all();
}

bool Context::Done() const {
  if (Clock::now() >= deadlineOf(s_.get())) return true;
  std::lock_guard lock(wakeMu());
  return cancelledLocked(s_.get());
}

Clock::time_point Context::Deadline() const { return deadlineOf(s_.get()); }

bool Context::Wait(Clock::duration d) const {
  Clock::time_point until = std::min(Clock::now() + d, deadlineOf(s_.get()));
  std::unique_lock lock(wakeMu());
  wake().wait_until(lock, until, [&] { return cancelledLocked(s_.get()); });
  if (cancelledLocked(s_.get())) return false;
  // Woken at `until`: the sleep is over unless that was the deadline.
  return Clock::now() < deadlineOf(s_.get()) || until < deadlineOf(s_.get());
}

Error Context::Err() const {
  {
    std::lock_guard lock(wakeMu());
    if (cancelledLocked(s_.get())) return Error::make("context canceled");
  }
  if (Clock::now() >= deadlineOf(s_.get())) return Error::make("context deadline exceeded");
  return Error();
}

}  // namespace tavolin::upnp
