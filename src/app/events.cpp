// The event hub and the bounded per-page queues behind it.

#include "app/events.h"

#include <algorithm>

#include <boost/json/string.hpp>

#include "common/json.h"

namespace tavolin::app {

namespace json = boost::json;

void Subscription::Push(const Event& e) {
  auto q = q_.lock();
  if (e.Name == "upnp") {
    // Each status is whole: an undelivered older one is of no use.
    auto old = std::find_if(q->events.begin(), q->events.end(), [](const Event& x) { return x.Name == "upnp"; });
    if (old != q->events.end()) {
      q->events.erase(old);
      ++q->dropped;
    }
    q->events.push_back(e);
    return;
  }
  if (e.Entry && (e.Entry->WebSocket || e.Entry->Stream)) {
    // A WebSocket connection's entry comes again as its conversation goes
    // on, a streamed answer's as its parts go out: an undelivered older
    // version is replaced where it stands.
    auto older = std::find_if(q->events.begin(), q->events.end(),
                              [&](const Event& x) { return x.Entry && x.Entry->ID == e.Entry->ID; });
    if (older != q->events.end()) {
      *older = e;
      return;
    }
  }
  q->events.push_back(e);
  ++q->requests;
  // A page that falls behind loses the oldest entries, never the newest.
  while (q->requests > limit_) {
    auto oldest = std::find_if(q->events.begin(), q->events.end(), [](const Event& x) { return x.Name != "upnp"; });
    q->events.erase(oldest);
    --q->requests;
    ++q->dropped;
  }
}

std::vector<Event> Subscription::Take() {
  auto q = q_.lock();
  std::vector<Event> out(std::make_move_iterator(q->events.begin()), std::make_move_iterator(q->events.end()));
  q->events.clear();
  q->requests = 0;
  return out;
}

uint64_t Subscription::Dropped() { return q_.lock()->dropped; }

std::shared_ptr<Subscription> EventHub::Subscribe(size_t limit) {
  auto s = std::make_shared<Subscription>(limit);
  auto subs = subs_.lock();
  subs->push_back(s);
  count_.store(subs->size(), std::memory_order_relaxed);
  return s;
}

void EventHub::Unsubscribe(const std::shared_ptr<Subscription>& s) {
  auto subs = subs_.lock();
  subs->erase(std::remove(subs->begin(), subs->end(), s), subs->end());
  count_.store(subs->size(), std::memory_order_relaxed);
}

std::string Event::JSON() const {
  if (Entry) return serializeJSON(server::ToJSON(*Entry));
  return Data ? *Data : std::string("null");
}

void EventHub::Publish(std::string name, const json::value& arg) {
  // Copy the list so that no page's lock is taken under the hub's.
  std::vector<std::shared_ptr<Subscription>> subs = *subs_.lock();
  if (subs.empty()) return;  // no page attached: not even the serialisation
  Event e{std::move(name), std::make_shared<const std::string>(serializeJSON(arg)), nullptr};
  for (const auto& s : subs) s->Push(e);
}

void EventHub::PublishEntry(std::shared_ptr<const server::Entry> entry) {
  std::vector<std::shared_ptr<Subscription>> subs = *subs_.lock();
  if (subs.empty()) return;
  Event e{"request", nullptr, std::move(entry)};
  for (const auto& s : subs) s->Push(e);
}

std::string EncodeBatch(const std::vector<Event>& batch) {
  std::string out = "[";
  for (size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"event\":";
    out += serializeJSON(json::string(batch[i].Name));
    out += ",\"data\":";
    out += batch[i].JSON();
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace tavolin::app
