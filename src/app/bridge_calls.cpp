// One call over HTTP: the envelope {"op","args","upload"} in (its reader
// is the window's too), {"ok","result"|"error","download"} out, with the
// browser's stand-ins for the file dialogs.

#include "app/bridge_impl.h"

#include <boost/json/serialize.hpp>

#include "app/call_envelope.h"
#include "common/text.h"

namespace tavolin::app::bridge {

namespace json = boost::json;

std::string jsonError(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return json::serialize(o);
}

std::string runCall(Shared& sh, const std::string& body) {
  Result<CallEnvelope> call = readCall(body, CallTransport::kHTTP);
  if (!call) return jsonError(call.error().message());
  BrowserDialogs dialogs;
  dialogs.upload = std::move(call->Upload);
  CallContext ctx{&dialogs};
  auto result = sh.reg.Call(call->Op, call->Args, ctx);
  if (!result) return jsonError(result.error().message());
  json::object answer;
  answer["ok"] = true;
  if (!dialogs.savedPath.empty() && result->is_string() && result->get_string() == dialogs.savedPath) {
    auto data = readSmallFile(dialogs.savedPath);
    if (!data) return jsonError(data.error().message());
    json::object dl;
    dl["name"] = dialogs.savedName;
    dl["base64"] = base64Encode(*data);
    answer["result"] = dialogs.savedName;
    answer["download"] = std::move(dl);
  } else {
    answer["result"] = std::move(*result);
  }
  return json::serialize(answer);
}

}  // namespace tavolin::app::bridge
