#pragma once

// The state of one run and the interpreter helpers shared by the engine's
// files. Only the engine includes this header (it pulls in jsapi.h).
//
// Threads: everything here is used on the pool thread that owns the
// JSContext, except Runner::alarm, which the watchdog thread sets.

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/Array.h>
#include <js/ArrayBuffer.h>
#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/CompileOptions.h>
#include <js/Conversions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/Object.h>
#include <js/Promise.h>
#include <js/PropertyAndElement.h>
#include <js/RealmOptions.h>
#include <js/SavedFrameAPI.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <js/String.h>
#include <js/Symbol.h>
#include <js/experimental/JSStencil.h>
#include <js/experimental/TypedData.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "engine/engine.h"

namespace tavolin::engine {

using Clock = std::chrono::steady_clock;

/// A deadline at which the watchdog interrupts `cx`.
struct Alarm {
  JSContext* cx = nullptr;
  Clock::time_point at;
  std::atomic<bool> fired{false};
};

/// What a WebSocket callback's ws.send and ws.close have asked for so far.
struct WSState {
  WSResult* out = nullptr;
  const WebSocketLimits* limits = nullptr;
  bool gone = false;     // the close callback: the connection has ended
  bool closing = false;  // ws.close was called
  size_t bytes = 0;      // in out->Sends
};

/// The state of one run (or of the trial run at compile time), reachable
/// from host functions through the context's private pointer.
struct Runner {
  JSContext* cx = nullptr;
  Clock::time_point deadline;
  Alarm alarm;
  /// Innermost frame when the alarm stopped the script ("route.js:2:5").
  std::string interruptFrame;
  bool interruptCaptured = false;
  /// The heap stayed near its bound after a collection: the run is ended.
  bool outOfMemory = false;
  /// Set by a host function that failed inside the host (not a script error).
  std::string panic;
  /// The run's global property "JSON" was looked up (by the script or the
  /// engine) while not yet made: from then on the global JSON may have been
  /// changed, and jsonStringify/jsonParse go through it by name.
  bool jsonLookedUp = false;
  std::function<void(std::string_view)> log;  // never empty
  // The run's input; null in the trial run.
  const Env* env = nullptr;
  const Request* request = nullptr;
  std::string bodyText;  // the body as valid UTF-8
  std::shared_ptr<HTTPClient> client;
  WSState* ws = nullptr;  // a WebSocket callback's

