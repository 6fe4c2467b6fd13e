// The objects a script sees: `console`, `req`, `ctx` (with ctx.kv,
// ctx.shared, ctx.base64 and ctx.fetch) and the header objects.

#include <algorithm>
#include <thread>

#include "engine/pool.h"
#include "engine/runner.h"
#include "engine/text.h"

namespace tavolin::engine {
namespace {

// ---- console -------------------------------------------------------------------

constexpr std::string_view kConsolePrefix[] = {"", "", "[warn] ", "[error] ", "[debug] "};

// K indexes kConsolePrefix, so console.warn("a", 1), with K = 2, logs "[warn] a 1".
template <int K>
bool consoleCall(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  std::string line(kConsolePrefix[K]);
  line += formatArgs(cx, args);
  // Formatting may run a toJSON or toString and hides a stop that happens there. Returning false
  // with no exception pending ends the script in a way its catch blocks cannot intercept.
  if (r && r->expired()) return false;
  if (r) r->log(line);
  args.rval().setUndefined();
  return true;
}

// ---- req -----------------------------------------------------------------------

std::string joinValues(const std::vector<std::string>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += values[i];
  }
  return out;
}

// "api.test:8787" -> "api.test"; "[::1]:8787" and "localhost" stay.
std::string hostnameOf(std::string_view host) {
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && !host.starts_with('[')) return std::string(host.substr(0, colon));
  return std::string(host);
}

// Keeps the first value of a repeated key: "a=1&a=2" gives {a: "1"}. Each list must hold at least
// one value, because front() of an empty vector is undefined.
JSObject* firstValues(JSContext* cx, const std::map<std::string, std::vector<std::string>>& form) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  for (const auto& [k, values] : form)
    if (!defineString(cx, obj, k, values.front())) return nullptr;
  return obj;
}

// Keeps the repeats and gives an array even for a single value: "a=1&a=2" gives {a: ["1", "2"]}.
JSObject* allValues(JSContext* cx, const std::map<std::string, std::vector<std::string>>& form) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  for (const auto& [k, values] : form) {
    // The strings need a rooted vector, as each new one may start a collection while the earlier
    // ones are not yet reachable from any object.
    JS::RootedValueVector items(cx);
    for (const auto& v : values) {
      JS::RootedValue s(cx);
      if (!newStringValue(cx, v, &s) || !items.append(s)) return nullptr;
    }
    JS::RootedObject arr(cx, JS::NewArrayObject(cx, items));
    if (!arr) return nullptr;
    JS::RootedValue av(cx, JS::ObjectValue(*arr));
    if (!defineValue(cx, obj, k, av)) return nullptr;
  }
  return obj;
}

// Reads the native request, not the script's req.headers, so edits to that object do not show
// here. The name is put in canonical form first, which makes the lookup ignore case.
bool reqHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  std::string name;
  if (!argString(cx, args, 0, &name)) return false;
  // Set before the early returns, so a header that is not found answers undefined instead of
  // throwing.
  args.rval().setUndefined();
  if (!r || !r->request || name.empty()) return true;  // the empty name finds nothing
  auto it = r->request->Headers.find(CanonicalHeaderKey(name));
  if (it == r->request->Headers.end() || it->second.empty()) return true;
  return newStringValue(cx, joinValues(it->second), args.rval());
}

bool reqText(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  return newStringValue(cx, r ? r->bodyText : "", args.rval());
}

bool reqJSON(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  args.rval().setUndefined();
  // A body that is empty or blank gives undefined, where JSON.parse would throw a SyntaxError.
  // Otherwise each call parses again and returns a fresh value.
  if (!r || trimSpace(r->bodyText).empty()) return true;
  return jsonParse(cx, r->bodyText, args.rval());
}

// Treats the body as form data whatever its Content-Type says, and keeps the first value of a
// repeated field, as firstValues does.
bool reqForm(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  JSObject* obj = firstValues(cx, parseForm(r ? r->bodyText : ""));
  if (!obj) return false;
  args.rval().setObject(*obj);
  return true;
}

