// The objects of a WebSocket callback: `ws` (send, close, data, req) and
// the message. A callback is an ordinary run (engine.cpp); what it asks of
// the connection is collected in the run's WSState and handed back as a
// WSResult, which the server performs.

#include <cmath>
#include <cstring>

#include "engine/runner.h"
#include "engine/text.h"

namespace tavolin::engine {

bool SendableCloseCode(int code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

namespace {

// The longest close reason: a control frame's 125 bytes less the code's two.
constexpr size_t kMaxCloseReason = 123;

constexpr double kMaxDelayMs = std::chrono::milliseconds(kMaxWebSocketDelay).count();

WSState* stateOf(JSContext* cx) {
  Runner* r = runnerOf(cx);
  return r ? r->ws : nullptr;
}

// A value as an error message quotes it: strings in quotes, anything else
// by its text.
std::string describe(JSContext* cx, JS::HandleValue v) {
  std::string text;
  if (v.isString() && valueToString(cx, v, &text)) return quote(text);
  return stringify(cx, v);
}

// ws.send(text | bytes, { delayMs }): a string is sent as a text message, a
// Uint8Array or ArrayBuffer as a binary one, another object as its JSON
// text, anything else as its string conversion.
bool wsSend(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  WSState* st = stateOf(cx);
  if (!st) return throwError(cx, "ws.send: not in a WebSocket callback");
  if (st->gone) return throwError(cx, "ws.send: the connection has closed");
  if (st->closing) return throwError(cx, "ws.send: the connection is closing (ws.close was called)");
  WSMessage m;
  JS::RootedValue v(cx, args.get(0));
  if (v.isUndefined()) return throwError(cx, "ws.send: nothing to send");
  if (v.isString()) {
    if (!valueToString(cx, v, &m.Data)) return false;
  } else if (v.isObject() && bytesOf(&v.toObject(), &m.Data)) {
    m.Binary = true;
  } else if (v.isObject()) {
    auto json = jsonStringify(cx, v);
    if (!json) {
      if (runnerOf(cx)->expired()) return false;
      return throwError(cx, "ws.send: " + json.error().message());
    }
    m.Data = std::move(*json);
  } else if (!valueToString(cx, v, &m.Data)) {
    return false;
  }
  if (args.length() > 1 && args[1].isObject()) {
    JS::RootedObject opts(cx, &args[1].toObject());
    JS::RootedValue d(cx);
    if (!getValue(cx, opts, Name("delayMs"), &d)) return false;
    if (!d.isUndefined()) {
      double ms = d.isNumber() ? d.toNumber() : -1;
      if (!(ms >= 0 && ms <= kMaxDelayMs) || std::trunc(ms) != ms) {
        return throwError(cx, "ws.send: delayMs " + describe(cx, d) + ": want a whole number from 0 to " +
                                  std::to_string(int64_t(kMaxDelayMs)));
      }
      m.Delay = std::chrono::milliseconds(int64_t(ms));
    }
  }
  if (st->out->Sends.size() >= kMaxWebSocketSends) {
    return throwError(cx, "ws.send: more than " + std::to_string(kMaxWebSocketSends) + " messages from one callback");
  }
  if (st->bytes + m.Data.size() > st->limits->MaxQueuedBytes) {
    return throwError(cx, "ws.send: more than " + std::to_string(st->limits->MaxQueuedBytes) +
                              " bytes queued (websocket.maxQueuedBytes)");
  }
  st->bytes += m.Data.size();
  st->out->Sends.push_back(std::move(m));
  args.rval().setUndefined();
  return true;
}

// ws.close(code = 1000, reason = ""): the connection ends once the
// messages queued before it are sent. A second call changes nothing.
bool wsClose(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().setUndefined();
  WSState* st = stateOf(cx);
  if (!st) return throwError(cx, "ws.close: not in a WebSocket callback");
  int code = 1000;
  JS::RootedValue c(cx, args.get(0));
  if (!c.isUndefined()) {
    double d = c.isNumber() ? c.toNumber() : 0;
    if (std::trunc(d) != d || d < 0 || d > 9999 || !SendableCloseCode(int(d))) {
      return throwError(cx, "ws.close: code " + describe(cx, c) +
                                " cannot be sent: want 1000-1003, 1007-1014 or 3000-4999");
    }
    code = int(d);
  }
  std::string reason;
  JS::RootedValue rv(cx, args.get(1));
  if (!rv.isUndefined() && !valueToString(cx, rv, &reason)) return false;
  if (reason.size() > kMaxCloseReason) {
    return throwError(cx, "ws.close: the reason is " + std::to_string(reason.size()) + " bytes, more than " +
                              std::to_string(kMaxCloseReason));
  }
  if (st->gone || st->closing) return true;
  st->closing = true;
  st->out->Close.emplace(code, std::move(reason));
  return true;
}

// ws.req: the upgrade request, made when first read and then kept as a
// plain property (most callbacks never read it).
bool wsReq(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  if (!r || !r->request || !args.thisv().isObject()) {
    args.rval().setUndefined();
    return true;
  }
  JS::RootedObject self(cx, &args.thisv().toObject());
  JS::RootedObject req(cx, requestObject(cx, *r->request));
  if (!req) return false;
  args.rval().setObject(*req);
  return JS_DefineProperty(cx, self, "req", args.rval(), JSPROP_ENUMERATE);
}

}  // namespace

JSObject* webSocketObject(JSContext* cx, std::string_view dataJSON) {
  JS::RootedObject ws(cx, JS_NewPlainObject(cx));
  if (!ws) return nullptr;
  if (!defineFunction(cx, ws, Name("send"), guarded<wsSend>, 2) ||
      !defineFunction(cx, ws, Name("close"), guarded<wsClose>, 2))
    return nullptr;
  JS::RootedValue data(cx);
  if (!dataJSON.empty() && !jsonParse(cx, dataJSON, &data)) return nullptr;
  if (!defineValue(cx, ws, Name("data"), data)) return nullptr;
  if (!JS_DefineProperty(cx, ws, "req", guarded<wsReq>, nullptr, JSPROP_ENUMERATE)) return nullptr;
  return ws;
}

JSObject* messageObject(JSContext* cx, const WSMessage& message) {
  JS::RootedObject msg(cx, JS_NewPlainObject(cx));
  if (!msg) return nullptr;
  JS::RootedValue v(cx);
  if (message.Binary) {
    JS::RootedObject bytes(cx, JS_NewUint8Array(cx, message.Data.size()));
    if (!bytes) return nullptr;
    {
      JS::AutoCheckCannotGC nogc;
      bool shared = false;
      uint8_t* to = JS_GetUint8ArrayData(bytes, &shared, nogc);
      if (!message.Data.empty()) std::memcpy(to, message.Data.data(), message.Data.size());
    }
    v.setObject(*bytes);
    if (!defineValue(cx, msg, Name("bytes"), v)) return nullptr;
  } else if (!defineString(cx, msg, Name("text"), message.Data)) {
    return nullptr;
  }
  v.setBoolean(message.Binary);
  if (!defineValue(cx, msg, Name("binary"), v)) return nullptr;
  return msg;
}

Result<std::string> webSocketData(JSContext* cx, JS::HandleObject ws) {
  JS::RootedValue data(cx);
  if (!getValue(cx, ws, Name("data"), &data)) {
    if (!JS_IsExceptionPending(cx)) return fail("ws.data: interrupted");
    return fail("ws.data: " + takeException(cx).value);
  }
  if (data.isUndefined()) return std::string();
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(std::string text, jsonStringify(cx, data), "ws.data");
  if (text.size() > kMaxWebSocketDataBytes) {
    return fail("ws.data: " + std::to_string(text.size()) + " bytes of JSON, more than " +
                std::to_string(kMaxWebSocketDataBytes));
  }
  return text;
}

}  // namespace tavolin::engine
