#pragma once

// The mock HTTP server: the route table, the dispatch of every request
// (network, replay, composer), route authentication, the pass-through to
// an upstream and its recording, the request log, and the listeners with
// their settings. What the shell and the tests use; the module's own
// state is in server_impl.h.
//
// Data flow of one network request:
//   I/O threads: one per usable core (sched_getaffinity), each running an
//   io_context of its own; the acceptor hands connections out in turn
//   listener (Beast, I/O thread) reads header + body (<= 16 MiB)
//     -> engine::Request -> dispatch: Best over the current table, checkAuth
//     -> static text / refusal / 404: answered on the I/O thread
//     -> script route: Script::RunAsync on the engine's pool; its completion
//        records the entry and posts the write back to the connection
//     -> no route, with an upstream: the pass-through's pool, likewise
//   every exchange -> one Entry in the request log -> OnEntry callback;
//   a streamed answer's parts go out on the connection's timer, and its
//   later states replace its entry (same ID) -> OnEntry again.
//
// Threads: every public member of Server may be called from any thread at
// once. The route table is one shared_ptr behind a spin lock, replaced
// whole (readers keep a per-thread reference and take the lock only to
// fetch the table of a rebuild they have not seen; Reload and the
// recording of a passed-through exchange serialise their changes with the
// lock of the compile cache, "compileCache"). The log,
// the requests kept for replay and the entry ids sit behind one spin lock
// ("requestLog"), held only to number, append and trim; OnEntry runs after
// it is released. The running listeners ("listeners") are held by Apply
// and Stop while they stop and start them; the last status ("lastStatus")
// only to copy it, so Status() never waits for them. Lock order: listeners
// before lastStatus; "recordingPatterns" (the recorded routes not yet in
// the table) is released before compileCache is taken. No other lock of
// the Server is taken under another.

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "certs/certs.h"
#include "common/error.h"
#include "common/text.h"
#include "engine/engine.h"
#include "store/route.h"
#include "store/store.h"