// ---- ctx -----------------------------------------------------------------------

bool ctxLog(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  std::string line = formatArgs(cx, args);
  // Checked after formatting for the same reason as in consoleCall: formatArgs cannot report that
  // the run was stopped.
  if (r && r->expired()) return false;
  if (r) r->log(line);
  args.rval().setUndefined();
  return true;
}

// Blocks the thread itself and gives the script no promise. The wait is cut at the run's deadline;
// a missing, zero, negative or NaN duration returns at once.
bool ctxSleep(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  int64_t ms = 0;
  if (args.length() > 0 && !toInteger(cx, args[0], &ms)) return false;
  args.rval().setUndefined();
  if (ms <= 0 || !r) return true;
  auto now = Clock::now();
  // toInteger can return up to INT64_MAX, and adding that many milliseconds to the clock would
  // overflow. Anything above one day therefore uses the deadline directly, and shorter waits take
  // the earlier of the two times.
  auto until = ms > int64_t(24) * 3600 * 1000 ? r->deadline : std::min(r->deadline, now + std::chrono::milliseconds(ms));
  // In slices, so that an alarm fired early (process exit) ends it too.
  BlockingScope blocking;
  // A wait of 250 ms wakes after about 100, 200 and 250 ms, so a fired alarm is noticed within
  // roughly one slice.
  while (Clock::now() < until && !r->alarm.fired.load())
    std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::milliseconds(100)));
  // Ended by the deadline: stop the script here, as the interrupt would.
  return !r->expired();
}

// Encodes the UTF-8 bytes of the text, not its UTF-16 units: "é" is C3 A9 and becomes "w6k=".
bool b64Encode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!argString(cx, args, 0, &text)) return false;
  return newStringValue(cx, base64Encode(text), args.rval());
}

bool b64Decode(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string text;
  if (!argString(cx, args, 0, &text)) return false;
  auto bytes = base64Decode(text);
  if (!bytes) return throwError(cx, bytes.error().message());
  // The result is text, so decoded bytes that are not valid UTF-8 are altered here; arbitrary
  // binary data does not survive a decode followed by an encode.
  return newStringValue(cx, toValidUTF8(*bytes), args.rval());
}

// ---- ctx.kv / ctx.shared -----------------------------------------------------------

template <bool Shared>
const KV* kvOf(JSContext* cx) {
  // Null stands both for a run without an environment and for a store that is not configured; the
  // callers turn either into a script error.
  Runner* r = runnerOf(cx);
  if (!r || !r->env) return nullptr;
  return Shared ? r->env->Shared.get() : r->env->KV.get();
}

// Values are kept as JSON text and parsed at each read, so the script gets its own copy and
// changing it does not change the store.
template <bool Shared>
bool kvGet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string key;
  if (!argString(cx, args, 0, &key)) return false;
  const KV* kv = kvOf<Shared>(cx);
  if (!kv) return throwError(cx, "no key/value store");
  auto got = kv->Get(key);
  if (!got) return throwError(cx, got.error().message());
  // An absent key differs from a stored null: the first returns the second argument, or undefined
  // without one, while the second parses to null and ignores the default.
  if (!*got) {
    args.rval().set(args.length() >= 2 ? args[1] : JS::UndefinedValue());
    return true;
  }
  return jsonParse(cx, **got, args.rval());
}

// Serializes before touching the store, so a value that cannot be written as JSON leaves the old
// entry in place.
template <bool Shared>
bool kvSet(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string key;
  if (!argString(cx, args, 0, &key)) return false;
  // args.get(1) is undefined when the argument is missing, so kv.set("k") fails as not
  // serializable.
  JS::RootedValue value(cx, args.get(1));
  auto text = jsonStringify(cx, value);
  if (!text) {
    // jsonStringify reports a stopped run as a plain error. Throwing that would give the script an
    // exception it could catch, so the stop is passed on with a bare false.
    if (runnerOf(cx) && runnerOf(cx)->expired()) return false;
    return throwError(cx, "kv.set(" + quote(key) + "): " + text.error().message());
  }
  const KV* kv = kvOf<Shared>(cx);
  if (!kv) return throwError(cx, "no key/value store");
  if (auto st = kv->Set(key, *text); !st) return throwError(cx, st.error().message());
  // Hands back the caller's own value, not what was stored. A Date, for one, stays a Date here but
  // is read back later as a string.
  args.rval().set(value);
  return true;
}

