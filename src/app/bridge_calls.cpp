// The call envelope: {"op","args","upload"} in, {"ok","result"|"error",
// "download"} out, with the browser's stand-ins for the file dialogs.

#include "app/bridge_impl.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <future>

#include "common/text.h"

namespace tavolin::app::bridge {

namespace json = boost::json;

std::string jsonError(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return json::serialize(o);
}

void startCall(Shared& sh, const std::string& body, std::function<void(std::string)> answer) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return answer(jsonError("bad call: " + ec.message()));
  if (!v.is_object()) return answer(jsonError("bad call: expected an object"));
  const json::object& o = v.get_object();
  const json::value* op = o.if_contains("op");
  if (op == nullptr || !op->is_string()) return answer(jsonError("bad call: \"op\" must be a string"));
  json::array args;
  if (const json::value* a = o.if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return answer(jsonError("bad call: \"args\" must be an array"));
    args = a->get_array();
  }
  // Lives until the answer is made: a download is read from its folder.
  auto dialogs = std::make_shared<BrowserDialogs>();
  if (const json::value* u = o.if_contains("upload"); u != nullptr && !u->is_null()) {
    const json::value* b64 = u->is_object() ? u->get_object().if_contains("base64") : nullptr;
    if (b64 == nullptr || !b64->is_string()) return answer(jsonError("bad call: \"upload.base64\" must be a string"));
    auto data = base64Decode(b64->get_string());
    if (!data) return answer(jsonError("bad call: " + data.error().message()));
    dialogs->upload = std::move(*data);
  }
  CallContext ctx{dialogs.get()};
  sh.reg.CallAsync(op->get_string(), args, ctx,
                   [dialogs, answer = std::move(answer)](Result<json::value> result) {
                     if (!result) return answer(jsonError(result.error().message()));
                     json::object out;
                     out["ok"] = true;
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
                     answer(json::serialize(out));
                   });
}

std::string runCall(Shared& sh, const std::string& body) {
  std::promise<std::string> outcome;
  auto got = outcome.get_future();
  startCall(sh, body, [&outcome](std::string a) { outcome.set_value(std::move(a)); });
  return got.get();
}

}  // namespace tavolin::app::bridge
