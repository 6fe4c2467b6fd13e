// The request log: the newest 300 exchanges with their requests for replay,
// numbered once per process, and the log form of bodies.

#include <boost/json.hpp>

#include <string>
#include <string_view>

#include "server/server_impl.h"

namespace tavolin::server {

namespace json = boost::json;

namespace {

constexpr size_t kMaxLoggedBody = 1 << 20;

bool validUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t j = 1; j < len; ++j) {
      unsigned char cc = p[i + j];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned n = (unsigned(static_cast<unsigned char>(in[i])) << 16) |
                 (unsigned(static_cast<unsigned char>(in[i + 1])) << 8) | static_cast<unsigned char>(in[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t left = in.size() - i;
  if (left > 0) {
    unsigned n = unsigned(static_cast<unsigned char>(in[i])) << 16;
    if (left == 2) n |= unsigned(static_cast<unsigned char>(in[i + 1])) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(left == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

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

LoggedBody bodyForLog(std::string_view body) {
  LoggedBody out;
  out.truncated = body.size() > kMaxLoggedBody;
  std::string_view head = body.substr(0, kMaxLoggedBody);
  if (validUTF8(head)) {
    out.text = std::string(head);
  } else {
    out.text = encodeBase64(head);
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
  o["reqBody"] = e.ReqBody;
  o["reqBodyBase64"] = e.ReqBodyBase64;
  o["status"] = e.Status;
  o["respHeaders"] = headersJSON(e.RespHeaders);
  o["respBody"] = e.RespBody;
  o["respBodyBase64"] = e.RespBodyBase64;
  o["durationMs"] = e.DurationMs;
  json::array logs;
  for (const auto& l : e.Logs) logs.emplace_back(l);
  o["logs"] = std::move(logs);
  o["error"] = e.Error;
  o["truncated"] = e.Truncated;
  return o;
}

std::shared_ptr<const Entry> Server::Impl::record(std::shared_ptr<const engine::Request> req, Entry e) {
  std::shared_ptr<const std::function<void(const Entry&)>> notify;
  std::shared_ptr<Entry> entry = std::make_shared<Entry>(std::move(e));
  Logged evicted;  // released outside the lock
  {
    auto ls = logMu.lock();
    entry->ID = ++ls->nextID;
    ls->log.push_back(Logged{entry, std::move(req)});
    if (ls->log.size() > kLogCapacity) {
      evicted = std::move(ls->log.front());
      ls->log.pop_front();
    }
    notify = ls->onEntry;
  }
  if (notify && *notify) (*notify)(*entry);
  return entry;
}

std::vector<Entry> Server::Log() const {
  std::vector<std::shared_ptr<const Entry>> copy;
  {
    auto ls = impl_->logMu.lock();
    copy.reserve(ls->log.size());
    for (const Logged& l : ls->log) copy.push_back(l.entry);
  }
  std::vector<Entry> out;
  out.reserve(copy.size());
  for (const auto& e : copy) out.push_back(*e);
  return out;
}

void Server::ClearLog() {
  std::deque<Logged> log;
  auto ls = impl_->logMu.lock();
  log.swap(ls->log);
}

void Server::OnEntry(std::function<void(const Entry&)> fn) {
  auto p = std::make_shared<const std::function<void(const Entry&)>>(std::move(fn));
  impl_->logMu.lock()->onEntry = std::move(p);
}

}  // namespace tavolin::server