template <bool Shared>
bool kvDelete(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string key;
  if (!argString(cx, args, 0, &key)) return false;
  const KV* kv = kvOf<Shared>(cx);
  if (!kv) return throwError(cx, "no key/value store");
  if (auto st = kv->Delete(key); !st) return throwError(cx, st.error().message());
  args.rval().setUndefined();
  return true;
}

// Parses the entire store into one plain object. A single entry that does not parse makes the
// whole call throw.
template <bool Shared>
bool kvAll(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const KV* kv = kvOf<Shared>(cx);
  if (!kv) return throwError(cx, "no key/value store");
  auto all = kv->All();
  if (!all) return throwError(cx, all.error().message());
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return false;
  JS::RootedValue v(cx);
  for (const auto& [k, text] : *all) {
    if (!jsonParse(cx, text, &v) || !defineValue(cx, obj, k, v)) return false;
  }
  args.rval().setObject(*obj);
  return true;
}

// Fetches the entries with their values but does not parse them, so an unreadable value does not
// stop the keys from being listed.
template <bool Shared>
bool kvKeys(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  const KV* kv = kvOf<Shared>(cx);
  if (!kv) return throwError(cx, "no key/value store");
  auto all = kv->All();
  if (!all) return throwError(cx, all.error().message());
  JS::RootedValueVector items(cx);  // std::map: ascending byte order
  for (const auto& entry : *all) {
    JS::RootedValue s(cx);
    if (!newStringValue(cx, entry.first, &s) || !items.append(s)) return false;
  }
  JSObject* arr = JS::NewArrayObject(cx, items);
  if (!arr) return false;
  args.rval().setObject(*arr);
  return true;
}

template <bool Shared>
JSObject* kvObject(JSContext* cx, bool present) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  // A store that is not configured still yields an object, so ctx.kv itself exists while
  // ctx.kv.get is undefined.
  if (!present) return obj;
  if (!defineFunction(cx, obj, Name("get"), guarded<kvGet<Shared>>, 2) ||
      !defineFunction(cx, obj, Name("set"), guarded<kvSet<Shared>>, 2) ||
      !defineFunction(cx, obj, Name("delete"), guarded<kvDelete<Shared>>, 1) ||
      !defineFunction(cx, obj, Name("all"), guarded<kvAll<Shared>>, 0) ||
      !defineFunction(cx, obj, Name("keys"), guarded<kvKeys<Shared>>, 0))
    return nullptr;
  return obj;
}

// ---- ctx.fetch -------------------------------------------------------------------

// text() and json() of a fetch result keep the body in reserved slot 0.
bool fetchText(JSContext*, unsigned argc, JS::Value* vp) {
  // The body comes from the function and not from `this`, so text() works detached from its result
  // and ignores changes to the result's body property.
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  args.rval().set(js::GetFunctionNativeReserved(&args.callee(), 0));
  return true;
}

bool fetchJSON(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  // toString() on the slot requires it to hold a string, which holds because ctxFetch passes a
  // body made by newStringValue. Unlike req.json, an empty body is not special here and goes to
  // the parser.
  JS::RootedString body(cx, js::GetFunctionNativeReserved(&args.callee(), 0).toString());
  std::string text;
  if (!toUTF8(cx, body, &text)) return false;
  return jsonParse(cx, text, args.rval());
}

