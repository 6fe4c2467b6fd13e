#pragma once

// The headless bridge's parts, private to the app module:
//   bridge_token.cpp    the token: made at start, checked on every request
//   bridge_dialogs.cpp  downloads, the file picker's upload, temporary files
//   bridge_calls.cpp    a call (read by call_envelope.h) -> {ok, ...}
//   bridge_http.cpp     one connection: the checks, the page, calls, SSE
//   bridge.cpp          the acceptor, its I/O thread and the worker pool
//
// Threads: Shared is read by the I/O thread, the workers and the threads
// that answer calls; only `stopping` and the count of calls change after
// start (the count under its own lock). A Session lives on the I/O thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge.h"
#include "app/dialogs.h"
#include "app/events.h"
#include "app/registry.h"
#include "common/error.h"
#include "common/guarded.h"
#include "common/random.h"

namespace tavolin::app::bridge {

/// Fills a buffer with random bytes, or fails.
using RandomFill = std::function<Result<void>(std::span<unsigned char>)>;

/// 32 random hex digits from `fill` (the kernel's generator). Fails with
/// "make the page's token: <fill's error>"; no other source stands in.
Result<std::string> hexToken(const RandomFill& fill = randomBytes);

/// The path after "/TOKEN", or nullopt when the token is missing or wrong;
/// compared in constant time. "/TOKEN/x" -> "/x", "/TOKEN" -> "".
std::optional<std::string_view> underToken(std::string_view path, const std::string& token);

/// File dialogs of a browser: a save "dialog" hands out a path in a private
/// temporary directory and the bridge sends what was written there to the
/// browser as a download; an open "dialog" yields the file the page picked
/// and uploaded with the call (none: cancelled). Removes its directory when
/// destroyed. One call's worker thread uses it.
class BrowserDialogs final : public Dialogs {
 public:
  std::optional<std::string> upload;
  std::string savedPath;
  std::string savedName;

  ~BrowserDialogs() override;

  Result<std::string> SaveFile(const SaveDialog& d) override;
  Result<std::string> OpenFile(const OpenDialog&) override;

 private:
  Result<std::string> tempDir();

  std::string dir_;
};

/// The file at `path`, at most 64 MiB. Errors: "read PATH: ...", "the file
/// is too large to download".
Result<std::string> readSmallFile(const std::string& path);

/// What every connection of one bridge shares.
struct Shared {
  Shared(App& a, Registry& r, EventHub& h, boost::asio::thread_pool& w, std::string t)
      : app(a), reg(r), hub(h), workers(w), token(std::move(t)) {}
  App& app;
  Registry& reg;
  EventHub& hub;
  boost::asio::thread_pool& workers;
  std::string token;
  std::vector<std::string> hosts;  // allowed Host values, lower case
  server::ReservedHandler control;  // the reserved prefix's requests; unset: none
  std::atomic<bool> stopping{false};

  // Calls whose answer has not yet been posted to the I/O thread: an
  // operation that waits on the network answers from one of the server's
  // threads, after the worker that started it went on. The bridge's end
  // waits until there is none left, before its I/O context goes.
  void callStarted() { ++*calls.lock(); }
  void callEnded() {
    auto n = calls.lock();
    if (--*n == 0) noCalls.notify_all();
  }
  void waitCalls() {
    auto n = calls.lock();
    noCalls.wait(n.unique(), [&] { return *n == 0; });
  }
  Guarded<int> calls;  // notified on noCalls when it drops to 0
  std::condition_variable noCalls;
};

/// {"ok":false,"error":message}.
std::string jsonError(std::string_view message);

/// Starts one call on a worker thread: `answer` gets the answer's JSON
/// text once, on that thread or, for an operation that waits on the
/// network, on one of the server's, so that the worker is free meanwhile.
void startCall(Shared& sh, const std::string& body, std::function<void(std::string)> answer);
/// The same, waiting for the answer.
std::string runCall(Shared& sh, const std::string& body);

/// One connection (bridge_http.cpp).
class Session;

/// Serves `socket` until it closes; the session keeps itself alive through
/// its pending operations. On the bridge's I/O thread.
std::shared_ptr<Session> startSession(boost::asio::ip::tcp::socket socket, std::shared_ptr<Shared> sh);

/// Closes the connection at once. On the bridge's I/O thread.
void closeSession(Session& s);

}  // namespace tavolin::app::bridge
