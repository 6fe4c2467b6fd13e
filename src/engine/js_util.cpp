/*
 * Carries strings, numbers, properties, JSON and exceptions between native code and the
 * SpiderMonkey engine. Native text is UTF-8, and text that is not valid is repaired on its way
 * into the engine. Properties are reached either by arbitrary text or by a Name, whose id is
 * cached per thread until forgetNames. JSON work runs directly in the engine while the script's
 * global JSON is untouched, a state the global class's resolve hook records on the Runner; after
 * that it calls whatever JSON the script sees. Failed conversions and property calls leave the
 * exception pending, whereas jsonStringify and takeException consume it.
 */
#include "engine/runner.h"

#include <cmath>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "engine/text.h"

namespace tavolin::engine {

// Linearizing flattens a string built by concatenation and can fail for lack of memory, in which
// case *out is left as it was. The buffer is sized from the computed length first, then cut to
// what was written.
bool toUTF8(JSContext* cx, JS::HandleString s, std::string* out) {
  JSLinearString* lin = JS_EnsureLinearString(cx, s);
  if (!lin) return false;
  size_t n = JS::GetDeflatedUTF8StringLength(lin);
  out->resize(n);
  size_t written = JS::DeflateStringToUTF8Buffer(lin, mozilla::Span<char>(out->data(), n));
  out->resize(written);
  return true;
}

// Gives what String(v) gives in script. For an object this can run the script's own toString or
// valueOf, so it may throw, change other objects or be stopped midway.
bool valueToString(JSContext* cx, JS::HandleValue v, std::string* out) {
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    return toUTF8(cx, s, out);
  }
  if (v.isSymbol()) {
    // String(symbol) rather than ToString, which throws for symbols.
    JS::RootedSymbol sym(cx, v.toSymbol());
    JS::RootedString desc(cx, JS::GetSymbolDescription(sym));
    std::string d;
    // A symbol without a description leaves d empty and prints as "Symbol()"; one made with
    // Symbol("x") prints as "Symbol(x)".
    if (desc && !toUTF8(cx, desc, &d)) return false;
    *out = "Symbol(" + d + ")";
    return true;
  }
  JS::RootedString s(cx, JS::ToString(cx, v));
  if (!s) return false;
  return toUTF8(cx, s, out);
}

// Returns an unrooted string, or nullptr on failure, so the caller has to root or store it before
// anything else can allocate in the engine.
JSString* newString(JSContext* cx, std::string_view utf8) {
  // The engine's UTF-8 constructor rejects malformed input, hence the repair first.
  if (!isValidUTF8(utf8)) {
    std::string fixed = toValidUTF8(utf8);
    return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(fixed.data(), fixed.size()));
  }
  // JS_NewStringCopyN turns each byte into one character, which is right for ASCII alone: "é" is
  // the two bytes C3 A9 and would come out as two characters.
  bool ascii = true;
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) return JS_NewStringCopyN(cx, utf8.data(), utf8.size());
  return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(utf8.data(), utf8.size()));
}

bool newStringValue(JSContext* cx, std::string_view utf8, JS::MutableHandleValue out) {
  JSString* s = newString(cx, utf8);
  if (!s) return false;
  out.setString(s);
  return true;
}

// Defines an own property instead of assigning, so no setter runs and a name such as "__proto__"
// from outside data becomes an ordinary key. Going through JS_StringToId also makes "0" the same
// key as the index 0.
bool defineValue(JSContext* cx, JS::HandleObject obj, std::string_view name, JS::HandleValue v) {
  JS::RootedString key(cx, newString(cx, name));
  if (!key) return false;
  JS::RootedId id(cx);
  if (!JS_StringToId(cx, key, &id)) return false;
  return JS_DefinePropertyById(cx, obj, id, v, JSPROP_ENUMERATE);
}

