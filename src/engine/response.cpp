// toResponse: the handler's result as a Response. The accepted shapes are
// a string (or another non-object value), or an object
// { status, headers, json | bodyBase64 | body, fault }.

#include <cmath>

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

// A Uint8Array's or ArrayBuffer's bytes; false when `obj` is neither.
bool bytesOf(JSObject* obj, std::string* out) {
  size_t len = 0;
  bool shared = false;
  uint8_t* data = nullptr;
  if (JS_GetObjectAsUint8Array(obj, &len, &shared, &data)) {
    out->assign(reinterpret_cast<const char*>(data), len);
    return true;
  }
  if (JS::IsArrayBufferObject(obj)) {
    JS::GetArrayBufferLengthAndData(obj, &len, &shared, &data);
    out->assign(reinterpret_cast<const char*>(data), len);
    return true;
  }
  return false;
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
Result<Fault> readFault(JSContext* cx, JS::HandleValue v) {
  static constexpr std::string_view kForms =
      ": want \"reset\", \"empty\", \"bad-chunked\" or { delayMs, bytesPerSecond }";
  Fault f;
  if (v.isString()) {
    std::string name;
    if (!valueToString(cx, v, &name)) return fail(conversionFailure(cx));
    if (name == "reset") f.Break = Fault::Kind::Reset;
    else if (name == "empty") f.Break = Fault::Kind::Empty;
    else if (name == "bad-chunked") f.Break = Fault::Kind::BadChunked;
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
    if (!wholeIn(p, 1, kMaxWhole, &f.BytesPerSecond)) {
      return fail("invalid fault bytesPerSecond " + describe(cx, p) + ": want a whole number above 0");
    }
    given = true;
  }
  if (!given) return fail("invalid fault: an object needs delayMs or bytesPerSecond");
  return f;
}

// The answer's `fault`, read after every other member, so that those are
// read as they always were. Null and undefined mean none.
Result<Response> withFault(JSContext* cx, JS::HandleObject obj, Response res) {
  JS::RootedValue p(cx);
  if (!getValue(cx, obj, Name("fault"), &p)) return fail(conversionFailure(cx));
  if (p.isNullOrUndefined()) return res;
  TAVOLIN_ASSIGN_OR_RETURN(res.Fault, readFault(cx, p));
  // The delay and a slow body together stay within kFaultLimit: a slow
  // answer must end while its client can still be expected to wait.
  double ms = double(res.Fault.Delay.count());
  if (res.Fault.BytesPerSecond > 0) ms += double(res.Body.size()) * 1000.0 / double(res.Fault.BytesPerSecond);
  if (ms > kMaxDelayMs) {
    auto took = std::chrono::milliseconds(int64_t(std::ceil(std::min(ms, 1e12))));
    return fail("invalid fault: the answer would take " + FormatDuration(took) + ", more than " +
                FormatDuration(kFaultLimit));
  }
  return res;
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

}  // namespace tavolin::engine
