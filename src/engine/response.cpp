// toResponse: the handler's result as a Response. The accepted shapes are
// a string (or another non-object value), or an object
// { status, headers, json | bodyBase64 | body }.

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
    return res;
  }

  if (!getValue(cx, obj, Name("bodyBase64"), &p)) return fail(conversionFailure(cx));
  if (!p.isUndefined()) {
    std::string text;
    if (!valueToString(cx, p, &text)) return fail(conversionFailure(cx));
    TAVOLIN_ASSIGN_OR_RETURN_WRAP(res.Body, base64Decode(text), "response bodyBase64");
    return res;
  }

  if (!getValue(cx, obj, Name("body"), &p)) return fail(conversionFailure(cx));
  if (p.isNullOrUndefined()) return res;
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
  return res;
}

}  // namespace tavolin::engine
