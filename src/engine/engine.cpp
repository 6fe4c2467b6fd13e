// Compiling and running route scripts.
//
// A Script holds one JS::Stencil of the wrapped source, compiled once on the
// compiler thread (compiler.h), trial-run once on a pool thread and shared
// read-only by every pool thread. Every run makes a fresh global (a new
// realm in a new compartment) in the pool thread's own context, instantiates
// the stencil there and runs it; nothing of one run is reachable from the
// next.

#include "engine/engine.h"

#include <future>
#include <set>

#include "common/guarded.h"
#include "common/text.h"

#include "engine/compiler.h"
#include "engine/context.h"
#include "engine/pool.h"
#include "engine/runner.h"
#include "engine/text.h"

namespace tavolin::engine {

struct Script::Compiled {
  Compiled();
  ~Compiled();
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;

  std::string name;
  // Read-only while the engine runs; dropped at engine shutdown (mutable for
  // that alone) so that the compiler's runtime can be destroyed.
  mutable RefPtr<JS::Stencil> stencil;
  // What the trial run found; set before the Script is made.
  bool handler = false;
  bool callbacks[3] = {false, false, false};  // by WSCall::Event
  WebSocketLimits limits;
};

namespace {
// Every Compiled alive, for releaseAllStencils.
Guarded<std::set<const Script::Compiled*>>& registry() {
  static auto* r = new Guarded<std::set<const Script::Compiled*>>();  // outlives every Script
  return *r;
}
}  // namespace

Script::Compiled::Compiled() { registry().lock()->insert(this); }
Script::Compiled::~Compiled() { registry().lock()->erase(this); }

void releaseAllStencils() {
  auto all = registry().lock();
  for (const Script::Compiled* c : *all) c->stencil = nullptr;
}

namespace {

constexpr std::chrono::milliseconds kTrialLimit{2000};
constexpr std::string_view kNoHandler =
    "no handler found: use `export default (req, ctx) => {...}` or define `function handle(req, ctx)`";
constexpr std::string_view kNeverSettled =
    "handler returned a promise that never settled (only ctx.* helpers can be awaited)";

// The same options for compiling and for instantiating: non-strict global
// code, fully parsed up front so that no run ever re-parses the shared
// source. No debugger ever attaches to a run, and the script source's
// debugger metadata is what makes every instantiation set up the fresh
// realm's Array class (about a fifth of a short run) whether the script
// uses arrays or not; so the script is hidden from the debugger.
void setOptions(JS::CompileOptions& opts, const char* file) {
  opts.setFileAndLine(file, 1).setForceFullParse().setHideScriptFromDebugger(true);
}

// Binds `r` to `cx` for the life of this object, arms its alarm, and undoes
// both on every way out.
class RunScope {
 public:
  RunScope(JSContext* cx, Runner& r, Clock::time_point deadline) : cx_(cx), r_(r) {
    r.cx = cx;
    r.deadline = deadline;
    r.alarm.cx = cx;
    r.alarm.at = deadline;
    JS_SetContextPrivate(cx, &r);
    armAlarm(&r.alarm);
  }
  ~RunScope() {
    disarmAlarm(&r_.alarm);
    JS_SetContextPrivate(cx_, nullptr);
  }
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;