// Fills the slot before the function is attached to the object, so script cannot reach it without
// a body. The function object is rooted because defining the property can allocate.
bool defineBodyFunction(JSContext* cx, JS::HandleObject obj, Name name, JSNative fn, JS::HandleValue body) {
  JSFunction* f = js::NewFunctionWithReserved(cx, fn, 0, 0, name.text);
  if (!f) return false;
  JS::RootedObject fobj(cx, JS_GetFunctionObject(f));
  js::SetFunctionNativeReserved(fobj, 0, body);
  JS::RootedValue fv(cx, JS::ObjectValue(*fobj));
  return defineValue(cx, obj, name, fv);
}

// Appends this run's hop to the request's CDN-Loop: after the script's own
// value, the entries of the request the run answers and ours with the time
// left, which the server takes as the next run's limit (ceiled, so that a
// run with time left never sends ms=0).
void markHop(const Runner& r, FetchRequest& req) {
  std::string value;
  // Skips blank entries, so the joined list has no stray commas. With "a" from the script and "b;
  // ms=900" from the incoming request, the header starts "a, b; ms=900, " and ends with our entry.
  auto add = [&](std::string_view v) {
    v = trimSpace(v);
    if (v.empty()) return;
    if (!value.empty()) value += ", ";
    value += v;
  };
  // Header maps are keyed by canonical name, as in ctxFetch, so this constant must have that
  // spelling for the script's own value to be found.
  const std::string name(kLoopHeader);
  if (auto own = req.Headers.find(name); own != req.Headers.end())
    for (const auto& v : own->second) add(v);
  if (r.request)
    if (auto in = r.request->Headers.find(name); in != r.request->Headers.end())
      for (const auto& v : in->second) add(v);
  // 0.4 ms left is sent as ms=1; once the deadline has passed the count is negative and is raised
  // to 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(r.deadline - Clock::now());
  add(std::string(kLoopID) + "; ms=" + std::to_string(std::max<int64_t>(left.count(), 0)));
  // Replaces the list instead of adding to it, since the script's value is already part of the new
  // one.
  req.Headers[name] = {std::move(value)};
}

// Works synchronously: the script waits until the response is complete. Reading the options can
// run getters and conversions of the script, so all of them are read before the hop is marked and
// the request sent.
bool ctxFetch(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  Runner* r = runnerOf(cx);
  if (!r) return throwError(cx, "fetch is not available");
  FetchRequest req;
  if (args.length() == 0) {
    // Matches String(undefined), the text a script gets by passing undefined itself.
    req.URL = "undefined";
  } else if (!valueToString(cx, args[0], &req.URL)) {
    return false;
  }
  if (args.length() > 1 && args[1].isObject()) {
    JS::RootedObject opts(cx, &args[1].toObject());
    JS::RootedValue v(cx);
    if (!getValue(cx, opts, Name("method"), &v)) return false;
    if (!v.isUndefined()) {
      std::string m;
      if (!valueToString(cx, v, &m)) return false;
      req.Method = asciiUpper(m);
    }
    if (!getValue(cx, opts, Name("headers"), &v)) return false;
    // A headers value that is not an object is ignored. Names that differ in case alone, such as
    // "x-a" and "X-A", share one entry and the later one wins; an array value is joined by String,
    // so ["a", "b"] sends "a,b".
    if (v.isObject()) {
      JS::RootedObject hobj(cx, &v.toObject());
      std::vector<std::string> keys;
      if (!ownKeys(cx, hobj, &keys)) return false;
      JS::RootedValue hv(cx);
      for (const auto& k : keys) {
        std::string text;
        if (!getValue(cx, hobj, k, &hv) || !valueToString(cx, hv, &text)) return false;
        req.Headers[CanonicalHeaderKey(k)] = {text};
      }
    }
    if (!getValue(cx, opts, Name("body"), &v)) return false;
    // A string goes out unchanged and without a default Content-Type. Anything else but null and
    // undefined is sent as JSON, so {a: 1} becomes {"a":1}, and is labelled so unless the script
    // set its own type.
    if (!v.isNullOrUndefined()) {
      if (v.isString()) {
        std::string text;
        if (!valueToString(cx, v, &text)) return false;
        req.Body = std::move(text);
      } else {
        auto json = jsonStringify(cx, v);
        if (!json) {
          if (r->expired()) return false;
          return throwError(cx, json.error().message());
        }
        req.Body = std::move(*json);
        auto ct = req.Headers.find("Content-Type");
        if (ct == req.Headers.end()) req.Headers["Content-Type"] = {"application/json"};
      }
    }
  }
  // Comes after the script's headers are stored, so they cannot overwrite our entry, and right
  // before sending, so the time left is current.
  markHop(*r, req);
  // The lambda ends the BlockingScope as soon as the client returns, before any further engine
  // work.
  auto res = [&] {
    BlockingScope blocking;
    return r->client->Do(req, r->deadline, &r->alarm.fired);
  }();
  // Tested ahead of the result, as a cancelled request would otherwise surface as an error the
  // script could catch and carry on from.
  if (r->expired()) return false;  // the deadline cancelled it: the run ends
  if (!res) return throwError(cx, res.error().message());

  JS::RootedObject out(cx, JS_NewPlainObject(cx));
  if (!out) return false;
  JS::RootedValue v(cx, JS::Int32Value(res->Status));
  if (!defineValue(cx, out, Name("status"), v)) return false;
  v.setBoolean(res->Status >= 200 && res->Status <= 299);
  if (!defineValue(cx, out, Name("ok"), v)) return false;
  JS::RootedObject headers(cx, headerObject(cx, res->Headers));
  if (!headers) return false;
  v.setObject(*headers);
  if (!defineValue(cx, out, Name("headers"), v)) return false;
  JS::RootedValue body(cx);
  // The body property and both functions share this one string, so the text is converted a single
  // time. Bytes that are not valid UTF-8 are repaired by newString.
  if (!newStringValue(cx, res->Body, &body)) return false;
  if (!defineValue(cx, out, Name("body"), body)) return false;
  if (!defineBodyFunction(cx, out, Name("text"), guarded<fetchText>, body) ||
      !defineBodyFunction(cx, out, Name("json"), guarded<fetchJSON>, body))
    return false;
  args.rval().setObject(*out);
  return true;
}

}  // namespace