  /// The deadline passed (the alarm fired or the clock says so).
  bool expired() const { return alarm.fired.load() || Clock::now() >= deadline; }
};

inline Runner* runnerOf(JSContext* cx) { return static_cast<Runner*>(JS_GetContextPrivate(cx)); }

/// Arms and disarms alarms on the one watchdog thread.
void armAlarm(Alarm* alarm);
void disarmAlarm(Alarm* alarm);

/// The interrupt callback of every pool context.
bool interruptCallback(JSContext* cx);

// ---- values ----------------------------------------------------------------

/// UTF-8 of a JS string (lone surrogates become U+FFFD). False on OOM.
bool toUTF8(JSContext* cx, JS::HandleString s, std::string* out);
/// The language's string conversion. False with an exception pending.
bool valueToString(JSContext* cx, JS::HandleValue v, std::string* out);
/// A JS string of UTF-8 text (invalid bytes become U+FFFD).
JSString* newString(JSContext* cx, std::string_view utf8);
bool newStringValue(JSContext* cx, std::string_view utf8, JS::MutableHandleValue out);
/// A fixed property name, written as a string literal: atomized and pinned
/// once per context, then found by the literal's address, so building a
/// run's objects does not make and look up the same names again each run.
struct Name {
  consteval Name(const char* literal) : text(literal) {}
  const char* text;
};
/// Forgets the calling thread's names; before its context is destroyed.
void forgetNames();

/// Defines an enumerable property under any name.
bool defineValue(JSContext* cx, JS::HandleObject obj, std::string_view name, JS::HandleValue v);
bool defineValue(JSContext* cx, JS::HandleObject obj, Name name, JS::HandleValue v, unsigned attrs = JSPROP_ENUMERATE);
bool defineString(JSContext* cx, JS::HandleObject obj, std::string_view name, std::string_view text);
bool defineString(JSContext* cx, JS::HandleObject obj, Name name, std::string_view text);
bool defineFunction(JSContext* cx, JS::HandleObject obj, Name name, JSNative fn, unsigned nargs);
/// Reads a property under any name.
bool getValue(JSContext* cx, JS::HandleObject obj, std::string_view name, JS::MutableHandleValue out);
bool getValue(JSContext* cx, JS::HandleObject obj, Name name, JS::MutableHandleValue out);
/// Own enumerable string keys in the object's order.
bool ownKeys(JSContext* cx, JS::HandleObject obj, std::vector<std::string>* keys);
/// ToNumber, truncated towards zero; NaN gives 0; clamped to int64.
bool toInteger(JSContext* cx, JS::HandleValue v, int64_t* out);

/// Text of any value (never fails; clears what it throws).
std::string stringify(JSContext* cx, JS::HandleValue v);
/// The global JSON.stringify, looked up at each call. The exception text,
/// or "value is not JSON serializable" for an undefined result.
Result<std::string> jsonStringify(JSContext* cx, JS::HandleValue v);
/// The global JSON.parse; its exception stays pending.
bool jsonParse(JSContext* cx, std::string_view text, JS::MutableHandleValue out);

/// The class of every run's global: the standard classes, made on first
/// use, with the lookups of "JSON" noted in the run's Runner.
extern const JSClass kRunGlobalClass;
/// The log-call text of all arguments.
std::string formatArgs(JSContext* cx, const JS::CallArgs& args);
/// Raises an Error with `message` in the script; returns false.
bool throwError(JSContext* cx, std::string_view message);

/// A pending exception, taken off the context.
struct Thrown {
  std::string value;                // the thrown value's string conversion
  std::vector<std::string> frames;  // innermost first: "name (file:1:2)" / "file:1:2"
  bool outOfMemory = false;
  std::string shortText() const;  // value + " at " + innermost frame
  std::string longText() const;   // value, then "\tat <frame>" lines, trimmed
};
/// Takes the pending exception (there must be one).
Thrown takeException(JSContext* cx);
/// Text of one SavedFrame.
std::string frameText(JSContext* cx, JS::HandleObject frame);

// ---- host functions --------------------------------------------------------

/// Wraps a host function so that no C++ exception reaches the interpreter:
/// one ends the run as a panic.
template <JSNative F>
bool guarded(JSContext* cx, unsigned argc, JS::Value* vp) {
  try {
    return F(cx, argc, vp);
  } catch (const std::exception& e) {
    if (Runner* r = runnerOf(cx)) r->panic = e.what();
  } catch (...) {
    // Not a std::exception: it carries no text to pass on, so the run ends
    // as a panic with a generic one, which is all its caller can be told.
    if (Runner* r = runnerOf(cx)) r->panic = "unknown host failure";
  }
  return false;
}

/// Argument i as text ("" when missing).
bool argString(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string* out);

// Objects of a run (objects.cpp).
bool installConsole(JSContext* cx, JS::HandleObject global);
JSObject* requestObject(JSContext* cx, const Request& request);
JSObject* contextObject(JSContext* cx, const Env& env);
JSObject* headerObject(JSContext* cx, const Headers& headers);

// The objects of a WebSocket callback (websocket.cpp): ws (send, close,
// data parsed from `dataJSON`, req made when first read), a message, and
// ws.data as JSON text ("" for undefined; "ws.data: ..." errors).
JSObject* webSocketObject(JSContext* cx, std::string_view dataJSON);
JSObject* messageObject(JSContext* cx, const WSMessage& message);
Result<std::string> webSocketData(JSContext* cx, JS::HandleObject ws);

/// A Uint8Array's or ArrayBuffer's bytes; false when `obj` is neither.
bool bytesOf(JSObject* obj, std::string* out);

// The conversion of a handler's result (response.cpp).
Result<Response> toResponse(JSContext* cx, JS::HandleValue v);

/// The default client (no time limit of its own).
std::shared_ptr<HTTPClient> defaultClient();

}  // namespace tavolin::engine
