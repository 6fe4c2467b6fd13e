#pragma once

// The script engine: compiles route scripts once and runs them per request
// with the `req` and `ctx` objects, on SpiderMonkey; a script's WebSocket
// callbacks (`export const websocket`) run the same way, one run each.
//
// Threads: Compile, Run and RunAsync may be called from any thread except
// the engine's own. Stencils are compiled on one compiler thread, whose
// context lives until Shutdown; trial runs and runs execute on the
// script pool's threads, each of which owns one JSContext and gives every
// run a fresh global. Run hands the run to the pool and waits, RunAsync
// hands it over and returns at once (its callback runs on the pool thread).
// The pool grows on demand up to 1024 threads (runs blocked in ctx.sleep or
// ctx.fetch hold one each); beyond that, runs queue and their time limit
// starts when they start. A Script is immutable and shared read-only by
// every pool thread.
//
// Bounds of one run besides its time limit: the interpreter's heap
// (256 MiB per context), the native stack of its thread (an endless
// recursion is the script's "too much recursion" error) and, for memory
// outside that heap (ArrayBuffer contents) or many runs together, the
// process's malloc heap (2 GiB) and resident size (4 GiB). Exhausting
// memory ends the run with "script panic: out of memory"; the next run
// works.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/store.h"

namespace tavolin::engine {

/// Canonical header name ("Content-Type") -> values in arrival order.
using Headers = std::map<std::string, std::vector<std::string>>;

/// One incoming request, as the dispatcher (or the composer) fills it.
struct Request {
  std::string Method;
  std::string Scheme;  // "http" or "https"
  std::string Host;    // as received, with the port if the client sent one
  std::string Path;    // percent-decoded, without the query
  // The path as received, when it had percent escapes ("/a%2Fb"); empty
  // when it had none, and Path is then what was received.
  std::string RawPath;
  std::string RawQuery;
  engine::Headers Headers;
  std::string Body;  // bytes
  std::map<std::string, std::string, std::less<>> Params;
  std::string RemoteAddr;
};

/// A network fault a script's answer asks for (its `fault` member): what a
/// broken service does to the connection. The listener performs it; the
/// composer and replay, which have no connection, only show the answer.
struct Fault {
  enum class Kind {
    None,        // the answer is written, after Delay and at BytesPerSecond
    Reset,       // the connection is reset (TCP RST), nothing is sent
    Empty,       // the connection is closed, nothing is sent
    BadChunked,  // a chunked body whose chunk size line is not hex, then the end
  };
  Kind Break = Kind::None;
  std::chrono::milliseconds Delay{0};  // before the first byte
  int64_t BytesPerSecond = 0;          // the body's pace; 0: at once

  bool Any() const { return Break != Kind::None || Delay.count() > 0 || BytesPerSecond > 0; }
};

/// The longest a faulty answer may take: its delay and its slow body
/// together.
inline constexpr std::chrono::minutes kFaultLimit{10};

/// A streamed answer (the `stream` member): parts written one after the
/// other, a chunked body or, with SSE, an event stream. The listener sends
/// the header at once and each part when its delay has passed; the
/// composer and replay, which have no connection, only show the parts.
struct Stream {
  struct Part {
    std::chrono::milliseconds Delay{0};  // after the previous part (the first: after the header)
    std::string Bytes;  // as written: a chunk's data, or one whole event ("data: x\n\n")
  };
  bool SSE = false;  // the parts are events ("text/event-stream")
  std::vector<Part> Parts;
  /// With a Fault of Kind Reset or BadChunked: the parts sent before the
  /// break (Parts.size() when the break ends the stream).
  size_t BreakAfter = 0;