// Follows the prototype chain and may run a getter, so script code can execute here.
bool getValue(JSContext* cx, JS::HandleObject obj, std::string_view name, JS::MutableHandleValue out) {
  JS::RootedString key(cx, newString(cx, name));
  if (!key) return false;
  JS::RootedId id(cx);
  if (!JS_StringToId(cx, key, &id)) return false;
  return JS_GetPropertyById(cx, obj, id, out);
}

bool defineString(JSContext* cx, JS::HandleObject obj, std::string_view name, std::string_view text) {
  JS::RootedValue v(cx);
  if (!newStringValue(cx, text, &v)) return false;
  return defineValue(cx, obj, name, v);
}

namespace {

// The ids of the calling thread's context, by the literal's address. The
// atoms are pinned, so they neither move nor die while the context lives.
thread_local std::unordered_map<const char*, JS::PropertyKey> tNames;

// The key is the pointer, not the text, so a Name must wrap storage that lives and stays unchanged
// as long as the cache. Equal literals at two addresses just take two entries for one atom.
bool nameId(JSContext* cx, Name name, JS::MutableHandleId id) {
  auto it = tNames.find(name.text);
  if (it == tNames.end()) {
    JSString* atom = JS_AtomizeAndPinString(cx, name.text);
    if (!atom) return false;
    it = tNames.emplace(name.text, JS::PropertyKey::fromPinnedString(atom)).first;
  }
  id.set(it->second);
  return true;
}

}  // namespace

// The cached ids belong to one context, so they must be dropped before this thread works with
// another; a leftover entry would hand out an atom of the old one.
void forgetNames() { tNames.clear(); }

bool defineValue(JSContext* cx, JS::HandleObject obj, Name name, JS::HandleValue v, unsigned attrs) {
  JS::RootedId id(cx);
  return nameId(cx, name, &id) && JS_DefinePropertyById(cx, obj, id, v, attrs);
}

bool defineString(JSContext* cx, JS::HandleObject obj, Name name, std::string_view text) {
  JS::RootedValue v(cx);
  return newStringValue(cx, text, &v) && defineValue(cx, obj, name, v);
}

bool getValue(JSContext* cx, JS::HandleObject obj, Name name, JS::MutableHandleValue out) {
  JS::RootedId id(cx);
  return nameId(cx, name, &id) && JS_GetPropertyById(cx, obj, id, out);
}

bool defineFunction(JSContext* cx, JS::HandleObject obj, Name name, JSNative fn, unsigned nargs) {
  JS::RootedId id(cx);
  return nameId(cx, name, &id) && JS_DefineFunctionById(cx, obj, id, fn, nargs, JSPROP_ENUMERATE) != nullptr;
}

// Without the hidden and symbol flags the engine lists enumerable string keys and indices. Indices
// arrive as integers and become text, so ["a"] yields "0".
bool ownKeys(JSContext* cx, JS::HandleObject obj, std::vector<std::string>* keys) {
  JS::RootedIdVector ids(cx);
  if (!js::GetPropertyKeys(cx, obj, JSITER_OWNONLY, &ids)) return false;
  keys->clear();
  keys->reserve(ids.length());
  JS::RootedValue idv(cx);
  for (size_t i = 0; i < ids.length(); ++i) {
    if (!JS_IdToValue(cx, ids[i], &idv)) return false;
    std::string k;
    if (!valueToString(cx, idv, &k)) return false;
    keys->push_back(std::move(k));
  }
  return true;
}

// Truncates toward zero and clamps: 2.9 gives 2, -2.9 gives -2, NaN gives 0 and Infinity gives
// INT64_MAX. The bounds are 2^63 as a double, because casting a value at or beyond it to int64_t
// is undefined.
bool toInteger(JSContext* cx, JS::HandleValue v, int64_t* out) {
  double d;
  if (!JS::ToNumber(cx, v, &d)) return false;
  if (std::isnan(d)) {
    *out = 0;
  } else if (d >= 9.2233720368547758e18) {
    *out = INT64_MAX;
  } else if (d <= -9.2233720368547758e18) {
    *out = INT64_MIN;
  } else {
    *out = static_cast<int64_t>(std::trunc(d));
  }
  return true;
}