namespace tavolin::server {

/// One message of a WebSocket connection, as its log entry keeps it.
struct WSFrame {
  int64_t Time = 0;  // ms since the Unix epoch: received, or sent
  bool FromClient = false;
  bool Binary = false;
  uint64_t Size = 0;  // bytes of the whole message
  std::string Data;   // the text, or the base64 of the bytes; cut at kWSLoggedBytes of the message
  bool Cut = false;
};

/// The conversation of a WebSocket connection: its most recent messages
/// both ways and how it ended.
struct WSLog {
  std::vector<std::shared_ptr<const WSFrame>> Messages;  // oldest first, the most recent 300
  uint64_t Received = 0;  // messages from the client
  uint64_t Sent = 0;      // messages to it
  uint64_t Dropped = 0;   // older messages no longer kept
  bool Open = true;
  int CloseCode = 0;        // when it ended: the close code (1006: the connection was lost)
  std::string CloseReason;
  std::string ClosedBy;     // "client", "server" ("" while open)
};

/// A streamed answer's parts as an entry records them: planned by the
/// script, and sent (with their times) as the listener performs them.
struct StreamLog {
  struct Part {
    int64_t DelayMs = 0;  // after the previous part, as the script asked
    size_t Offset = 0;    // where its bytes begin in the whole body (Entry::RespBody, before any cut)
    size_t Size = 0;
    double SentMs = -1;   // when it went out, in ms after the header; < 0: not sent
  };
  bool SSE = false;
  std::vector<Part> Parts;
  std::string Fault;      // "reset" or "bad-chunked" after FaultAfter parts; "" when none
  size_t FaultAfter = 0;
  size_t Sent = 0;        // parts sent so far
  /// "" while the stream goes on; else how it ended: "complete", "client
  /// gone", "reset", "bad-chunked", "closed by the server", "not sent: no
  /// connection" (composer, replay), "not sent: no body" (HEAD, 204, 304).
  std::string End;
};

/// One recorded exchange, as the page receives it (ToJSON).
struct Entry {
  int64_t ID = 0;    // 1 for the first entry of the process, never reused
  int64_t Time = 0;  // ms since the Unix epoch, when the dispatch began
  std::string Source;  // "http", "https", "replay", "composer", "upstream" (passed through)
  int64_t RouteID = 0;  // 0 when no route matched
  std::string RouteName;
  std::string Method;
  std::string Scheme;
  std::string Host;
  std::string URL;  // decoded path, "?" and the raw query when there is one
  std::string RemoteAddr;
  /// The request's header map, shared with the stored request (never
  /// changed after dispatch). Null or empty: JSON null.
  std::shared_ptr<const engine::Headers> ReqHeaders;
  /// Bodies in log form. Shared, not copied, by copies of the entry; a
  /// static route's answer body by all its entries.
  SharedText ReqBody;
  bool ReqBodyBase64 = false;
  int Status = 0;
  /// The answer's header map; a static route's is shared by all its
  /// entries. Null or empty: an empty JSON object.
  std::shared_ptr<const engine::Headers> RespHeaders;
  SharedText RespBody;
  bool RespBodyBase64 = false;
  double DurationMs = 0;
  std::vector<std::string> Logs;  // at most 500 lines, 1 MiB of text
  std::string Error;
  bool Truncated = false;
  /// A WebSocket connection's conversation as last published; null for
  /// other exchanges. The entry of a connection is recorded at its
  /// handshake and published again under the same ID as messages come and
  /// go (a few times a second at most) and when it ends; each version is a
  /// new Entry, never changed.
  std::shared_ptr<const WSLog> WebSocket;
  /// A streamed answer: its parts (RespBody holds them one after the
  /// other); null otherwise (JSON null). A stream's later states come as
  /// new entries of the same ID.
  std::shared_ptr<const StreamLog> Stream;
};

/// The JSON form: every key always present, in the order of the fields.
boost::json::object ToJSON(const Entry& e);

/// A request typed into the composer.
struct ComposeRequest {
  std::string Method;
  std::string URL;
  std::string Headers;  // "Name: value" lines
  std::string Body;
};

/// Reads {"method","url","headers","body"}; missing members stay empty.
Result<ComposeRequest> ComposeRequestFromJSON(const boost::json::value& v);

/// The HTTP listener's address while the settings name none.
inline constexpr std::string_view kDefaultHTTPAddr = "127.0.0.1:8787";

/// Listener addresses, the script time limit and the forwarding choices.
struct Settings {
  std::string HTTPAddr;   // "" = no HTTP listener
  std::string HTTPSAddr;  // "" = no HTTPS listener
  int64_t TimeoutMs = engine::kDefaultTimeout.count();
  bool UPnPHTTP = false;
  int64_t UPnPHTTPPort = 0;
  bool UPnPHTTPPortAuto = false;
  bool UPnPHTTPS = false;
  int64_t UPnPHTTPSPort = 0;
  bool UPnPHTTPSPortAuto = false;
  /// Where requests that match no route are passed through; "" = nowhere
  /// (they get the 404 of "no route matches").
  std::string UpstreamURL;
  /// Every passed-through exchange that no route covers yet becomes a
  /// static route.
  bool UpstreamRecord = false;
  /// Answer CORS requests: a preflight that no route answers (see
  /// Server::Apply) gets 204 with the Access-Control-Allow-* headers it
  /// asks for, and every other answer to a request with an Origin that
  /// carries no Access-Control-Allow-Origin of its own gets one.
  bool Cors = false;