// Serves both req.headers and a fetch result. Names become lower case and repeats are joined, so
// Set-Cookie with values a and b reads as headers["set-cookie"] === "a, b".
JSObject* headerObject(JSContext* cx, const Headers& headers) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  for (const auto& [name, values] : headers)
    if (!defineString(cx, obj, asciiLower(name), joinValues(values))) return nullptr;
  return obj;
}

bool installConsole(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console) return false;
  // Each template number must match the position of its prefix in kConsolePrefix.
  if (!defineFunction(cx, console, Name("log"), guarded<consoleCall<0>>, 0) ||
      !defineFunction(cx, console, Name("info"), guarded<consoleCall<1>>, 0) ||
      !defineFunction(cx, console, Name("warn"), guarded<consoleCall<2>>, 0) ||
      !defineFunction(cx, console, Name("error"), guarded<consoleCall<3>>, 0) ||
      !defineFunction(cx, console, Name("debug"), guarded<consoleCall<4>>, 0))
    return false;
  JS::RootedValue v(cx, JS::ObjectValue(*console));
  // With no attributes set, console does not show up when the global is enumerated, but a script
  // can still replace it.
  return JS_DefineProperty(cx, global, "console", v, 0);
}

// Copies the request's data into plain properties up front, while header(), text(), json() and
// form() go back to the Runner. The Runner must therefore already hold the same request and its
// body text when the script runs.
JSObject* requestObject(JSContext* cx, const Request& request) {
  Runner* r = runnerOf(cx);
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  if (!obj) return nullptr;
  std::string url = request.Path;
  // The url property is relative, without scheme or host: "/a" with the query "x=1" gives
  // "/a?x=1", and an empty query adds no "?".
  if (!request.RawQuery.empty()) url += "?" + request.RawQuery;
  auto query = parseForm(request.RawQuery);
  JS::RootedObject params(cx, JS_NewPlainObject(cx));
  if (!params) return nullptr;
  for (const auto& [k, v] : request.Params)
    if (!defineString(cx, params, k, v)) return nullptr;
  JS::RootedObject q(cx, firstValues(cx, query));
  JS::RootedObject qa(cx, allValues(cx, query));
  JS::RootedObject headers(cx, headerObject(cx, request.Headers));
  if (!q || !qa || !headers) return nullptr;
  JS::RootedValue v(cx);
  auto defObj = [&](Name name, JS::HandleObject o) {
    v.setObject(*o);
    return defineValue(cx, obj, name, v);
  };
  // The chain stops at the first failed definition, leaving that exception pending. body holds the
  // text form, while bodyBase64 is made from the raw bytes and so also carries content that is not
  // text.
  bool ok = defineString(cx, obj, Name("method"), request.Method) && defineString(cx, obj, Name("scheme"), request.Scheme) &&
            defineString(cx, obj, Name("host"), request.Host) &&
            defineString(cx, obj, Name("hostname"), hostnameOf(request.Host)) &&
            defineString(cx, obj, Name("path"), request.Path) && defineString(cx, obj, Name("rawQuery"), request.RawQuery) &&
            defineString(cx, obj, Name("url"), url) && defineString(cx, obj, Name("remoteAddr"), request.RemoteAddr) &&
            defObj(Name("params"), params) && defObj(Name("query"), q) && defObj(Name("queryAll"), qa) &&
            defObj(Name("headers"), headers) && defineFunction(cx, obj, Name("header"), guarded<reqHeader>, 1) &&
            defineString(cx, obj, Name("body"), r ? r->bodyText : "") &&
            defineFunction(cx, obj, Name("text"), guarded<reqText>, 0) &&
            defineFunction(cx, obj, Name("json"), guarded<reqJSON>, 0) &&
            defineFunction(cx, obj, Name("form"), guarded<reqForm>, 0) &&
            defineString(cx, obj, Name("bodyBase64"), base64Encode(request.Body));
  return ok ? obj.get() : nullptr;
}