namespace {

// Looks up the global JSON and its member `name`, by name, at each call.
bool jsonFunction(JSContext* cx, Name name, JS::MutableHandleValue json, JS::MutableHandleValue fn) {
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  // The first such lookup fires the resolve hook, which sets jsonLookedUp, so one trip through
  // here also turns the direct path off for later calls while that flag stays set.
  if (!getValue(cx, global, Name("JSON"), json)) return false;
  if (!json.isObject()) {
    JS_ReportErrorUTF8(cx, "JSON is not an object");
    return false;
  }
  JS::RootedObject jsonObj(cx, &json.toObject());
  return getValue(cx, jsonObj, name, fn);
}

// The global JSON is still the one the realm would make on first lookup:
// nobody has looked it up (so nobody can have changed or replaced it) and
// the engine has not made it on its own. JSON.stringify and JSON.parse of
// that object are the engine's own algorithms, which JS_Stringify and
// JS_ParseJSON run without making the object, whose set-up costs more than
// a short handler.
bool jsonPristine(JSContext* cx) {
  Runner* r = runnerOf(cx);
  if (!r || r->jsonLookedUp) return false;
  JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
  JS::RootedId id(cx);
  bool has = true;
  // The class check matters because a global of another class lacks the hook, and its flag would
  // prove nothing. JS_AlreadyHasOwnPropertyById is used since an ordinary lookup would itself
  // create JSON.
  return global && JS::GetClass(global) == &kRunGlobalClass && nameId(cx, Name("JSON"), &id) &&
         JS_AlreadyHasOwnPropertyById(cx, global, id, &has) && !has;
}

bool appendUTF16(const char16_t* buf, uint32_t len, void* data) {
  static_cast<std::u16string*>(data)->append(buf, len);
  return true;
}

// JSON.stringify(v) of a pristine JSON, or std::nullopt where only the
// global's own call can tell the answer: JS_Stringify writes "null" both for
// a null result and for an undefined one (a toJSON that returns nothing),
// and only the first is JSON.
std::optional<bool> stringifyPristine(JSContext* cx, JS::HandleValue v, std::string* out) {
  std::u16string text;
  JS::RootedValue value(cx, v);
  // An engaged false means the engine failed or was stopped; it differs from nullopt, which sends
  // jsonStringify to the script-visible function and so runs a toJSON a second time.
  if (!JS_Stringify(cx, &value, nullptr, JS::UndefinedHandleValue, appendUTF16, &text)) return false;
  if (text == u"null" && !v.isNull()) {
    bool boxed = false;  // new Number(NaN) and the like give "null" as JSON
    if (v.isObject()) {
      JS::RootedObject obj(cx, &v.toObject());
      js::ESClass cls = js::ESClass::Other;
      if (!JS::GetBuiltinClass(cx, obj, &cls)) return false;
      boxed = cls == js::ESClass::Number;
    } else {
      boxed = v.isNumber();
    }
    // Undefined, functions and objects whose toJSON returned null or nothing end up here; NaN and
    // Infinity do not, as their "null" is genuine JSON.
    if (!boxed) return std::nullopt;
  }
  JS::RootedString s(cx, JS_NewUCStringCopyN(cx, text.data(), text.size()));
  return s && toUTF8(cx, s, out);
}

}  // namespace