  bool operator==(const Settings&) const = default;
};

/// "httpAddr", "httpsAddr", "timeoutMs", "upnpHttp", "upnpHttpPort",
/// "upnpHttpPortAuto", "upnpHttps", "upnpHttpsPort", "upnpHttpsPortAuto",
/// "upstreamUrl", "upstreamRecord", "cors".
boost::json::object ToJSON(const Settings& s);
/// Missing members keep the zero value (not the defaults); a member of the
/// wrong type is an error naming it ("settings.timeoutMs: expected a number").
Result<Settings> SettingsFromJSON(const boost::json::value& v);

/// A real service that requests matching no route are passed through to.
struct Upstream {
  std::string Origin;     // "https://api.example.com:8443"
  std::string Authority;  // "api.example.com:8443": the Host it is sent
  std::string BasePath;   // "/v1" or "": put in front of every request path
};

/// Reads an upstream URL: http or https, a host, an optional port and
/// path; no user name or password, query or fragment. Errors name the URL:
///   upstream URL "ftp://x": want an http:// or https:// URL
///   upstream URL "http://u:p@x": user info is not supported
Result<Upstream> ParseUpstream(std::string_view url);

/// The listeners' bound addresses and start errors; empty when not
/// applicable.
struct Status {
  std::string HTTPAddr;
  std::string HTTPSAddr;
  std::string HTTPError;
  std::string HTTPSError;

  bool operator==(const Status&) const = default;
};

/// "httpAddr", "httpsAddr", "httpError", "httpsError".
boost::json::object ToJSON(const Status& s);

/// The local CA's error (so the HTTPS listener's) while the server has no
/// authority source (Options::createCA unset).
inline constexpr std::string_view kHTTPSNotAvailable = "https is not available yet";

/// The prefix of the paths Tavolin answers itself (its health and control
/// API): "/__tavolin" and everything below "/__tavolin/".
inline constexpr std::string_view kReservedPrefix = "/__tavolin";
/// True for a decoded request path under kReservedPrefix: "/__tavolin",
/// "/__tavolin/health"; false for "/__tavolinx" and "/x/__tavolin".
bool IsReserved(std::string_view path);
/// Answers one request under the reserved prefix; `reply` is called once.
using ReservedHandler = std::function<void(engine::Request&&, std::function<void(engine::Response&&)> reply)>;

/// The mock server. One per process in the program; tests make many.
///
/// Threads: any member from any thread. The Store passed to New must
/// outlive the Server. Destroying the Server stops the listeners and waits
/// for the script runs and pass-through exchanges it started.
class Server {
 public:
  /// Where the local CA comes from. Called at most once per Server, by the
  /// first CA() (on the thread that calls it), and may block.
  struct Options {
    /// Makes a new CA: the authority, its certificate PEM and its key PEM
    /// (stored under "ca_cert" and "ca_key"). Unset: CA() fails with
    /// kHTTPSNotAvailable.
    std::function<Result<certs::Created>()> createCA;
    /// Reopens the CA of the stored certificate and key PEM. Unset: the
    /// stored ones are not opened, a new CA is created.
    std::function<Result<std::shared_ptr<certs::Authority>>(const std::string& certPEM, const std::string& keyPEM)>
        openCA;
  };