 private:
  JSContext* cx_;
  Runner& r_;
};

JSObject* newGlobal(JSContext* cx) {
  JS::RealmOptions options;
  if (JSObject* anchor = zoneAnchor()) options.creationOptions().setNewCompartmentInExistingZone(anchor);
  else options.creationOptions().setNewCompartmentAndZone();
  return JS_NewGlobalObject(cx, &kRunGlobalClass, nullptr, JS::FireOnNewGlobalHook, options);
}

// The short text of a compile-time error, from the pending exception or the
// interruption.
CompileError compileErrorFromFailure(JSContext* cx, Runner& r, bool correct) {
  std::string text;
  if (r.alarm.fired.load()) {
    JS_ClearPendingException(cx);
    text = "timeout";
    if (!r.interruptFrame.empty()) text += " at " + r.interruptFrame;
  } else if (r.outOfMemory || JS_IsThrowingOutOfMemory(cx)) {
    JS_ClearPendingException(cx);
    text = "script panic: out of memory";
  } else if (!r.panic.empty()) {
    text = "script panic: " + r.panic;
  } else if (JS_IsExceptionPending(cx)) {
    text = takeException(cx).shortText();
  } else {
    text = "script panic: interrupted";
  }
  CompileError e{text, 0, 0};
  if (auto pos = findPosition(text)) {
    e.Line = pos->first;
    e.Column = pos->second;
  }
  if (correct && e.Line == 1 && e.Column >= 64) e.Column -= 63;
  return e;
}

// A compile error: the syntax error's own message and position when the
// pending exception is one, else the short text with the position pattern.
CompileError compileErrorFromCompile(JSContext* cx, Runner& r, bool correct) {
  if (JS_IsExceptionPending(cx) && !JS_IsThrowingOutOfMemory(cx)) {
    JS::RootedValue exc(cx);
    if (JS_GetPendingException(cx, &exc) && exc.isObject()) {
      JS::RootedObject obj(cx, &exc.toObject());
      JSErrorReport* report = JS_ErrorFromException(cx, obj);
      if (report && report->exnType == JSEXN_SYNTAXERR) {
        CompileError e{report->message() ? report->message().c_str() : "syntax error",
                       int(report->lineno), int(report->column) + 1};
        JS_ClearPendingException(cx);
        if (correct && e.Line == 1 && e.Column >= 64) e.Column -= 63;
        return e;
      }
    }
  }
  return compileErrorFromFailure(cx, r, correct);
}

already_AddRefed<JS::Stencil> compileStencil(JSContext* cx, const char* file, const std::string& text) {
  JS::CompileOptions opts(cx);
  setOptions(opts, file);
  JS::SourceText<mozilla::Utf8Unit> src;
  if (!src.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) return nullptr;
  return JS::CompileGlobalScriptToStencil(cx, opts, src);
}

// Instantiates and runs the program in the current realm.
bool runProgram(JSContext* cx, const Script::Compiled& c, JS::MutableHandleValue result) {
  JS::CompileOptions opts(cx);
  setOptions(opts, c.name.c_str());
  JS::InstantiateOptions iopts(opts);
  if (!c.stencil) {  // dropped at engine shutdown
    JS_ReportErrorUTF8(cx, "the script engine has shut down");
    return false;
  }
  JS::RootedScript script(cx, JS::InstantiateGlobalStencil(cx, iopts, c.stencil.get()));
  if (!script) return false;
  return JS_ExecuteScript(cx, script, result);
}

// Collection after a run, once its result is delivered. Every run leaves a
// dead realm behind in the context's zone, and work per zone grows with the
// realms in it; the collector's own triggers count bytes and let a thousand
// or more small realms pile up. A full collection every kRunsPerGC runs
// keeps the pile short and costs less than it saves (about 30% more runs
// per second for the default script).
constexpr int kRunsPerGC = 128;

void afterRun(JSContext* cx) {
  if (!cx) return;
  thread_local int runs = 0;
  if (++runs % kRunsPerGC == 0) JS_GC(cx);
  else JS_MaybeGC(cx);
}

bool isFunction(JS::HandleValue v) { return v.isObject() && JS::IsCallable(&v.toObject()); }

using CompiledPtr = std::shared_ptr<const Script::Compiled>;

// Steps 1-3 of compiling, on the compiler thread: rewrite, syntax check,
// wrap and compile the stencil.
std::expected<std::shared_ptr<Script::Compiled>, CompileError> stencilOn(JSContext* cx, std::string name,
                                                                           std::string_view source) {
  if (!cx) return std::unexpected(CompileError{"script panic: cannot create an interpreter", 0, 0});
  Runner r;
  r.log = [](std::string_view) {};
  JS_SetContextPrivate(cx, &r);
  struct Unbind {
    JSContext* cx;
    ~Unbind() { JS_SetContextPrivate(cx, nullptr); }
  } unbind{cx};
  JS::RootedObject global(cx, newGlobal(cx));
  if (!global) return std::unexpected(CompileError{"script panic: cannot create a global", 0, 0});
  JSAutoRealm realm(cx, global);

  std::string rewritten = rewriteModuleSyntax(source);
  // Syntax check of the script alone: positions are those of the rewritten
  // text, uncorrected.
  {
    RefPtr<JS::Stencil> check = compileStencil(cx, name.c_str(), rewritten);
    if (!check) return std::unexpected(compileErrorFromCompile(cx, r, false));
  }
  std::string wrapped;
  wrapped.reserve(kWrapperPrefix.size() + rewritten.size() + kWrapperSuffix.size());
  wrapped.append(kWrapperPrefix).append(rewritten).append(kWrapperSuffix);

  auto compiled = std::make_shared<Script::Compiled>();
  compiled->name = std::move(name);
  compiled->stencil = compileStencil(cx, compiled->name.c_str(), wrapped);
  if (!compiled->stencil) return std::unexpected(compileErrorFromCompile(cx, r, true));
  return compiled;
}

// The program's { handler, websocket }.
bool readExports(JSContext* cx, JS::HandleValue program, JS::MutableHandleValue handler,
                 JS::MutableHandleValue websocket) {
  handler.setUndefined();
  websocket.setUndefined();
  if (!program.isObject()) return true;
  JS::RootedObject obj(cx, &program.toObject());
  return getValue(cx, obj, Name("handler"), handler) && getValue(cx, obj, Name("websocket"), websocket);
}

constexpr Name kCallbackNames[] = {Name("open"), Name("message"), Name("close")};

// The `websocket` export, checked once at compile time: an object whose
// open, message and close are functions where present (one at least), and
// whose limits are whole numbers in their ranges. std::nullopt with a
// script exception pending: a getter threw.
std::optional<std::string> readWebSocket(JSContext* cx, JS::HandleValue ws, Script::Compiled& out, bool* threw) {
  *threw = false;
  static constexpr std::string_view kWant =
      "want at least one of open(ws, ctx), message(msg, ws, ctx), close(code, reason, ctx)";
  if (!ws.isObject()) return "websocket: want an object with callbacks: " + std::string(kWant);
  JS::RootedObject obj(cx, &ws.toObject());
  JS::RootedValue v(cx);
  bool any = false;
  for (int i = 0; i < 3; ++i) {
    if (!getValue(cx, obj, kCallbackNames[i], &v)) {
      *threw = true;
      return std::nullopt;
    }
    if (v.isUndefined()) continue;
    if (!isFunction(v)) return "websocket." + std::string(kCallbackNames[i].text) + ": want a function";
    out.callbacks[i] = true;
    any = true;
  }
  if (!any) return "websocket: " + std::string(kWant);
  auto whole = [&](Name name, double max, auto* field) -> std::optional<std::string> {
    if (!getValue(cx, obj, name, &v)) {
      *threw = true;
      return std::string();
    }
    if (v.isUndefined()) return std::nullopt;
    double d = v.isNumber() ? v.toNumber() : -1;
    if (!(d >= 1 && d <= max) || std::trunc(d) != d) {
      char maxText[32];
      std::snprintf(maxText, sizeof maxText, "%.0f", max);
      return "websocket." + std::string(name.text) + ": want a whole number from 1 to " + maxText;
    }
    *field = static_cast<std::remove_reference_t<decltype(*field)>>(d);
    return std::nullopt;
  };
  if (auto e = whole(Name("maxMessageBytes"), double(kMaxWebSocketMessageBytes), &out.limits.MaxMessageBytes)) return e;
  if (auto e = whole(Name("maxQueuedBytes"), double(kMaxWebSocketQueuedBytes), &out.limits.MaxQueuedBytes)) return e;
  if (auto e = whole(Name("maxMessagesPerSecond"), double(kMaxWebSocketMessagesPerSecond),
                     &out.limits.MaxMessagesPerSecond))
    return e;
  return std::nullopt;
}

// Step 4, on a pool thread: the top level once, with a dropping console
// and 2 s; it must give a request handler, WebSocket callbacks or both.
std::optional<CompileError> trialOn(JSContext* cx, Script::Compiled& compiled, bool* drop) {
  if (!cx) return CompileError{"script panic: cannot create an interpreter", 0, 0};
  Runner r;
  r.log = [](std::string_view) {};
  RunScope scope(cx, r, Clock::now() + kTrialLimit);
  JS::RootedObject global(cx, newGlobal(cx));
  if (!global) {
    *drop = true;
    return CompileError{"script panic: cannot create a global", 0, 0};
  }
  JSAutoRealm realm(cx, global);
  if (!installConsole(cx, global)) {
    *drop = true;
    return compileErrorFromFailure(cx, r, true);
  }
  JS::RootedValue program(cx), handler(cx), websocket(cx);
  bool ok = runProgram(cx, compiled, &program) && readExports(cx, program, &handler, &websocket);
  std::optional<std::string> wsProblem;
  if (ok && !websocket.isUndefined()) {
    bool threw = false;
    wsProblem = readWebSocket(cx, websocket, compiled, &threw);
    ok = !threw;
  }
  if (!r.alarm.fired.load() && !r.outOfMemory) {
    JS::ExceptionStack saved(cx);
    bool had = JS_IsExceptionPending(cx) && JS::StealPendingExceptionStack(cx, &saved);
    js::RunJobs(cx);
    JS_ClearPendingException(cx);
    if (had) JS::SetPendingExceptionStack(cx, saved);
  }
  if (!ok || r.alarm.fired.load() || !r.panic.empty() || r.outOfMemory) {
    if (r.alarm.fired.load() || !r.panic.empty() || r.outOfMemory || JS_IsThrowingOutOfMemory(cx)) *drop = true;
    return compileErrorFromFailure(cx, r, true);
  }
  JS_ClearPendingException(cx);
  if (wsProblem) return CompileError{std::move(*wsProblem), 0, 0};
  compiled.handler = isFunction(handler);
  if (!compiled.handler && websocket.isUndefined()) return CompileError{std::string(kNoHandler), 0, 0};
  return std::nullopt;
}

}  // namespace

std::string CompileError::Error() const {
  if (Line <= 0) return Message;
  return "line " + std::to_string(Line) + ":" + std::to_string(Column) + ": " + Message;
}

const std::string& Script::name() const { return c_->name; }

std::expected<Script, CompileError> Compile(std::string_view name, std::string_view source) {
  std::promise<std::expected<std::shared_ptr<Script::Compiled>, CompileError>> compiled;
  auto stencil = compiled.get_future();
  submitCompileJob([&compiled, n = std::string(name), source](JSContext* cx) {
    compiled.set_value(stencilOn(cx, n, source));
    return false;
  });
  auto c = stencil.get();
  if (!c) return std::unexpected(std::move(c.error()));

  std::promise<std::optional<CompileError>> trial;
  auto trialDone = trial.get_future();
  submitJob([&trial, &c](JSContext* cx) {
    bool drop = false;
    trial.set_value(trialOn(cx, **c, &drop));
    afterRun(cx);
    return drop;
  });
  if (auto err = trialDone.get()) return std::unexpected(std::move(*err));
  return Script(std::move(*c));
}

namespace {

// The frame every run shares, a request's or a WebSocket callback's: the
// Runner bound to the context with its alarm, a fresh global with console,
// the program run, and the texts of its failures.
class RunFrame {
 public:
  RunFrame(JSContext* cx, const Request& request, const Env& env, bool* drop)
      : cx_(cx),
        drop_(drop),
        timeout_(env.Timeout.count() > 0 ? env.Timeout : kDefaultTimeout),
        scope_(cx, init(r_, request, env), Clock::now() + timeout_),
        global_(cx, newGlobal(cx)) {
    if (global_) realm_.emplace(cx, global_);
  }