const JSClassOps kRunGlobalClassOps = {
    nullptr,  // addProperty
    nullptr,  // delProperty
    nullptr,  // enumerate
    JS_NewEnumerateStandardClasses,
    [](JSContext* cx, JS::HandleObject obj, JS::HandleId id, bool* resolved) {
      // The engine calls this hook when a lookup does not find the name on the global, which
      // happens before script can hold the JSON object. The flag must therefore be set here, ahead
      // of the resolving.
      if (id.isString() && JS_LinearStringEqualsLiteral(id.toLinearString(), "JSON"))
        if (Runner* r = runnerOf(cx)) r->jsonLookedUp = true;
      return JS_ResolveStandardClass(cx, obj, id, resolved);
    },
    JS_MayResolveStandardClass,
    nullptr,  // finalize
    nullptr,  // call
    nullptr,  // construct
    JS_GlobalObjectTraceHook,
};
const JSClass kRunGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &kRunGlobalClassOps, nullptr, nullptr, nullptr};

// Consumes the exception on failure, so nothing is left pending and a native that wants the script
// to see the error must throw again.
Result<std::string> jsonStringify(JSContext* cx, JS::HandleValue v) {
  std::string out;
  bool ok = false;
  std::optional<bool> fast = jsonPristine(cx) ? stringifyPristine(cx, v, &out) : std::nullopt;
  if (fast) {
    ok = *fast;
    if (ok) return out;
  } else {
    JS::RootedValue json(cx), fn(cx), result(cx);
    JS::RootedValueArray<1> args(cx);
    args[0].set(v);
    ok = jsonFunction(cx, Name("stringify"), &json, &fn) && JS::Call(cx, json, fn, args, &result);
    // JSON.stringify answers undefined, without throwing, for undefined, functions and symbols.
    if (ok && result.isUndefined()) return fail("value is not JSON serializable");
    if (ok && valueToString(cx, result, &out)) return out;
  }
  // No exception pending: the run was stopped (time limit); the caller
  // sees that through Runner::expired.
  if (!JS_IsExceptionPending(cx)) return fail("interrupted");
  return fail(takeException(cx).value);
}

// In contrast to jsonStringify, a failure leaves the exception pending, so natives can return the
// result as it is.
bool jsonParse(JSContext* cx, std::string_view text, JS::MutableHandleValue out) {
  if (jsonPristine(cx)) {
    JS::RootedString s(cx, newString(cx, text));
    return s && JS_ParseJSON(cx, s, out);
  }
  JS::RootedValue json(cx), fn(cx);
  if (!jsonFunction(cx, Name("parse"), &json, &fn)) return false;
  JS::RootedValueArray<1> args(cx);
  if (!newStringValue(cx, text, args[0])) return false;
  return JS::Call(cx, json, fn, args, out);
}

// Meant for display, so it gives some text whatever happens and swallows exceptions. Because a
// stop by the time limit is swallowed too, callers have to check Runner::expired afterwards.
std::string stringify(JSContext* cx, JS::HandleValue v) {
  if (v.isUndefined()) return "undefined";
  std::string out;
  if (v.isObject()) {
    JS::RootedObject obj(cx, &v.toObject());
    js::ESClass cls = js::ESClass::Other;
    if (!JS::GetBuiltinClass(cx, obj, &cls)) JS_ClearPendingException(cx);
    // Errors skip JSON, which would show new Error("x") as "{}"; the string form gives "Error: x".
    if (cls != js::ESClass::Error) {
      auto json = jsonStringify(cx, v);
      if (json) return *json;
    }
  }
  // Also reached by objects JSON cannot express, such as functions, which print their source, and
  // cyclic objects.
  if (valueToString(cx, v, &out)) return out;
  JS_ClearPendingException(cx);
  return v.isObject() ? "[object Object]" : "";
}

// Strings go in without quotes, so ("a", 1, {b: 2}) becomes a 1 {"b":2}.
std::string formatArgs(JSContext* cx, const JS::CallArgs& args) {
  std::string out;
  for (unsigned i = 0; i < args.length(); ++i) {
    if (i > 0) out += ' ';
    if (args[i].isString()) {
      std::string s;
      JS::RootedString str(cx, args[i].toString());
      if (toUTF8(cx, str, &s)) out += s;
      else JS_ClearPendingException(cx);
    } else {
      out += stringify(cx, args[i]);
    }
  }
  return out;
}

