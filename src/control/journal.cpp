// The journal: every exchange since the last reset, in its journal form,
// bounded by count, with waiters for the long polls.

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/text.h"
#include "control/control.h"

namespace tavolin::control {

namespace {

// A body's log text cut to the journal's limit: text at a UTF-8 boundary,
// base64 at a whole group of four. A short text is shared unless `copy`
// (a request body's text may be a view into the request).
SharedText cutBody(const SharedText& text, bool base64, bool copy, bool& cut) {
  std::string_view v = text.view();
  if (v.size() <= kJournalBodyLimit) return copy ? SharedText(std::string(v)) : text;
  cut = true;
  size_t n = kJournalBodyLimit;
  if (base64) {
    n -= n % 4;
  } else {
    while (n > 0 && (static_cast<unsigned char>(v[n]) & 0xC0) == 0x80) --n;
  }
  return SharedText(std::string(v.substr(0, n)));
}

}  // namespace

std::shared_ptr<const server::Entry> JournalForm(const server::Entry& e) {
  auto j = std::make_shared<server::Entry>(e);
  bool cut = false;
  j->ReqBody = cutBody(e.ReqBody, e.ReqBodyBase64, true, cut);
  j->RespBody = cutBody(e.RespBody, e.RespBodyBase64, false, cut);
  // The request's header map is a view into the request kept for replay;
  // a copy lets that go (with its body of up to 16 MiB).
  if (e.ReqHeaders) j->ReqHeaders = std::make_shared<const engine::Headers>(*e.ReqHeaders);
  j->Truncated = e.Truncated || cut;
  return j;
}

class Journal::Waiter {
 public:
  Waiter(Query q, size_t want, std::function<void()> wake) : q_(std::move(q)), want_(want), wake_(std::move(wake)) {}

  // Counts a match; wakes when it is the one that makes `want`.
  void matched() {
    if (count_.fetch_add(1) + 1 >= want_) fire();
  }
  void fire() {
    if (!fired_.exchange(true)) wake_();
  }
  const Query& query() const { return q_; }

  // Entries with a sequence number above this one are counted by Add; the
  // ones up to it by Watch, from its snapshot.
  std::atomic<uint64_t> seenUpTo{0};

 private:
  const Query q_;
  const size_t want_;
  const std::function<void()> wake_;
  std::atomic<size_t> count_{0};
  std::atomic<bool> fired_{false};

  friend class Journal;
};

Journal::Journal(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

void Journal::Add(std::shared_ptr<const server::Entry> e) {
  std::vector<std::shared_ptr<Waiter>> waiters;
  std::shared_ptr<const server::Entry> dropped;  // released outside the lock
  uint64_t seq = 0;
  bool overflowed = false;
  {
    auto s = state_.lock();
    seq = ++s->seq;
    s->entries.push_back(e);
    if (s->entries.size() > capacity_) {
      dropped = std::move(s->entries.front());
      s->entries.pop_front();
      ++s->dropped;
      overflowed = true;
    }
    waiters = s->waiters;
  }
  for (const auto& w : waiters) {
    // A waiter of a journal that lost entries cannot be satisfied honestly:
    // it answers now, with the overflow.
    if (overflowed) {
      w->fire();
    } else if (seq > w->seenUpTo && w->query().Matches(*e)) {
      w->matched();
    }
  }
}

Journal::Snapshot Journal::Take() const {
  auto s = state_.lock();
  return Snapshot{{s->entries.begin(), s->entries.end()}, s->dropped};
}

void Journal::Reset() {
  std::deque<std::shared_ptr<const server::Entry>> old;
  auto s = state_.lock();
  old.swap(s->entries);
  s->dropped = 0;
  for (const auto& w : s->waiters) {
    w->count_ = 0;
    w->seenUpTo = s->seq;
  }
}

std::shared_ptr<Journal::Waiter> Journal::Watch(const Query& q, size_t want, std::function<void()> wake) {
  auto w = std::make_shared<Waiter>(q, want, std::move(wake));
  std::vector<std::shared_ptr<const server::Entry>> now;
  bool dropped = false;
  {
    auto s = state_.lock();
    w->seenUpTo = s->seq;
    now.assign(s->entries.begin(), s->entries.end());
    dropped = s->dropped > 0;
    s->waiters.push_back(w);
  }
  if (dropped || want == 0) {
    w->fire();
    return w;
  }
  for (const auto& e : now) {
    if (w->query().Matches(*e)) w->matched();
  }
  return w;
}

void Journal::Unwatch(const std::shared_ptr<Waiter>& w) {
  auto s = state_.lock();
  std::erase(s->waiters, w);
}

void Journal::Fire(const std::shared_ptr<Waiter>& w) { w->fire(); }

}  // namespace tavolin::control
