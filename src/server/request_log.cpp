// The request log: the newest 300 exchanges with their requests for replay,
// numbered once per process, and the log form of bodies.

#include <boost/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "common/text.h"
#include "server/server_impl.h"

namespace tavolin::server {

namespace json = boost::json;

namespace {

// Each header maps to an array, even when it has a single value, so the JSON shape does not depend
// on how often a header was sent.
json::value headersJSON(const engine::Headers& h) {
  json::object o;
  for (const auto& [name, values] : h) {
    json::array a;
    for (const auto& v : values) a.emplace_back(v);
    o[name] = std::move(a);
  }
  return o;
}

}  // namespace

LoggedBody bodyForLog(std::string_view body, std::shared_ptr<const void> owner) {
  LoggedBody out;
  // A body of exactly kMaxLoggedBody bytes still counts as whole; one byte more sets the flag.
  out.truncated = body.size() > kMaxLoggedBody;
  std::string_view head = body.substr(0, kMaxLoggedBody);
  if (isValidUTF8(head)) {
    // A cut body is copied, so that an entry never keeps more than its log
    // form alive.
    out.text = owner && !out.truncated ? SharedText(std::move(owner), head) : SharedText(std::string(head));
  } else {
    // The limit applies before encoding, so this text can outgrow it: 1,048,576 bytes become
    // 1,398,104 characters. The encoded text is a new string, so `owner` is not needed here.
    out.text = base64Encode(head);
    out.base64 = true;
  }
  return out;
}

json::object ToJSON(const Entry& e) {
  json::object o;
  o["id"] = e.ID;
  o["time"] = e.Time;
  o["source"] = e.Source;
  o["routeId"] = e.RouteID;
  o["routeName"] = e.RouteName;
  o["method"] = e.Method;
  o["scheme"] = e.Scheme;
  o["host"] = e.Host;
  o["url"] = e.URL;
  o["remoteAddr"] = e.RemoteAddr;
  if (e.ReqHeaders && !e.ReqHeaders->empty()) {
    o["reqHeaders"] = headersJSON(*e.ReqHeaders);
  } else {
    o["reqHeaders"] = nullptr;
  }
  o["reqBody"] = e.ReqBody.view();
  o["reqBodyBase64"] = e.ReqBodyBase64;
  o["status"] = e.Status;
  // Both arms must have one type, hence the explicit json::value. A null map gives {} here, while
  // missing request headers give null above.
  o["respHeaders"] = e.RespHeaders ? headersJSON(*e.RespHeaders) : json::value(json::object());
  o["respBody"] = e.RespBody.view();
  o["respBodyBase64"] = e.RespBodyBase64;
  o["durationMs"] = e.DurationMs;
  json::array logs;
  for (const auto& l : e.Logs) logs.emplace_back(l);
  o["logs"] = std::move(logs);
  o["error"] = e.Error;
  o["truncated"] = e.Truncated;
  if (e.WebSocket) {
    const WSLog& ws = *e.WebSocket;
    json::object w;
    w["received"] = ws.Received;
    w["sent"] = ws.Sent;
    w["dropped"] = ws.Dropped;
    w["open"] = ws.Open;
    w["closeCode"] = ws.CloseCode;
    w["closeReason"] = ws.CloseReason;
    w["closedBy"] = ws.ClosedBy;
    json::array messages;
    messages.reserve(ws.Messages.size());
    for (const auto& m : ws.Messages) {
      json::object f;
      f["time"] = m->Time;
      f["dir"] = m->FromClient ? "in" : "out";
      f["binary"] = m->Binary;
      f["size"] = m->Size;
      f["data"] = m->Data;
      f["cut"] = m->Cut;
      messages.push_back(std::move(f));
    }
    w["messages"] = std::move(messages);
    o["websocket"] = std::move(w);
  } else {
    o["websocket"] = nullptr;
  }
  if (e.Stream) {
    const StreamLog& st = *e.Stream;
    json::array parts;
    parts.reserve(st.Parts.size());
    for (const auto& p : st.Parts) {
      json::object part;
      part["delayMs"] = p.DelayMs;
      part["offset"] = p.Offset;
      part["size"] = p.Size;
      // Only a negative time means unsent; a part sent at 0 ms keeps its number.
      part["sentMs"] = p.SentMs < 0 ? json::value(nullptr) : json::value(p.SentMs);
      parts.emplace_back(std::move(part));
    }
    json::object stream;
    stream["sse"] = st.SSE;
    stream["parts"] = std::move(parts);
    stream["fault"] = st.Fault;
    stream["faultAfter"] = st.FaultAfter;
    stream["sent"] = st.Sent;
    stream["end"] = st.End;
    o["stream"] = std::move(stream);
  } else {
    o["stream"] = nullptr;
  }
  return o;
}

// Appends the exchange and trims the log under one lock, then calls the hook without it. The
// caller must not change the entry afterwards, since readers use it unlocked.
std::shared_ptr<const Entry> Server::Impl::record(std::shared_ptr<const engine::Request> req,
                                                  std::shared_ptr<Entry> entry) {
  const Server::EntryHook* notify = nullptr;
  Logged evicted;                   // released outside the lock
  std::vector<Logged> overBudget;   // likewise; filled only by large bodies
  // Taken before `req` is moved into the log; an exchange without a request counts as 0 bytes.
  const size_t bytes = req ? req->Body.size() : 0;
  {
    auto ls = requestLog.lock();
    // Numbering and appending share one lock and removal is only from the front or of everything,
    // so the IDs in the log are consecutive. Lookups by ID rely on this: with 151 at the front,
    // entry 200 is at index 49.
    entry->ID = ++ls->nextID;
    ls->log.push_back(Logged{entry, std::move(req)});
    ls->bodyBytes += bytes;
    // Moves the oldest exchange out to the caller's variable, so that freeing its bodies does not
    // prolong the lock.
    auto dropOldest = [&ls](Logged& into) {
      into = std::move(ls->log.front());
      ls->log.pop_front();
      ls->bodyBytes -= into.req ? into.req->Body.size() : 0;
    };
    // One append exceeds the capacity by at most one, so a single removal is enough. The byte
    // budget may need several, but stops at one entry: the newest stays even if its body alone is
    // over budget.
    if (ls->log.size() > kLogCapacity) dropOldest(evicted);
    while (ls->bodyBytes > kLogBodyBudget && ls->log.size() > 1) dropOldest(overBudget.emplace_back());
    notify = ls->onEntry;
  }
  std::shared_ptr<const Entry> recorded = std::move(entry);
  // With the lock released, the hook may call Log() itself. Threads recording at once may reach it
  // out of ID order.
  if (notify && *notify) (*notify)(recorded);
  return recorded;
}

bool Server::Impl::republish(std::shared_ptr<const Entry> e) {
  const Server::EntryHook* notify = nullptr;
  std::shared_ptr<const Entry> old;  // released outside the lock
  {
    auto ls = requestLog.lock();
    if (ls->log.empty()) return false;
    int64_t first = ls->log.front().entry->ID;
    // An entry evicted or cleared meanwhile is not put back, and the hook is not called.
    if (e->ID < first || e->ID - first >= static_cast<int64_t>(ls->log.size())) return false;
    // Only the entry is swapped; its request stays for replay, so bodyBytes does not change.
    old = std::exchange(ls->log[static_cast<size_t>(e->ID - first)].entry, e);
    notify = ls->onEntry;
  }
  if (notify && *notify) (*notify)(e);
  return true;
}

std::vector<Entry> Server::Log() const {
  std::vector<std::shared_ptr<const Entry>> copy;
  {
    auto ls = impl_->requestLog.lock();
    copy.reserve(ls->log.size());
    // Only pointers are copied under the lock; the entries themselves are copied after it is
    // released.
    for (const Logged& l : ls->log) copy.push_back(l.entry);
  }
  std::vector<Entry> out;
  out.reserve(copy.size());
  for (const auto& e : copy) out.push_back(*e);
  return out;
}

void Server::ClearLog() {
  // Declared before the lock so that it is destroyed after it: the old entries are freed once the
  // lock is released.
  std::deque<Logged> log;
  auto ls = impl_->requestLog.lock();
  log.swap(ls->log);
  ls->bodyBytes = 0;
}

void Server::OnEntry(EntryHook fn) {
  auto ls = impl_->requestLog.lock();
  // The earlier callback is kept, because a record or republish under way may still call it
  // through its pointer. An empty `fn` turns notification off.
  ls->onEntry = &ls->callbacks.emplace_back(std::move(fn));
}

}  // namespace tavolin::server
