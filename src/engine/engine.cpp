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

// Step 4, on a pool thread: the top level once, with a dropping console
// and 2 s; the result must be a function.
std::optional<CompileError> trialOn(JSContext* cx, const Script::Compiled& compiled, bool* drop) {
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
  JS::RootedValue handler(cx);
  bool ok = runProgram(cx, compiled, &handler);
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
  if (!isFunction(handler)) return CompileError{std::string(kNoHandler), 0, 0};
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

// One run on a pool thread. `drop` tells the pool to replace the context.
Result<Response> runOn(JSContext* cx, const Script::Compiled& c, const Request& request, const Env& env,
                       bool* drop) {
  if (!cx) return fail("script panic: cannot create an interpreter");
  std::chrono::milliseconds timeout = env.Timeout.count() > 0 ? env.Timeout : kDefaultTimeout;
  Runner r;
  r.env = &env;
  r.request = &request;
  r.log = env.Log ? env.Log : [](std::string_view) {};
  r.client = env.Client ? env.Client : defaultClient();
  RunScope scope(cx, r, Clock::now() + timeout);

  auto timedOut = [&] { return fail("script timed out after " + FormatDuration(timeout)); };
  // An error of the top level or the handler call, as the user reads it.
  auto runError = [&]() -> Result<Response> {
    if (r.outOfMemory) {
      *drop = true;
      JS_ClearPendingException(cx);
      return fail("script panic: out of memory");
    }
    if (r.expired()) {
      *drop = true;
      JS_ClearPendingException(cx);
      return timedOut();
    }
    if (!r.panic.empty()) {
      *drop = true;
      JS_ClearPendingException(cx);
      return fail("script panic: " + r.panic);
    }
    if (!JS_IsExceptionPending(cx)) {
      *drop = true;
      return fail("script panic: interrupted");
    }
    Thrown t = takeException(cx);
    if (t.outOfMemory) {
      *drop = true;
      return fail("script panic: out of memory");
    }
    return fail(t.longText());
  };
  // Runs the promise reactions the script queued, keeping a pending
  // exception aside meanwhile.
  auto drainJobs = [&] {
    if (r.expired() || r.outOfMemory) return;
    JS::ExceptionStack saved(cx);
    bool had = JS_IsExceptionPending(cx) && JS::StealPendingExceptionStack(cx, &saved);
    js::RunJobs(cx);
    if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
    if (had) JS::SetPendingExceptionStack(cx, saved);
  };

  JS::RootedObject global(cx, newGlobal(cx));
  if (!global) {
    *drop = true;
    return fail("script panic: cannot create a global");
  }
  JSAutoRealm realm(cx, global);
  if (!installConsole(cx, global)) return runError();

  r.bodyText = toValidUTF8(request.Body);
  JS::RootedValue handler(cx);
  if (!runProgram(cx, c, &handler)) {
    drainJobs();
    return runError();
  }
  if (!isFunction(handler)) {
    drainJobs();
    if (r.expired()) return runError();
    return fail("script does not export a handler");
  }
  JS::RootedValueArray<2> args(cx);
  JS::RootedObject reqObj(cx, requestObject(cx, request));
  if (!reqObj) return runError();
  args[0].setObject(*reqObj);
  JS::RootedObject ctxObj(cx, contextObject(cx, env));
  if (!ctxObj) return runError();
  args[1].setObject(*ctxObj);

  JS::RootedValue result(cx);
  bool ok = JS::Call(cx, JS::UndefinedHandleValue, handler, args, &result);
  drainJobs();
  if (!ok || r.expired() || !r.panic.empty() || r.outOfMemory) return runError();

  JS::RootedObject promise(cx, result.isObject() ? &result.toObject() : nullptr);
  if (promise && JS::IsPromiseObject(promise)) {
    switch (JS::GetPromiseState(promise)) {
      case JS::PromiseState::Pending:
        return fail(std::string(kNeverSettled));
      case JS::PromiseState::Rejected: {
        JS::RootedValue reason(cx, JS::GetPromiseResult(promise));
        return fail("handler rejected: " + stringify(cx, reason));
      }
      case JS::PromiseState::Fulfilled:
        result = JS::GetPromiseResult(promise);
        break;
    }
  }
  auto response = toResponse(cx, result);
  if (r.expired() || !r.panic.empty() || r.outOfMemory) return runError();
  if (!response) *drop = *drop || JS_IsExceptionPending(cx);
  JS_ClearPendingException(cx);
  return response;
}

}  // namespace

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