  std::chrono::milliseconds TotalDelay() const;
  size_t TotalBytes() const;
};

/// The bounds of one stream: its parts, their bytes in all, and the time
/// it takes (its parts' delays and a fault's delay together: kFaultLimit).
inline constexpr size_t kStreamMaxParts = 10000;
inline constexpr size_t kStreamMaxBytes = 64u << 20;

/// What a script (or a static route) answers.
struct Response {
  int Status = 200;
  engine::Headers Headers;
  std::string Body;  // bytes; empty when Stream is set
  engine::Fault Fault;  // none unless the script asked for one
  /// Set: the body is streamed, part by part. Shared, never changed.
  std::shared_ptr<const engine::Stream> Stream;
};

/// The key/value interface scripts reach through ctx.kv and ctx.shared.
using KV = store::KV;

/// One outbound request of ctx.fetch.
struct FetchRequest {
  std::string Method = "GET";
  std::string URL;
  engine::Headers Headers;  // sent exactly; the client adds Host, length, its agent
  std::optional<std::string> Body;
  /// Off: a redirect is the answer, as a proxy passes it on.
  bool FollowRedirects = true;
  /// Off: the body comes as the server encoded it, and no Accept-Encoding
  /// is added.
  bool Decode = true;
  /// Set: asked with the peer's address ("127.0.0.1", "::1") and port once
  /// the connection stands, new or reused, before the request goes out;
  /// false stops the fetch with an error.
  std::function<bool(std::string_view ip, int port)> AllowPeer;
};

/// Kinds of fetch failures a caller may tell apart (Error::is): the peer
/// refused the connection, the time ran out, the TLS handshake or the
/// certificate check failed. Other failures carry no kind.
inline constexpr Error::Kind kFetchRefused{"connection refused"};
inline constexpr Error::Kind kFetchTimedOut{"timed out"};
inline constexpr Error::Kind kFetchTLS{"tls"};

/// The whole answer of a fetch; the body is cut at kFetchBodyLimit bytes.
/// A header line folded onto the next (obs-fold) is read as one, joined
/// with a space.
struct FetchResponse {
  int Status = 0;
  engine::Headers Headers;
  std::string Body;
  bool Cut = false;  // the body was longer than kFetchBodyLimit and is cut there
};

inline constexpr size_t kFetchBodyLimit = 32 * 1024 * 1024;

/// Every ctx.fetch carries a loop-detection field (RFC 8586): the CDN-Loop
/// entries of the request the run answers, then one entry of its own,
/// "tavolin; ms=<milliseconds the run has left>". A CDN-Loop the script
/// sets comes first. The server counts the "tavolin" entries to stop
/// chains of fetches through itself.
inline constexpr std::string_view kLoopHeader = "Cdn-Loop";  // canonical form
inline constexpr std::string_view kLoopID = "tavolin";       // our cdn-id

/// The client behind ctx.fetch, on libcurl, safe to use from many threads:
/// DNS answers and TLS sessions go through one share handle, and idle
/// transfer handles keep their connections alive for the next fetch, so
/// connections are reused across runs.
///
/// Threads: Do may be called from any number of threads at once; the share
/// handle's locks (one mutex per kind of shared data) and the idle list's
/// lock are held only briefly. No cookies are kept.
class HTTPClient {
 public:
  /// `totalLimit` bounds each fetch; zero means no limit of its own.
  /// Redirects are followed up to 10 times; only http and https are spoken.
  static std::shared_ptr<HTTPClient> Make(std::chrono::milliseconds totalLimit);
  virtual ~HTTPClient() = default;

  /// Sends `request` and reads the whole answer. `deadline` cancels the
  /// transfer (within a few milliseconds), and so does `cancel` turning
  /// true (checked while the transfer progresses, at least once a second).
  /// Errors carry the client's text.
  virtual Result<FetchResponse> Do(const FetchRequest& request, std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>* cancel = nullptr) const = 0;
};

/// A run's time limit when nothing sets one: the server's default and the
/// fallback of an Env without one.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

/// The environment of one run.
struct Env {
  int64_t RouteID = 0;
  std::string RouteName;
  std::shared_ptr<const engine::KV> KV;      // ctx.kv; may be null
  std::shared_ptr<const engine::KV> Shared;  // ctx.shared; may be null
  std::shared_ptr<HTTPClient> Client;  // null: a default client without a limit
  std::chrono::milliseconds Timeout{0};  // <= 0 means kDefaultTimeout
  std::function<void(std::string_view)> Log;  // one call per line; may be empty
};

/// The bounds of one WebSocket connection of a route, from the members of
/// its `websocket` export of the same names (defaults when absent).
struct WebSocketLimits {
  /// A message from the client larger than this closes the connection
  /// (1009).
  size_t MaxMessageBytes = 1 << 20;
  /// Messages waiting for their callback plus messages waiting to be sent,
  /// in bytes; more closes the connection (1008), and a callback that
  /// queues more fails.
  size_t MaxQueuedBytes = 16 << 20;
  /// Message callbacks in any one second; more closes the connection
  /// (1008).
  int64_t MaxMessagesPerSecond = 1000;
};

/// The most a WebSocket limit may be set to.
inline constexpr size_t kMaxWebSocketMessageBytes = 64u << 20;
inline constexpr size_t kMaxWebSocketQueuedBytes = 256u << 20;
inline constexpr int64_t kMaxWebSocketMessagesPerSecond = 1000000;
/// A ws.send delay, and ws.data as JSON text, at most.
inline constexpr std::chrono::minutes kMaxWebSocketDelay{10};
inline constexpr size_t kMaxWebSocketDataBytes = 1 << 20;
/// Messages one callback may queue.
inline constexpr size_t kMaxWebSocketSends = 10000;

/// One WebSocket message, either way.
struct WSMessage {
  bool Binary = false;  // a binary frame; else text (UTF-8)
  std::string Data;
  /// Outgoing: ws.send's delayMs, counted from the message queued before
  /// it by the same callback (the first from the callback's end).
  std::chrono::milliseconds Delay{0};
};

/// A WebSocket callback to run: which one, and its input.
struct WSCall {
  enum class Event { Open, Message, Close };
  Event On = Event::Open;
  WSMessage Message;    // Message: what the client sent
  int CloseCode = 0;    // Close: the code (1005 when the client gave none, 1006 when it went away)
  std::string CloseReason;
  std::string Data;     // ws.data before the callback, as JSON text; "" = undefined
};

/// What a callback asked of the connection.
struct WSResult {
  std::vector<WSMessage> Sends;  // ws.send, in order
  /// ws.close(code, reason): the connection ends after Sends.
  std::optional<std::pair<int, std::string>> Close;
  std::string Data;  // ws.data after the callback, as JSON text; "" = undefined
};

/// Whether a code may be sent in a close frame: 1000-1003, 1007-1014 and
/// 3000-4999.
bool SendableCloseCode(int code);

/// Why a source did not compile. Line and Column are 1-based; 0 when there
/// is no position.
struct CompileError {
  std::string Message;
  int Line = 0;
  int Column = 0;

