// toResponse: the handler's result as a Response. The accepted shapes are
// a string (or another non-object value), or an object
// { status, headers, json | bodyBase64 | body | stream, sse, fault, faultAfter }.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/text.h"
#include "engine/runner.h"
#include "engine/text.h"

namespace tavolin::engine {
namespace {

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

bool contentTypeSet(const Headers& h) {
  auto it = h.find("Content-Type");
  return it != h.end() && !it->second.empty() && !it->second.front().empty();
}

// A failure inside the conversion: a script exception (a throwing getter)
// or the interruption of the run, as text.
Error conversionFailure(JSContext* cx) {
  if (!JS_IsExceptionPending(cx)) return Error::make("interrupted");
  return Error::make(takeException(cx).longText());
}

// A value as a fault's error quotes it: strings in quotes, anything else
// by its string conversion.
std::string describe(JSContext* cx, JS::HandleValue v) {
  if (!v.isString()) return stringify(cx, v);
  std::string text;
  if (!valueToString(cx, v, &text)) return stringify(cx, v);
  return quote(text);
}

// A whole number in [lo, hi], as a number value (no numeric strings: a
// fault's numbers are written by hand, and "100" is more likely a slip).
bool wholeIn(JS::HandleValue v, double lo, double hi, int64_t* out) {
  if (!v.isNumber()) return false;
  double d = v.toNumber();
  if (!std::isfinite(d) || std::trunc(d) != d || d < lo || d > hi) return false;
  *out = static_cast<int64_t>(d);
  return true;
}

constexpr double kMaxDelayMs = std::chrono::milliseconds(kFaultLimit).count();
constexpr double kMaxWhole = 9007199254740991.0;  // 2^53 - 1

// The `fault` member: "reset", "empty", "bad-chunked", or an object with
// delayMs and/or bytesPerSecond. Anything else is refused, so that a typing
// slip is not a healthy answer.
Result<Fault> readFault(JSContext* cx, JS::HandleValue v, bool streamed) {
  static constexpr std::string_view kForms =
      ": want \"reset\", \"empty\", \"bad-chunked\" or { delayMs, bytesPerSecond }";
  static constexpr std::string_view kStreamForms =
      " with stream: want \"reset\", \"bad-chunked\" or { delayMs }";
  Fault f;
  if (v.isString()) {
    std::string name;
    if (!valueToString(cx, v, &name)) return fail(conversionFailure(cx));
    if (name == "reset") f.Break = Fault::Kind::Reset;
    else if (name == "empty" && !streamed) f.Break = Fault::Kind::Empty;
    else if (name == "bad-chunked") f.Break = Fault::Kind::BadChunked;
    else if (streamed) return fail("invalid fault " + quote(name) + std::string(kStreamForms));
    else return fail("invalid fault " + quote(name) + std::string(kForms));
    return f;
  }
  if (!v.isObject()) return fail("invalid fault " + describe(cx, v) + std::string(kForms));
  JS::RootedObject obj(cx, &v.toObject());
  std::vector<std::string> keys;
  if (!ownKeys(cx, obj, &keys)) return fail(conversionFailure(cx));
  for (const auto& k : keys) {
    if (k != "delayMs" && k != "bytesPerSecond") {
      return fail("invalid fault member " + quote(k) + ": want delayMs or bytesPerSecond");
    }
  }
  JS::RootedValue p(cx);
  bool given = false;
  if (!getValue(cx, obj, Name("delayMs"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    int64_t ms = 0;
    if (!wholeIn(p, 0, kMaxDelayMs, &ms)) {
      return fail("invalid fault delayMs " + describe(cx, p) + ": want a whole number from 0 to " +
                  std::to_string(int64_t(kMaxDelayMs)));
    }
    f.Delay = std::chrono::milliseconds(ms);
    given = true;
  }
  if (!getValue(cx, obj, Name("bytesPerSecond"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    // A stream's parts set its pace themselves.
    if (streamed) return fail("invalid fault bytesPerSecond with stream: the parts' delayMs set the pace");
    if (!wholeIn(p, 1, kMaxWhole, &f.BytesPerSecond)) {
      return fail("invalid fault bytesPerSecond " + describe(cx, p) + ": want a whole number above 0");
    }
    given = true;
  }
  if (!given) return fail("invalid fault: an object needs delayMs or bytesPerSecond");
  return f;
}

// A stream's `faultAfter`: the parts sent before its fault's break.
Result<size_t> readFaultAfter(JSContext* cx, JS::HandleObject obj, const Fault& f, const Stream* stream) {
  JS::RootedValue p(cx);
  if (!getValue(cx, obj, Name("faultAfter"), &p)) return fail(conversionFailure(cx));
  size_t parts = stream ? stream->Parts.size() : 0;
  if (p.isUndefined()) return parts;
  if (!stream) return fail("invalid faultAfter: only with stream");
  if (f.Break != Fault::Kind::Reset && f.Break != Fault::Kind::BadChunked) {
    return fail("invalid faultAfter: needs fault \"reset\" or \"bad-chunked\"");
  }
  int64_t n = 0;
  if (!wholeIn(p, 0, double(parts), &n)) {
    return fail("invalid faultAfter " + describe(cx, p) + ": want a whole number from 0 to " + std::to_string(parts) +
                " (the parts)");
  }
  return size_t(n);
}

// The answer's `fault` (and, with a stream, `faultAfter`), read after every
// other member, so that those are read as they always were. Null and
// undefined mean none.
Result<Response> withFault(JSContext* cx, JS::HandleObject obj, Response res, std::unique_ptr<Stream> stream = {}) {
  JS::RootedValue p(cx);
  if (!getValue(cx, obj, Name("fault"), &p)) return fail(conversionFailure(cx));
  if (!p.isNullOrUndefined()) {
    TAVOLIN_ASSIGN_OR_RETURN(res.Fault, readFault(cx, p, stream != nullptr));
  }
  if (!p.isNullOrUndefined() || stream) {
    TAVOLIN_ASSIGN_OR_RETURN(size_t after, readFaultAfter(cx, obj, res.Fault, stream.get()));
    // The delay and a slow body (or a stream's delays) together stay
    // within kFaultLimit: a slow answer must end while its client can
    // still be expected to wait.
    double ms = double(res.Fault.Delay.count());
    if (res.Fault.BytesPerSecond > 0) ms += double(res.Body.size()) * 1000.0 / double(res.Fault.BytesPerSecond);
    if (stream) ms += double(stream->TotalDelay().count());
    if (ms > kMaxDelayMs) {
      auto took = std::chrono::milliseconds(int64_t(std::ceil(std::min(ms, 1e12))));
      if (stream) {
        return fail("response stream: the answer would take " + FormatDuration(took) + ", more than the limit of " +
                    FormatDuration(kFaultLimit));
      }
      return fail("invalid fault: the answer would take " + FormatDuration(took) + ", more than " +
                  FormatDuration(kFaultLimit));
    }
    if (stream) {
      stream->BreakAfter = after;
      res.Stream = std::move(stream);
    }
  }
  return res;
}

// ---- streams ---------------------------------------------------------------

// Appends "<field>: <line>\n" for each line of `text` (CR LF, CR and LF
// end a line, as event-stream readers split them), so a line break never
// ends the event or starts a field of its own. A comment's field is empty.
void appendEventLines(std::string& out, std::string_view field, std::string_view text) {
  for (size_t i = 0;;) {
    size_t j = text.find_first_of("\r\n", i);
    out += field;
    out += ": ";
    out += text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    out += '\n';
    if (j == std::string_view::npos) return;
    i = j + (text[j] == '\r' && j + 1 < text.size() && text[j + 1] == '\n' ? 2 : 1);
  }
}

bool eventOnly(std::string_view k) { return k == "event" || k == "id" || k == "retry" || k == "comment"; }

// One part of a stream, `where` naming it ("response stream[3]"): a
// chunk's bytes, or an event in the event-stream format.
Result<Stream::Part> readPart(JSContext* cx, JS::HandleValue v, const std::string& where, bool sse) {
  if (!v.isObject()) return fail(where + ": want an object, got " + describe(cx, v));
  JS::RootedObject obj(cx, &v.toObject());
  std::vector<std::string> keys;
  if (!ownKeys(cx, obj, &keys)) return fail(conversionFailure(cx));
  for (const auto& k : keys) {
    bool known = k == "data" || k == "json" || k == "delayMs" || (sse ? eventOnly(k) : k == "body");
    if (known) continue;
    if (sse) {
      return fail(where + ": unknown member " + quote(k) + ": want data, json, event, id, retry, comment or delayMs");
    }
    return fail(where + ": unknown member " + quote(k) + ": want data, json, body or delayMs" +
                (eventOnly(k) ? " (" + k + " needs sse: true)" : std::string()));
  }

  Stream::Part part;
  JS::RootedValue p(cx);
  if (!getValue(cx, obj, Name("delayMs"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    int64_t ms = 0;
    if (!wholeIn(p, 0, kMaxDelayMs, &ms)) {
      return fail(where + ".delayMs " + describe(cx, p) + ": want a whole number from 0 to " +
                  std::to_string(int64_t(kMaxDelayMs)));
    }
    part.Delay = std::chrono::milliseconds(ms);
  }

  // The content: one of data (text), json (any value, serialised) and, in
  // a chunked body, body (text or bytes).
  std::optional<std::string> content;
  const char* given = nullptr;
  JS::RootedValue data(cx), json(cx), body(cx);
  if (!getValue(cx, obj, Name("data"), &data) || !getValue(cx, obj, Name("json"), &json)) {
    return fail(conversionFailure(cx));
  }
  if (!sse && !getValue(cx, obj, Name("body"), &body)) return fail(conversionFailure(cx));
  for (auto [name, value] : {std::pair<const char*, JS::HandleValue>{"data", data}, {"json", json}, {"body", body}}) {
    if (value.isUndefined()) continue;
    if (given) return fail(where + ": " + given + " and " + name + " both given: want one");
    given = name;
  }
  if (!data.isUndefined()) {
    if (!data.isString()) {
      return fail(where + ".data: want a string, got " + describe(cx, data) + " (json sends any value)");
    }
    if (!valueToString(cx, data, &content.emplace())) return fail(conversionFailure(cx));
  } else if (!json.isUndefined()) {
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(content, jsonStringify(cx, json), where + ".json");
  } else if (!body.isUndefined()) {
    if (body.isString()) {
      if (!valueToString(cx, body, &content.emplace())) return fail(conversionFailure(cx));
    } else if (!body.isObject() || !bytesOf(&body.toObject(), &content.emplace())) {
      return fail(where + ".body: want a string, a Uint8Array or an ArrayBuffer, got " + describe(cx, body));
    }
  }
  if (!sse) {
    if (!content) return fail(where + ": want data, json or body");
    part.Bytes = std::move(*content);
    return part;
  }

  // An event: its comment, name, id and retry time, then its data, and the
  // blank line that ends it.
  std::string& out = part.Bytes;
  bool any = content.has_value();
  if (!getValue(cx, obj, Name("comment"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    std::string text;
    if (!p.isString()) return fail(where + ".comment: want a string, got " + describe(cx, p));
    if (!valueToString(cx, p, &text)) return fail(conversionFailure(cx));
    appendEventLines(out, "", text);
    any = true;
  }
  for (auto [name, field] : {std::pair{Name("event"), "event"}, std::pair{Name("id"), "id"}}) {
    if (!getValue(cx, obj, name, &p)) return fail(conversionFailure(cx));
    if (p.isUndefined()) continue;
    bool isID = std::string_view(field) == "id";
    if (!p.isString() && !(isID && p.isNumber())) {
      return fail(where + "." + field + ": want a string" + (isID ? " or a number" : "") + ", got " + describe(cx, p));
    }
    std::string text;
    if (!valueToString(cx, p, &text)) return fail(conversionFailure(cx));
    // A line break would end the field; readers ignore an id with NUL.
    if (text.find_first_of(isID ? std::string_view("\r\n\0", 3) : std::string_view("\r\n")) != std::string::npos) {
      return fail(where + "." + field + " " + quote(text) + ": want one line" + (isID ? " without NUL" : ""));
    }
    out += field;
    out += ": ";
    out += text;
    out += '\n';
    any = true;
  }
  if (!getValue(cx, obj, Name("retry"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    int64_t ms = 0;
    if (!wholeIn(p, 0, kMaxWhole, &ms)) {
      return fail(where + ".retry " + describe(cx, p) + ": want a whole number of milliseconds from 0");
    }
    out += "retry: " + std::to_string(ms) + "\n";
    any = true;
  }
  if (!any) return fail(where + ": want data, json, event, id, retry or comment");
  if (content) appendEventLines(out, "data", *content);
  out += '\n';
  return part;
}

// The `stream` member: an array of parts, within kStreamMaxParts and
// kStreamMaxBytes (the time limit is checked with the fault's delay).
Result<std::unique_ptr<Stream>> readStream(JSContext* cx, JS::HandleValue v, bool sse) {
  bool isArray = false;
  JS::RootedObject arr(cx, v.isObject() ? &v.toObject() : nullptr);
  if (arr && !JS::IsArrayObject(cx, arr, &isArray)) return fail(conversionFailure(cx));
  if (!isArray) return fail("response stream: want an array of parts, got " + describe(cx, v));
  uint32_t n = 0;
  if (!JS::GetArrayLength(cx, arr, &n)) return fail(conversionFailure(cx));
  if (n > kStreamMaxParts) {
    return fail("response stream: " + std::to_string(n) + " parts, more than the limit of " +
                std::to_string(kStreamMaxParts));
  }
  auto stream = std::make_unique<Stream>();
  stream->SSE = sse;
  stream->Parts.reserve(n);
  size_t bytes = 0;
  JS::RootedValue item(cx);
  for (uint32_t i = 0; i < n; ++i) {
    if (!JS_GetElement(cx, arr, i, &item)) return fail(conversionFailure(cx));
    std::string where = "response stream[" + std::to_string(i) + "]";
    TAVOLIN_ASSIGN_OR_RETURN(auto part, readPart(cx, item, where, sse));
    bytes += part.Bytes.size();
    if (bytes > kStreamMaxBytes) {
      return fail("response stream: " + std::to_string(bytes) + " bytes by stream[" + std::to_string(i) +
                  "], more than the limit of 64 MiB");
    }
    stream->Parts.push_back(std::move(part));
  }
  return stream;
}

// The first media type of a Content-Type, compared without case.
bool isEventStreamType(const Headers& h) {
  auto it = h.find("Content-Type");
  if (it == h.end() || it->second.empty()) return false;
  std::string_view v = it->second.front();
  return asciiEqualFold(trimSpace(v.substr(0, v.find(';'))), "text/event-stream");
}

// An answer with `stream`: no other body member may be given, `sse` is a
// boolean, and the headers get the stream's type when the script set none.
Result<Response> withStream(JSContext* cx, JS::HandleObject obj, JS::HandleValue streamValue, Response res) {
  JS::RootedValue p(cx);
  for (Name other : {Name("json"), Name("bodyBase64"), Name("body")}) {
    if (!getValue(cx, obj, other, &p)) return fail(conversionFailure(cx));
    if (!p.isNullOrUndefined()) {
      return fail(std::string("response stream: ") + other.text + " given too: an answer with stream has no other body");
    }
  }
  if (!getValue(cx, obj, Name("sse"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined() && !p.isBoolean()) return fail("response sse: want true or false, got " + describe(cx, p));
  bool sse = p.isTrue() || (p.isUndefined() && isEventStreamType(res.Headers));
  TAVOLIN_ASSIGN_OR_RETURN(auto stream, readStream(cx, streamValue, sse));
  if (!contentTypeSet(res.Headers)) {
    if (sse) {
      res.Headers["Content-Type"] = {"text/event-stream"};
    } else {
      bool text = std::all_of(stream->Parts.begin(), stream->Parts.end(),
                              [](const Stream::Part& part) { return isValidUTF8(part.Bytes); });
      if (text) res.Headers["Content-Type"] = {std::string(kTextPlain)};
    }
  }
  // Caches and proxies must not hold events back.
  if (sse && !res.Headers.contains("Cache-Control")) res.Headers["Cache-Control"] = {"no-cache"};
  return withFault(cx, obj, std::move(res), std::move(stream));
}

}  // namespace

Result<Response> toResponse(JSContext* cx, JS::HandleValue v) {
  Response res;
  if (v.isNullOrUndefined()) {
    res.Status = 204;
    return res;
  }
  if (!v.isObject()) {
    std::string text;
    if (!valueToString(cx, v, &text)) return fail(conversionFailure(cx));
    res.Headers["Content-Type"] = {std::string(kTextPlain)};
    res.Body = std::move(text);
    return res;
  }
  JS::RootedObject obj(cx, &v.toObject());
  JS::RootedValue p(cx);

  if (!getValue(cx, obj, Name("status"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    int64_t status = 0;
    if (!toInteger(cx, p, &status)) return fail(conversionFailure(cx));
    // 1xx are interim answers: a final one cannot be one.
    if (status < 200 || status > 999) return fail("invalid status " + std::to_string(status));
    res.Status = int(status);
  }

  if (!getValue(cx, obj, Name("headers"), &p)) return fail(conversionFailure(cx));
  if (p.isObject()) {
    JS::RootedObject hobj(cx, &p.toObject());
    std::vector<std::string> keys;
    if (!ownKeys(cx, hobj, &keys)) return fail(conversionFailure(cx));
    JS::RootedValue hv(cx), item(cx);
    for (const auto& k : keys) {
      if (!getValue(cx, hobj, k, &hv)) return fail(conversionFailure(cx));
      std::string name = CanonicalHeaderKey(k);
      bool isArray = false;
      if (hv.isObject()) {
        JS::RootedObject ho(cx, &hv.toObject());
        if (!JS::IsArrayObject(cx, ho, &isArray)) return fail(conversionFailure(cx));
        if (isArray) {
          uint32_t n = 0;
          if (!JS::GetArrayLength(cx, ho, &n)) return fail(conversionFailure(cx));
          auto& values = res.Headers[name];
          for (uint32_t i = 0; i < n; ++i) {
            std::string text;
            if (!JS_GetElement(cx, ho, i, &item) || !valueToString(cx, item, &text))
              return fail(conversionFailure(cx));
            values.push_back(std::move(text));
          }
          continue;
        }
      }
      std::string text;
      if (!valueToString(cx, hv, &text)) return fail(conversionFailure(cx));
      res.Headers[name] = {std::move(text)};
    }
  }

  if (!getValue(cx, obj, Name("stream"), &p)) return fail(conversionFailure(cx));
  if (!p.isNullOrUndefined()) return withStream(cx, obj, p, std::move(res));

  if (!getValue(cx, obj, Name("json"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(res.Body, jsonStringify(cx, p), "response json");
    if (!contentTypeSet(res.Headers)) res.Headers["Content-Type"] = {std::string(kJSON)};
    return withFault(cx, obj, std::move(res));
  }

  if (!getValue(cx, obj, Name("bodyBase64"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    std::string text;
    if (!valueToString(cx, p, &text)) return fail(conversionFailure(cx));
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(res.Body, base64Decode(text), "response bodyBase64");
    return withFault(cx, obj, std::move(res));
  }

  if (!getValue(cx, obj, Name("body"), &p)) return fail(conversionFailure(cx));
  if (p.isNullOrUndefined()) return withFault(cx, obj, std::move(res));
  if (p.isString()) {
    if (!valueToString(cx, p, &res.Body)) return fail(conversionFailure(cx));
  } else if (p.isObject()) {
    if (!bytesOf(&p.toObject(), &res.Body)) {
      TAVOLIN_ASSIGN_OR_RETURN_WRAP(res.Body, jsonStringify(cx, p), "response body");
      if (!contentTypeSet(res.Headers)) res.Headers["Content-Type"] = {std::string(kJSON)};
    }
  } else if (!valueToString(cx, p, &res.Body)) {
    return fail(conversionFailure(cx));
  }
  if (!contentTypeSet(res.Headers) && isValidUTF8(res.Body)) res.Headers["Content-Type"] = {std::string(kTextPlain)};
  return withFault(cx, obj, std::move(res));
}

std::chrono::milliseconds Stream::TotalDelay() const {
  std::chrono::milliseconds total{0};
  for (const Part& p : Parts) total += p.Delay;
  return total;
}

size_t Stream::TotalBytes() const {
  size_t total = 0;
  for (const Part& p : Parts) total += p.Bytes.size();
  return total;
}

}  // namespace tavolin::engine