  Runner& runner() { return r_; }
  JSContext* cx() { return cx_; }

  /// Runs the top level and reads its exports. False: the run failed
  /// (error() has it).
  bool start(JS::MutableHandleValue handler, JS::MutableHandleValue websocket) {
    if (!global_) {
      *drop_ = true;
      failure_ = "script panic: cannot create a global";
      return false;
    }
    if (!installConsole(cx_, global_)) return failed();
    r_.bodyText = toValidUTF8(r_.request->Body);
    JS::RootedValue program(cx_);
    if (!runProgram(cx_, *compiled_, &program) || !readExports(cx_, program, handler, websocket)) {
      drainJobs();
      return failed();
    }
    return true;
  }

  void setCompiled(const Script::Compiled& c) { compiled_ = &c; }

  /// Calls `fn` with `args`, runs the promise reactions and settles a
  /// returned promise into `result`. False: the run failed.
  bool call(JS::HandleValue fn, const JS::HandleValueArray& args, JS::MutableHandleValue result) {
    bool ok = JS::Call(cx_, JS::UndefinedHandleValue, fn, args, result);
    drainJobs();
    if (!ok || stopped()) return failed();
    JS::RootedObject promise(cx_, result.isObject() ? &result.toObject() : nullptr);
    if (promise && JS::IsPromiseObject(promise)) {
      switch (JS::GetPromiseState(promise)) {
        case JS::PromiseState::Pending:
          failure_ = std::string(kNeverSettled);
          return false;
        case JS::PromiseState::Rejected: {
          JS::RootedValue reason(cx_, JS::GetPromiseResult(promise));
          failure_ = "handler rejected: " + stringify(cx_, reason);
          return false;
        }
        case JS::PromiseState::Fulfilled:
          result.set(JS::GetPromiseResult(promise));
          break;
      }
    }
    return true;
  }

