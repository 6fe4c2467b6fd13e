// Replay of logged requests and the composer: requests that enter the
// dispatch without a network connection.

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cctype>
#include <cstdio>
#include <future>
#include <string>

#include "server/server_impl.h"
#include "server/websocket.h"
#include "common/json.h"
#include "common/random.h"
#include "common/text.h"

namespace tavolin::server {

namespace json = boost::json;

// Stops at the first field that fails to read and returns that error. The contents are not judged
// here: composed() checks the URL and header lines later.
Result<ComposeRequest> ComposeRequestFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("request: expected an object");
  ComposeRequest c;
  JSONFields f(v.as_object(), "request", KeyMatch::kExact);
  TAVOLIN_TRY(f.read("method", c.Method));
  TAVOLIN_TRY(f.read("url", c.URL));
  TAVOLIN_TRY(f.read("headers", c.Headers));
  TAVOLIN_TRY(f.read("body", c.Body));
  return c;
}

namespace {

// A copy of the logged request `id` (value lists copied, nothing shared),
// without its path parameters.
Result<engine::Request> loggedRequest(Guarded<LogState, SpinLock>& requestLog, int64_t id) {
  std::shared_ptr<const engine::Request> stored;
  {
    // The lock covers only finding the entry and taking a shared pointer. That pointer keeps the
    // request alive if the log drops it, so the full copy can be made after the lock is released.
    auto ls = requestLog.lock();
    if (!ls->log.empty()) {
      int64_t first = ls->log.front().entry->ID;
      // Treats IDs in the log as consecutive, so the distance from the oldest is the index. With
      // first 40 and ten entries, ID 43 is index 3, while 50 gives 10 and is refused.
      if (id >= first && id - first < static_cast<int64_t>(ls->log.size())) {
        stored = ls->log[static_cast<size_t>(id - first)].req;
      }
    }
  }
  if (!stored) return fail("request is no longer in the log");
  engine::Request copy = *stored;
  copy.Params.clear();
  return copy;
}

// The request the composer's input describes.
Result<engine::Request> composed(const ComposeRequest& c) {
  std::string text(trimSpace(c.URL));
  // Without a scheme, "localhost/x" would parse as a relative path with no host, and
  // "localhost:8080/x" as a URL whose scheme is "localhost".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) return fail("parse " + quote(text) + ": " + parsed.error().message());
  // The parsed URL is a view into text, which must stay unchanged while u is in use.
  const boost::urls::url_view& u = *parsed;
  if (u.encoded_host().empty()) return fail("URL needs a host, e.g. http://localhost/path");

  engine::Headers headers;
  std::string_view rest = c.Headers;
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return fail("bad header line " + quote(line) + " (want Name: value)");
      std::string name = CanonicalHeaderKey(trimSpace(line.substr(0, colon)));
      headers[name].emplace_back(trimSpace(line.substr(colon + 1)));
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  engine::Request req;
  std::string method = asciiUpper(trimSpace(c.Method));
  req.Method = method.empty() ? "GET" : method;
  req.Scheme = asciiLower(u.scheme());
  req.Host = std::string(u.encoded_host_and_port());
  req.Path = u.encoded_path().empty() ? std::string("/") : std::string(u.path());
  // RawPath is set only when decoding changed the path: "/a%2Fb" gives Path "/a/b" and RawPath
  // "/a%2Fb", while "/ab" leaves RawPath empty.
  if (!u.encoded_path().empty() && u.encoded_path() != req.Path) req.RawPath = std::string(u.encoded_path());
  if (u.has_query()) req.RawQuery = std::string(u.encoded_query());
  req.Headers = std::move(headers);
  req.Body = c.Body;
  req.RemoteAddr = "composer";
  return req;
}

// Dispatches `req` without blocking and hands `done` a copy of its entry.
void dispatchEntryAsync(Server::Impl& impl, Result<engine::Request> req, std::string_view source,
                        Server::EntryDone&& done) {
  // A request that could not be built is reported through done as well, on the calling thread
  // before this function returns.
  if (!req) {
    done(std::unexpected(std::move(req).error()));
    return;
  }
  impl.dispatchAsync(std::move(*req), source, true,
                     [done = std::move(done)](std::shared_ptr<const Entry> e, engine::Response&&) { done(*e); });
}

}  // namespace

Result<Entry> Server::Replay(int64_t id) {
  TAVOLIN_ASSIGN_OR_RETURN(engine::Request req, loggedRequest(impl_->requestLog, id));
  return impl_->dispatch(std::move(req), "replay").entry;
}

Result<Entry> Server::Compose(const ComposeRequest& c) {
  TAVOLIN_ASSIGN_OR_RETURN(engine::Request req, composed(c));
  return impl_->dispatch(std::move(req), "composer").entry;
}

// Opens a connection from the composer's input and waits for the outcome. The entry is returned
// even when the upgrade was not accepted; in that case no socket is registered.
Result<Entry> Server::OpenWebSocket(const ComposeRequest& c) {
  ComposeRequest get = c;
  get.Method = "GET";
  get.Body.clear();
  // ws:// and wss:// name the listeners' schemes.
  std::string url(trimSpace(c.URL));
  if (url.size() >= 5 && asciiLower(url.substr(0, 5)) == "ws://") url = "http://" + url.substr(5);
  else if (url.size() >= 6 && asciiLower(url.substr(0, 6)) == "wss://") url = "https://" + url.substr(6);
  get.URL = url;
  TAVOLIN_ASSIGN_OR_RETURN(engine::Request req, composed(get));
  // A handshake as a browser's, for the fields the user did not type.
  auto add = [&req](const std::string& name, std::string value) {
    // Typed headers win. The names below must be spelled as CanonicalHeaderKey writes them,
    // because composed() stored the typed ones under that form and this lookup is exact.
    if (req.Headers.find(name) == req.Headers.end()) req.Headers[name] = {std::move(value)};
  };
  add("Upgrade", "websocket");
  add("Connection", "Upgrade");
  add("Sec-Websocket-Version", "13");
  // The WebSocket protocol wants a fresh 16-byte random value here, sent as 24 characters of
  // base64.
  unsigned char key[16];
  TAVOLIN_TRY(randomBytes(key));
  add("Sec-Websocket-Key", base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key)));
  std::promise<Entry> opened;
  auto entry = opened.get_future();
  impl_->dispatchUpgrade(std::move(req), "composer",
                         [&](std::shared_ptr<const Entry> e, engine::Response&&, std::unique_ptr<WSAccept> accept) {
                           // The socket is registered before the promise is fulfilled, so a caller
                           // holding the returned entry can send on its ID at once.
                           if (accept) impl_->composerSockets().opened(std::move(*accept));
                           opened.set_value(*e);
                         });
  // Waiting here also keeps opened alive for the callback, which captures it by reference.
  return entry.get();
}

Result<void> Server::SendWebSocket(int64_t entryID, std::string text) {
  return impl_->composerSockets().send(entryID, std::move(text));
}

Result<void> Server::CloseWebSocket(int64_t entryID) { return impl_->composerSockets().close(entryID); }

void Server::ReplayAsync(int64_t id, EntryDone done) {
  dispatchEntryAsync(*impl_, loggedRequest(impl_->requestLog, id), "replay", std::move(done));
}

// The input is turned into a request of its own before this returns, so c need not outlive the
// call.
void Server::ComposeAsync(const ComposeRequest& c, EntryDone done) {
  dispatchEntryAsync(*impl_, composed(c), "composer", std::move(done));
}

}  // namespace tavolin::server
