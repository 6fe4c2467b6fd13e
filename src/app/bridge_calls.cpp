// The call envelope: {"op","args","upload"} in, {"ok","result"|"error",
// "download"} out, with the browser's stand-ins for the file dialogs.

#include "app/bridge_impl.h"

#include <boost/json.hpp>

#include "common/json.h"
#include "common/text.h"

namespace tavolin::app::bridge {

namespace json = boost::json;

std::string jsonError(std::string_view message) {
  json::object o;
  o["ok"] = false;
  o["error"] = message;
  return serializeJSON(o);
}

std::string runCall(Shared& sh, const std::string& body) {
  Result<json::value> parsed = parseJSON(body);
  if (!parsed) return jsonError("bad call: " + parsed.error().message());
  const json::value& v = *parsed;
  if (!v.is_object()) return jsonError("bad call: expected an object");
  const json::object& o = v.get_object();
  const json::value* op = o.if_contains("op");
  if (op == nullptr || !op->is_string()) return jsonError("bad call: \"op\" must be a string");
  json::array args;
  if (const json::value* a = o.if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return jsonError("bad call: \"args\" must be an array");
    args = a->get_array();
  }
  BrowserDialogs dialogs;
  if (const json::value* u = o.if_contains("upload"); u != nullptr && !u->is_null()) {
    const json::value* b64 = u->is_object() ? u->get_object().if_contains("base64") : nullptr;
    if (b64 == nullptr || !b64->is_string()) return jsonError("bad call: \"upload.base64\" must be a string");
    auto data = base64Decode(b64->get_string());
    if (!data) return jsonError("bad call: " + data.error().message());
    dialogs.upload = std::move(*data);
  }
  CallContext ctx{&dialogs};
  auto result = sh.reg.Call(op->get_string(), args, ctx);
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
  return serializeJSON(answer);
}

}  // namespace tavolin::app::bridge
