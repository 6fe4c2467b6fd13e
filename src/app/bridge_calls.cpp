// One call over HTTP: the envelope {"op","args","upload"} in (its reader
// is the window's too), {"ok","result"|"error","download"} out, with the
// browser's stand-ins for the file dialogs.

#include "app/bridge_impl.h"

#include <boost/json.hpp>

#include <future>

#include "app/call_envelope.h"
#include "common/json.h"
#include "common/text.h"

namespace tavolin::app::bridge {

namespace json = boost::json;

// Turns the body of one call into a registry operation and its outcome into a JSON answer.
// startCall reads the envelope, gives the operation dialogs backed by temporary files, and passes
// the answer to a callback, possibly on another thread after it has returned. runCall wraps it for
// callers that want to wait. Failures take the same path as results, as an answer with "ok" false.
std::string jsonError(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return serializeJSON(o);
}

void startCall(Shared& sh, const std::string& body, std::function<void(std::string)> answer) {
  Result<CallEnvelope> call = readCall(body, CallTransport::kHTTP);
  if (!call) return answer(jsonError(call.error().message()));
  // Lives until the answer is made: a download is read from its folder.
  auto dialogs = std::make_shared<BrowserDialogs>();
  dialogs->upload = std::move(call->Upload);
  // The context holds a plain pointer; the callback's copy of the shared pointer keeps the dialogs
  // alive.
  CallContext ctx{dialogs.get()};
  sh.reg.CallAsync(call->Op, call->Args, ctx,
                   [dialogs, answer = std::move(answer)](Result<json::value> result) {
                     if (!result) return answer(jsonError(result.error().message()));
                     json::object out;
                     out["ok"] = true;
                     // An operation that returns the path it was given to save to has produced a
                     // download: for ".../routes.json" the page gets the result "routes.json" and
                     // the file's bytes in base64. The check for an empty path keeps an operation
                     // that returns "" without saving from matching.
                     if (!dialogs->savedPath.empty() && result->is_string() &&
                         result->get_string() == dialogs->savedPath) {
                       auto data = readSmallFile(dialogs->savedPath);
                       if (!data) return answer(jsonError(data.error().message()));
                       json::object dl;
                       dl["name"] = dialogs->savedName;
                       dl["base64"] = base64Encode(*data);
                       out["result"] = dialogs->savedName;
                       out["download"] = std::move(dl);
                     } else {
                       out["result"] = std::move(*result);
                     }
                     answer(serializeJSON(out));
                   });
}

std::string runCall(Shared& sh, const std::string& body) {
  std::promise<std::string> outcome;
  auto got = outcome.get_future();
  // The promise can be captured by reference because get() below holds this frame until the answer
  // is set. The calling thread must not be one the answer depends on, or the wait never ends.
  startCall(sh, body, [&outcome](std::string a) { outcome.set_value(std::move(a)); });
  return got.get();
}

}  // namespace tavolin::app::bridge