  /// The message alone, or "line %d:%d: %s".
  std::string Error() const;
};

/// A compiled route script. Copied freely; immutable.
class Script {
 public:
  const std::string& name() const;

  /// One run for one request; blocks the caller until it ends. Errors carry
  /// the texts a user sees ("script timed out after 10s", ...).
  Result<Response> Run(const Request& request, const Env& env) const;

  /// The same run without blocking: `done` is called once, on a pool thread.
  void RunAsync(Request request, Env env, std::function<void(Result<Response>)> done) const;
  /// The same, on a request the caller keeps too (not copied).
  void RunAsync(std::shared_ptr<const Request> request, Env env, std::function<void(Result<Response>)> done) const;

  /// The script answers requests (a default export or handle()); a script
  /// with WebSocket callbacks only does not.
  bool HasHandler() const;
  /// The script exports `websocket` with at least one callback.
  bool HasWebSocket() const;
  /// The script has this WebSocket callback.
  bool HasCallback(WSCall::Event on) const;
  /// The limits its `websocket` export sets (defaults without one).
  const WebSocketLimits& WebSocket() const;

  /// One run of a WebSocket callback, as fresh as a request's run (its own
  /// global, the env's limit, ctx): open(ws, ctx), message(msg, ws, ctx)
  /// or close(code, reason, ctx, ws). `handshake` is the upgrade request
  /// (ws.req). A callback the script lacks gives an empty result with
  /// Data unchanged. Errors as Run's.
  Result<WSResult> RunWebSocket(const Request& handshake, const WSCall& call, const Env& env) const;
  /// The same without blocking: `done` is called once, on a pool thread.
  void RunWebSocketAsync(std::shared_ptr<const Request> handshake, WSCall call, Env env,
                         std::function<void(Result<WSResult>)> done) const;

  struct Compiled;  // the shared read-only compiled form

 private:
  friend std::expected<Script, CompileError> Compile(std::string_view name, std::string_view source);
  explicit Script(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}
  std::shared_ptr<const Compiled> c_;
};

/// Rewrites module syntax, checks, wraps and trial-runs `source` (2 s
/// limit). `name` is the file name shown in positions ("route-3.js").
std::expected<Script, CompileError> Compile(std::string_view name, std::string_view source);

/// Stops the engine for good: every run ends as timed out, each thread
/// destroys its context on itself, the stencils are dropped and the library
/// is shut down (JS_ShutDown). Waits at most 2 s; threads still busy then
/// (a host function stuck in a long call) are left as they are, and so is
/// the library. Later runs and compiles fail at once ("script panic: cannot
/// create an interpreter"). Called by a program that ends with _Exit (which
/// runs no exit handler); otherwise an exit handler calls it. Idempotent.
///
/// Threads: any thread but the engine's own.
void Shutdown();

}  // namespace tavolin::engine