// Returns false so that a native can write "return throwError(...)". The "%s" keeps percent signs
// in the message literal, and a NUL byte ends the message early.
bool throwError(JSContext* cx, std::string_view message) {
  std::string m = toValidUTF8(message);
  JS_ReportErrorUTF8(cx, "%s", m.c_str());
  return false;
}

// A missing argument reads as "", while an explicit undefined reads as "undefined".
bool argString(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string* out) {
  if (i >= args.length()) {
    out->clear();
    return true;
  }
  return valueToString(cx, args[i], out);
}

std::string frameText(JSContext* cx, JS::HandleObject frame) {
  JS::RootedString source(cx), name(cx);
  uint32_t line = 0, column = 0;
  auto ex = JS::SavedFrameSelfHosted::Exclude;
  JS::GetSavedFrameSource(cx, nullptr, frame, &source, ex);
  JS::GetSavedFrameLine(cx, nullptr, frame, &line, ex);
  JS::GetSavedFrameColumn(cx, nullptr, frame, &column, ex);
  JS::GetSavedFrameFunctionDisplayName(cx, nullptr, frame, &name, ex);
  std::string file, fn;
  if (source && !toUTF8(cx, source, &file)) JS_ClearPendingException(cx);
  if (name && !toUTF8(cx, name, &fn)) JS_ClearPendingException(cx);
  std::string pos = file + ":" + std::to_string(line) + ":" + std::to_string(column);
  // Gives "run (a.js:3:7)" for a named function and "a.js:3:7" for an unnamed one.
  return fn.empty() ? pos : fn + " (" + pos + ")";
}

// Frames shown of one exception; a runaway recursion would give thousands.
constexpr int kMaxFrames = 20;

Thrown takeException(JSContext* cx) {
  Thrown t;
  // Has to be asked before the exception is stolen, since stealing clears the pending state. An
  // out-of-memory exception then returns early, without conversions that would allocate again.
  t.outOfMemory = JS_IsThrowingOutOfMemory(cx);
  JS::ExceptionStack es(cx);
  if (!JS::StealPendingExceptionStack(cx, &es)) {
    JS_ClearPendingException(cx);
    t.value = "unknown exception";
    return t;
  }
  if (t.outOfMemory) {
    t.value = "out of memory";
    return t;
  }
  if (!valueToString(cx, es.exception(), &t.value)) {
    JS_ClearPendingException(cx);
    t.value = es.exception().isObject() ? "[object Object]" : "exception";
  }
  JS::RootedObject frame(cx, es.stack());
  // The stack captured at the throw can be absent; an Error object still carries the one from its
  // creation.
  if (!frame && es.exception().isObject()) {
    JS::RootedObject obj(cx, &es.exception().toObject());
    frame = JS::ExceptionStackOrNull(obj);
  }
  JS::RootedObject parent(cx);
  for (int depth = 0; frame && depth < kMaxFrames; ++depth) {
    t.frames.push_back(frameText(cx, frame));
    if (JS::GetSavedFrameParent(cx, nullptr, frame, &parent, JS::SavedFrameSelfHosted::Exclude) !=
        JS::SavedFrameResult::Ok)
      break;
    frame = parent;
  }
  return t;
}

std::string Thrown::shortText() const {
  if (frames.empty()) return value;
  return value + " at " + frames.front();
}

std::string Thrown::longText() const {
  std::string out = value + "\n";
  for (const auto& f : frames) out += "\tat " + f + "\n";
  return std::string(trimSpace(out));
}

// Copies the bytes before anything can trigger a collection, which could move them. Takes a
// Uint8Array, limited to the range it views, or an ArrayBuffer; other objects give false with no
// exception raised and *out untouched.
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

}  // namespace tavolin::engine
