#pragma once

// The event hub that carries "request" and "upnp" to every attached page:
// one bounded queue per page, taken in batches by the transports.

#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "server/server.h"

namespace tavolin::app {

/// One event for the page: its name and its one argument, as JSON text or
/// as a log entry that is turned into JSON only when it is delivered (a
/// page that falls behind drops entries it would never have shown).
struct Event {
  std::string Name;
  std::shared_ptr<const std::string> Data;
  std::shared_ptr<const server::Entry> Entry;

  /// The argument's JSON text.
  std::string JSON() const;
};

/// The JSON text of a batch: [{"event":"request","data":{...}}, ...].
std::string EncodeBatch(const std::vector<Event>& batch);

/// One attached page's queue of undelivered events. Bounded: past `limit`
/// undelivered "request" events the oldest is dropped; of "upnp" only the
/// newest is kept (each carries the whole status).
///
/// Threads: any; one mutex guards the queue.
class Subscription {
 public:
  explicit Subscription(size_t limit) : limit_(limit) {}

  void Push(const Event& e);
  /// Everything undelivered, oldest first; empties the queue.
  std::vector<Event> Take();
  /// How many events were dropped since the subscription began.
  uint64_t Dropped();

 private:
  struct Queue {
    std::deque<Event> events;
    size_t requests = 0;  // events other than "upnp"
    uint64_t dropped = 0;
  };
  size_t limit_;
  Guarded<Queue> q_;
};

/// The one hub: publishers (the server's OnEntry, the forwarding manager)
/// push events; every attached page holds a Subscription and takes its
/// events in batches (the transports do so every kBatchInterval).
///
/// Threads: any; Publish is cheap (one JSON serialisation, then a push per
/// subscriber under its own lock; none for PublishEntry) and never blocks on
/// a page.
class EventHub {
 public:
  /// The page keeps at most 300 log entries, so more are never queued.
  static constexpr size_t kDefaultLimit = 300;
  static constexpr std::chrono::milliseconds kBatchInterval{50};

  std::shared_ptr<Subscription> Subscribe(size_t limit = kDefaultLimit);
  void Unsubscribe(const std::shared_ptr<Subscription>& s);
  void Publish(std::string name, const boost::json::value& arg);
  /// A "request" event; the entry is encoded by the transport that delivers it.
  void PublishEntry(std::shared_ptr<const server::Entry> e);
  /// Without taking a lock: it is asked for every request.
  size_t Subscribers() const { return count_.load(std::memory_order_relaxed); }

 private:
  Guarded<std::vector<std::shared_ptr<Subscription>>> subs_;
  std::atomic<size_t> count_{0};  // subs_'s size
};

}  // namespace tavolin::app