// The stores are only tested for presence here; the kv functions fetch them from the Runner's env
// at each call, so that has to be the same Env.
JSObject* contextObject(JSContext* cx, const Env& env) {
  JS::RootedObject obj(cx, JS_NewPlainObject(cx));
  JS::RootedObject route(cx, JS_NewPlainObject(cx));
  if (!obj || !route) return nullptr;
  // Script numbers are doubles, so ids are exact up to 2^53.
  JS::RootedValue v(cx, JS::NumberValue(double(env.RouteID)));
  if (!defineValue(cx, route, Name("id"), v) || !defineString(cx, route, Name("name"), env.RouteName))
    return nullptr;
  // v is reused for each property in turn, which works because defineValue has stored the previous
  // value by then.
  v.setObject(*route);
  if (!defineValue(cx, obj, Name("route"), v)) return nullptr;
  if (!defineFunction(cx, obj, Name("log"), guarded<ctxLog>, 0)) return nullptr;
  JS::RootedObject kv(cx, kvObject<false>(cx, env.KV != nullptr));
  JS::RootedObject shared(cx, kvObject<true>(cx, env.Shared != nullptr));
  if (!kv || !shared) return nullptr;
  v.setObject(*kv);
  if (!defineValue(cx, obj, Name("kv"), v)) return nullptr;
  v.setObject(*shared);
  if (!defineValue(cx, obj, Name("shared"), v)) return nullptr;
  if (!defineFunction(cx, obj, Name("sleep"), guarded<ctxSleep>, 1) ||
      !defineFunction(cx, obj, Name("fetch"), guarded<ctxFetch>, 2))
    return nullptr;
  JS::RootedObject b64(cx, JS_NewPlainObject(cx));
  if (!b64 || !defineFunction(cx, b64, "encode", guarded<b64Encode>, 1) ||
      !defineFunction(cx, b64, "decode", guarded<b64Decode>, 1))
    return nullptr;
  v.setObject(*b64);
  if (!defineValue(cx, obj, Name("base64"), v)) return nullptr;
  return obj;
}

}  // namespace tavolin::engine