  /// Builds the server over an open store: empty table, 10 s script limit,
  /// an outbound client limited to 60 s per exchange. Does not listen.
  /// Without options the server has no CA (CA() fails with
  /// kHTTPSNotAvailable, and so does every HTTPS listener).
  static std::unique_ptr<Server> New(store::Store& st);
  static std::unique_ptr<Server> New(store::Store& st, Options options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// Lists the routes, compiles every enabled one and publishes the new
  /// table. A script whose name and text the last rebuild compiled keeps
  /// that result; the others compile in parallel. A listing error is
  /// returned and the old table keeps serving.
  /// Overlapping calls run one after the other, so the last table published
  /// always comes from the last listing.
  Result<void> Reload();

  struct Answer {
    Entry entry;               // as recorded, with its id
    engine::Response response;
  };

  /// Answers one request through the current table and records it.
  /// Blocks while a script runs (replay, composer, tests).
  Answer Dispatch(engine::Request req, std::string_view source);

  /// The same without blocking: `done` is called once, either on the
  /// calling thread (no route, refusal, static answer, compile error) or on
  /// a script pool thread.
  void DispatchAsync(engine::Request req, std::string source, std::function<void(Answer)> done);

  /// Dispatches a copy of the logged request `id` with source "replay".
  /// Error "request is no longer in the log" when it was evicted or cleared.
  Result<Entry> Replay(int64_t id);

  /// Builds a request from the composer's input and dispatches it with
  /// source "composer". Errors: the URL parser's text, "URL needs a host,
  /// e.g. http://localhost/path", "bad header line %q (want Name: value)".
  Result<Entry> Compose(const ComposeRequest& c);

  /// Replay and Compose without blocking: `done` is called once with what
  /// they return, on the calling thread (an error, or an answer made at
  /// once: no route, a refusal, a static answer) or on a thread of the
  /// script pool or of the pass-through. A dispatch still running when the
  /// Server is destroyed ends first.
  using EntryDone = std::function<void(Result<Entry>)>;
  void ReplayAsync(int64_t id, EntryDone done);
  void ComposeAsync(const ComposeRequest& c, EntryDone done);

  /// The composer's WebSocket: dispatches an upgrade request built from
  /// `c` (a ws:// or wss:// URL, or http(s)://, and header lines; the
  /// method and body are not used) as a client's would be, with source
  /// "composer". A route that takes it keeps the connection open without
  /// the network: its callbacks run as for a network client, and what they
  /// send is logged in the entry, which is published again as the
  /// conversation goes on. The entry's ID names the connection. A refusal
  /// (no route, auth, a route without callbacks) is an entry too. Errors
  /// are the composer's (Compose).
  Result<Entry> OpenWebSocket(const ComposeRequest& c);
  /// Sends a text message to the composer's connection `entryID`. Error
  /// "the WebSocket connection has closed" once it ended (or the ID names
  /// none).
  Result<void> SendWebSocket(int64_t entryID, std::string text);
  /// Closes it as a client would (1000).
  Result<void> CloseWebSocket(int64_t entryID);

  /// A copy of the log, oldest first (at most 300 entries).
  std::vector<Entry> Log() const;
  /// Empties the log; ids keep rising.
  void ClearLog();

  /// A static route that answers as the logged exchange `id` was answered:
  /// its method, its path (without the query) and, unless it was passed
  /// through to the upstream, its host without the port as patterns; the
  /// answer's status and body, the type from its Content-Type (json, xml,
  /// text). Not stored. Errors: "request is no longer in the log", and why
  /// the exchange cannot be kept ("the answer's content type \"image/png\"
  /// is not JSON, XML or text", ...).
  Result<store::Route> RouteFromLog(int64_t id) const;

  /// Called once per recorded entry, on the recording thread, outside the
  /// log's lock, and again for each later state of a WebSocket connection
  /// or a streamed answer (an entry of the same ID, which replaces the
  /// earlier one in the log), on the thread that made it. An entry never changes, so it may be kept
  /// and read on any thread. Set it before serving; setting it again
  /// replaces it.
  using EntryHook = std::function<void(const std::shared_ptr<const Entry>&)>;
  void OnEntry(EntryHook fn);

  /// Takes the listeners' requests under the reserved prefix (IsReserved)
  /// before any route sees them: they are not dispatched, recorded or
  /// logged. Called on an I/O thread; the handler must not block there and
  /// calls its reply once, from any thread. Unset (the default), those
  /// requests go to the routes like any other. Setting it again replaces it.
  void OnReserved(ReservedHandler fn);

  /// Reads the settings table; never fails (bad numbers give defaults).
  Settings LoadSettings() const;
  /// Validates the router ports, picks random ones where forwarding is on
  /// and no port is set, checks the upstream URL (ParseUpstream), and
  /// stores all twelve keys.
  Result<void> SaveSettings(Settings s);
  /// "HTTPS" writes "upnp_https_port", any other name "upnp_http_port".
  Result<void> SetUPnPPort(std::string_view name, int64_t port);

  /// Keeps the pass-through away from `address` ("127.0.0.1:9300", the
  /// page's bridge, whose Host check an upstream's Host would pass): an
  /// upstream URL that names it is refused by SaveSettings ("upstream URL
  /// %q: that is the page's bridge") and left unused by Apply, and an
  /// exchange whose connection lands on it stops before the request goes
  /// out (502 "upstream not used: 127.0.0.1:9300 is the page's bridge").
  /// Errors: splitHostPort's, "forbidden address %q: want IP:PORT".
  Result<void> ForbidUpstream(std::string_view address);

  /// Sets the script time limit (when > 0), the upstream and the CORS
  /// answers, and restarts both listeners. Listener failures are reported
  /// in the returned status.
  ///
  /// With Cors on, a preflight (OPTIONS with Access-Control-Request-Method)
  /// is answered 204, with source "cors", unless a route whose method list
  /// names OPTIONS matches it (a route for any method does not catch
  /// preflights): Access-Control-Allow-Origin echoes the Origin,
  /// Access-Control-Allow-Methods names the requested method and the usual
  /// ones, Access-Control-Allow-Headers echoes the requested headers, with
  /// Access-Control-Allow-Credentials "true" and Access-Control-Max-Age.
  /// Any other answer to a request with an Origin, when it has no
  /// Access-Control-Allow-Origin of its own, gets one echoing the Origin,
  /// Access-Control-Allow-Credentials, Vary: Origin and
  /// Access-Control-Expose-Headers naming its headers.
  server::Status Apply(const Settings& s);
  /// Stops both listeners (graceful for up to 2 s, then a hard close) and
  /// clears the status.
  void Stop();
  /// A copy of the last status.
  server::Status Status() const;

  /// The local CA. The first call opens the one whose certificate "ca_cert"
  /// holds (openCA, with "ca_key"), or, when there is none or it does not
  /// open, creates one (createCA) and stores "ca_cert" and "ca_key" (errors
  /// of those writes are ignored). Settings that do not read fail it ("read
  /// the stored CA certificate: ..."), and nothing is created or written.
  /// That outcome, an error included, is the answer of every later call:
  /// nothing is retried. Concurrent first calls
  /// wait for the one attempt. Blocks (key store); never call it on an I/O
  /// thread.
  Result<std::shared_ptr<certs::Authority>> CA();

  /// The time limit of one script run.
  void SetTimeout(std::chrono::milliseconds limit);
  std::chrono::milliseconds Timeout() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Building blocks of the dispatch, public so that they can be tested on
// their own. Pure functions; any thread.

/// The outcome of an authentication check that refused.
struct AuthRefusal {
  engine::Response answer;  // 401 or 500, plain text
  std::string log;          // "auth: " + reason
};

/// Checks the request's headers (canonical names) against a route's auth.
/// std::nullopt: allowed. Secrets are compared in constant time.
std::optional<AuthRefusal> checkAuth(const engine::Headers& headers, const store::Auth& auth);

/// A body's log form: the first 1 MiB as text when it is UTF-8, else as
/// base64; `truncated` when the body was longer than 1 MiB. With an `owner`
/// that keeps `body` alive, a whole body that is its own log form is not
/// copied: the text is a view into it.
struct LoggedBody {
  SharedText text;
  bool base64 = false;
  bool truncated = false;
};
LoggedBody bodyForLog(std::string_view body, std::shared_ptr<const void> owner = nullptr);

/// A static route's answer: its status (200 for 0), its content type, its
/// text.
engine::Response staticResponse(const store::Route& route);

}  // namespace tavolin::server
