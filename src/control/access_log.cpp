// The access log: one line per exchange on standard output, written by a
// thread of its own so that a slow reader never holds up a listener.

#include <boost/json.hpp>

#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "control/control.h"

namespace tavolin::control {

namespace json = boost::json;

namespace {

// Control characters as \xNN, so that a request's path or a script's line
// cannot start a line of its own or steer a terminal. With `indent`, a line
// feed starts a new line indented like the first.
void appendClean(std::string& out, std::string_view text, std::string_view indent = {}) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n' && !indent.empty()) {
      out += '\n';
      out += indent;
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// 2025-01-02T03:04:05.678Z
std::string rfc3339(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms % 1000));
  return buf;
}

}  // namespace

Result<LogFormat> ParseLogFormat(std::string_view text) {
  if (text == "text") return LogFormat::kText;
  if (text == "json") return LogFormat::kJSON;
  if (text == "off") return LogFormat::kOff;
  return fail("--log: want text, json or off");
}

std::string AccessLog::Format(const server::Entry& e, LogFormat format) {
  if (format == LogFormat::kJSON) return json::serialize(server::ToJSON(e));
  std::string line = rfc3339(e.Time);
  line += ' ';
  appendClean(line, e.Source);
  if (!e.RemoteAddr.empty() && e.RemoteAddr != e.Source) {
    line += ' ';
    appendClean(line, e.RemoteAddr);
  }
  line += ' ';
  appendClean(line, e.Method);
  line += ' ';
  appendClean(line, e.URL);
  line += ' ';
  line += std::to_string(e.Status);
  line += ' ';
  if (e.RouteName.empty() && e.RouteID == 0) {
    line += '-';
  } else {
    line += '"';
    appendClean(line, e.RouteName);
    line += '"';
  }
  char ms[32];
  std::snprintf(ms, sizeof ms, " %.3fms", e.DurationMs);
  line += ms;
  static constexpr std::string_view kIndent = "    ";
  for (const std::string& l : e.Logs) {
    line += '\n';
    line += kIndent;
    appendClean(line, l, kIndent);
  }
  if (!e.Error.empty()) {
    line += '\n';
    line += kIndent;
    line += "error: ";
    appendClean(line, e.Error, kIndent);
  }
  return line;
}

struct AccessLog::State {
  LogFormat format;
  std::FILE* out;
  std::mutex mu;  // guards the five below
  std::condition_variable cv;
  std::deque<std::shared_ptr<const server::Entry>> queue;
  size_t queuedBytes = 0;  // weight() of the queue's entries
  uint64_t lost = 0;  // dropped since the last line that said so
  bool stopping = false;
  std::thread writer;

  void run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stopping || !queue.empty() || lost > 0; });
      if (queue.empty() && lost == 0 && stopping) return;
      auto batch = std::move(queue);
      queue.clear();
      queuedBytes = 0;
      uint64_t dropped = std::exchange(lost, 0);
      lock.unlock();
      std::string text;
      if (dropped > 0) {
        text += "access log: " + std::to_string(dropped) + " lines dropped (standard output is read too slowly)\n";
      }
      for (const auto& e : batch) {
        text += Format(*e, format);
        text += '\n';
      }
      std::fwrite(text.data(), 1, text.size(), out);
      std::fflush(out);
      batch.clear();
      lock.lock();
    }
  }
};

AccessLog::AccessLog(LogFormat format, std::FILE* out) : s_(std::make_unique<State>()) {
  s_->format = format;
  s_->out = out;
  if (format != LogFormat::kOff) s_->writer = std::thread([s = s_.get()] { s->run(); });
}

AccessLog::~AccessLog() { Stop(); }

void AccessLog::Stop() {
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    s_->stopping = true;
  }
  s_->cv.notify_all();
  if (s_->writer.joinable()) s_->writer.join();
}

namespace {

// What a queued entry holds on to, roughly.
size_t weight(const server::Entry& e) {
  size_t n = sizeof e + e.URL.size() + e.ReqBody.size() + e.RespBody.size() + e.Error.size();
  for (const auto& l : e.Logs) n += l.size();
  return n;
}

// The text line needs no headers or bodies: a queued entry does not keep
// the request (and its body of up to 16 MiB) alive.
std::shared_ptr<const server::Entry> slim(const server::Entry& e) {
  auto s = std::make_shared<server::Entry>();
  s->ID = e.ID;
  s->Time = e.Time;
  s->Source = e.Source;
  s->RouteID = e.RouteID;
  s->RouteName = e.RouteName;
  s->Method = e.Method;
  s->URL = e.URL;
  s->RemoteAddr = e.RemoteAddr;
  s->Status = e.Status;
  s->DurationMs = e.DurationMs;
  s->Logs = e.Logs;
  s->Error = e.Error;
  return s;
}

}  // namespace

void AccessLog::Write(std::shared_ptr<const server::Entry> e) {
  if (s_->format == LogFormat::kOff) return;
  if (s_->format == LogFormat::kText) e = slim(*e);
  size_t w = weight(*e);
  {
    std::lock_guard lock(s_->mu);
    if (s_->stopping) return;
    if (s_->queue.size() >= kQueue || s_->queuedBytes + w > kQueueBytes) {
      ++s_->lost;
      return;
    }
    s_->queuedBytes += w;
    s_->queue.push_back(std::move(e));
  }
  s_->cv.notify_one();
}

}  // namespace tavolin::control