  /// The run was stopped from outside the script: its time limit, memory,
  /// a host failure.
  bool stopped() const { return r_.expired() || !r_.panic.empty() || r_.outOfMemory; }

  /// Records the failure of the last step (the pending exception or why
  /// the run stopped); returns false.
  bool failed() {
    failure_ = failureText();
    return false;
  }
  /// The failure recorded by start(), call() or failed().
  std::unexpected<Error> error() const { return fail(failure_); }
  /// failed(), then error(): for a step that failed outside start() and call().
  std::unexpected<Error> fault() {
    failed();
    return error();
  }

  /// Runs the promise reactions the script queued, keeping a pending
  /// exception aside meanwhile.
  void drainJobs() {
    if (r_.expired() || r_.outOfMemory) return;
    JS::ExceptionStack saved(cx_);
    bool had = JS_IsExceptionPending(cx_) && JS::StealPendingExceptionStack(cx_, &saved);
    js::RunJobs(cx_);
    if (JS_IsExceptionPending(cx_)) JS_ClearPendingException(cx_);
    if (had) JS::SetPendingExceptionStack(cx_, saved);
  }

 private:
  static Runner& init(Runner& r, const Request& request, const Env& env) {
    r.env = &env;
    r.request = &request;
    r.log = env.Log ? env.Log : [](std::string_view) {};
    r.client = env.Client ? env.Client : defaultClient();
    return r;
  }

  // An error of the top level or a callback, as the user reads it.
  std::string failureText() {
    if (r_.outOfMemory) {
      *drop_ = true;
      JS_ClearPendingException(cx_);
      return "script panic: out of memory";
    }
    if (r_.expired()) {
      *drop_ = true;
      JS_ClearPendingException(cx_);
      return "script timed out after " + FormatDuration(timeout_);
    }
    if (!r_.panic.empty()) {
      *drop_ = true;
      JS_ClearPendingException(cx_);
      return "script panic: " + r_.panic;
    }
    if (!JS_IsExceptionPending(cx_)) {
      *drop_ = true;
      return "script panic: interrupted";
    }
    Thrown t = takeException(cx_);
    if (t.outOfMemory) {
      *drop_ = true;
      return "script panic: out of memory";
    }
    return t.longText();
  }

  JSContext* cx_;
  bool* drop_;
  std::chrono::milliseconds timeout_;
  Runner r_;
  RunScope scope_;
  JS::RootedObject global_;
  std::optional<JSAutoRealm> realm_;
  const Script::Compiled* compiled_ = nullptr;
  std::string failure_;
};

// One run on a pool thread. `drop` tells the pool to replace the context.
Result<Response> runOn(JSContext* cx, const Script::Compiled& c, const Request& request, const Env& env,
                       bool* drop) {
  if (!cx) return fail("script panic: cannot create an interpreter");
  RunFrame f(cx, request, env, drop);
  f.setCompiled(c);
  JS::RootedValue handler(cx), websocket(cx);
  if (!f.start(&handler, &websocket)) return f.error();
  if (!isFunction(handler)) {
    f.drainJobs();
    if (f.runner().expired()) return f.fault();
    return fail("script does not export a handler");
  }
  JS::RootedValueArray<2> args(cx);
  JS::RootedObject reqObj(cx, requestObject(cx, request));
  if (!reqObj) return f.fault();
  args[0].setObject(*reqObj);
  JS::RootedObject ctxObj(cx, contextObject(cx, env));
  if (!ctxObj) return f.fault();
  args[1].setObject(*ctxObj);

  JS::RootedValue result(cx);
  if (!f.call(handler, args, &result)) return f.error();
  auto response = toResponse(cx, result);
  if (f.stopped()) return f.fault();
  if (!response) *drop = *drop || JS_IsExceptionPending(cx);
  JS_ClearPendingException(cx);
  return response;
}

// One WebSocket callback on a pool thread.
Result<WSResult> runWebSocketOn(JSContext* cx, const Script::Compiled& c, const Request& handshake,
                                const WSCall& call, const Env& env, bool* drop) {
  if (!cx) return fail("script panic: cannot create an interpreter");
  WSResult out;
  out.Data = call.Data;
  if (!c.callbacks[int(call.On)]) return out;
  RunFrame f(cx, handshake, env, drop);
  f.setCompiled(c);
  WSState state{&out, &c.limits, call.On == WSCall::Event::Close};
  f.runner().ws = &state;
  JS::RootedValue handler(cx), websocket(cx), callback(cx);
  if (!f.start(&handler, &websocket)) return f.error();
  if (websocket.isObject()) {
    JS::RootedObject obj(cx, &websocket.toObject());
    if (!getValue(cx, obj, kCallbackNames[int(call.On)], &callback)) return f.fault();
  }
  if (!isFunction(callback)) {
    // The top level gave another export than at compile time.
    f.drainJobs();
    if (f.stopped()) return f.fault();
    return fail("websocket." + std::string(kCallbackNames[int(call.On)].text) + " is no longer a function");
  }
  JS::RootedObject ws(cx, webSocketObject(cx, call.Data));
  JS::RootedObject ctxObj(cx, ws ? contextObject(cx, env) : nullptr);
  if (!ws || !ctxObj) return f.fault();
  JS::RootedValue wsv(cx, JS::ObjectValue(*ws)), ctxv(cx, JS::ObjectValue(*ctxObj)), result(cx);
  bool ok = false;
  switch (call.On) {
    case WSCall::Event::Open: {
      JS::RootedValueArray<2> args(cx);
      args[0].set(wsv);
      args[1].set(ctxv);
      ok = f.call(callback, args, &result);
      break;
    }
    case WSCall::Event::Message: {
      JS::RootedObject msg(cx, messageObject(cx, call.Message));
      if (!msg) return f.fault();
      JS::RootedValueArray<3> args(cx);
      args[0].setObject(*msg);
      args[1].set(wsv);
      args[2].set(ctxv);
      ok = f.call(callback, args, &result);
      break;
    }
    case WSCall::Event::Close: {
      JS::RootedValueArray<4> args(cx);
      args[0].setInt32(call.CloseCode);
      JS::RootedValue reason(cx);
      if (!newStringValue(cx, call.CloseReason, &reason)) return f.fault();
      args[1].set(reason);
      args[2].set(ctxv);
      args[3].set(wsv);
      ok = f.call(callback, args, &result);
      break;
    }
  }
  if (!ok) return f.error();
  auto data = webSocketData(cx, ws);
  if (f.stopped()) return f.fault();
  JS_ClearPendingException(cx);
  if (!data) return fail(std::move(data).error());
  out.Data = std::move(*data);
  return out;
}

}  // namespace

bool Script::HasHandler() const { return c_->handler; }
bool Script::HasWebSocket() const { return c_->callbacks[0] || c_->callbacks[1] || c_->callbacks[2]; }
bool Script::HasCallback(WSCall::Event on) const { return c_->callbacks[int(on)]; }
const WebSocketLimits& Script::WebSocket() const { return c_->limits; }

Result<WSResult> Script::RunWebSocket(const Request& handshake, const WSCall& call, const Env& env) const {
  std::promise<Result<WSResult>> done;
  auto result = done.get_future();
  submitJob([&](JSContext* cx) {
    bool drop = false;
    Result<WSResult> r = runWebSocketOn(cx, *c_, handshake, call, env, &drop);
    done.set_value(std::move(r));
    afterRun(cx);
    return drop;
  });
  return result.get();
}

void Script::RunWebSocketAsync(std::shared_ptr<const Request> handshake, WSCall call, Env env,
                               std::function<void(Result<WSResult>)> done) const {
  submitJob([c = c_, handshake = std::move(handshake), call = std::move(call), env = std::move(env),
             done = std::move(done)](JSContext* cx) {
    bool drop = false;
    Result<WSResult> r = runWebSocketOn(cx, *c, *handshake, call, env, &drop);
    done(std::move(r));
    afterRun(cx);
    return drop;
  });
}

void Script::RunAsync(Request request, Env env, std::function<void(Result<Response>)> done) const {
  RunAsync(std::make_shared<const Request>(std::move(request)), std::move(env), std::move(done));
}

void Script::RunAsync(std::shared_ptr<const Request> request, Env env,
                      std::function<void(Result<Response>)> done) const {
  submitJob([c = c_, request = std::move(request), env = std::move(env), done = std::move(done)](JSContext* cx) {
    bool drop = false;
    Result<Response> r = runOn(cx, *c, *request, env, &drop);
    done(std::move(r));
    afterRun(cx);
    return drop;
  });
}

Result<Response> Script::Run(const Request& request, const Env& env) const {
  std::promise<Result<Response>> done;
  auto result = done.get_future();
  submitJob([&](JSContext* cx) {
    bool drop = false;
    Result<Response> r = runOn(cx, *c_, request, env, &drop);
    done.set_value(std::move(r));  // the caller goes on; request and env are gone from here
    afterRun(cx);
    return drop;
  });
  return result.get();
}

}  // namespace tavolin::engine
