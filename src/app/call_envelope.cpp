/*
 * Turns a page's call into a CallEnvelope, checking each field's type before using it and stopping
 * at the first mismatch. Text is parsed first and a ready value goes straight in; both then pass
 * through one template, so the two entry points apply the same rules. No state is kept between
 * calls.
 */
#include "app/call_envelope.h"

#include <boost/json/parse.hpp>

#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace tavolin::app {

namespace json = boost::json;

namespace {

// Returns the bare unexpected, which converts to whichever Result the caller returns.
std::unexpected<Error> badCall(std::string_view why) { return fail("bad call: " + std::string(why)); }

// `Value` is json::value, whose arguments are moved out (a call may carry
// an imported file), or const json::value, whose are copied.
template <class Value>
Result<CallEnvelope> readFrom(Value& call, CallTransport transport) {
  if (!call.is_object()) return badCall("expected an object");
  auto& o = call.get_object();
  CallEnvelope env;
  if (transport == CallTransport::kWindow) {
    const json::value* id = o.if_contains("id");
    std::optional<int64_t> n = id != nullptr ? jsonInteger(*id) : std::nullopt;
    if (!n) return badCall("\"id\" must be an integer");
    env.ID = *n;
  }
  const json::value* op = o.if_contains("op");
  if (op == nullptr || !op->is_string()) return badCall("\"op\" must be a string");
  env.Op = op->get_string();
  if (auto* a = o.if_contains("args"); a != nullptr && !a->is_null()) {
    if (!a->is_array()) return badCall("\"args\" must be an array");
    // With a const call this move binds to a const array and so copies, leaving the caller's value
    // intact. When "args" is missing or null, Args stays an empty array.
    env.Args = std::move(a->get_array());
  }
  if (transport == CallTransport::kHTTP) {
    if (const json::value* u = o.if_contains("upload"); u != nullptr && !u->is_null()) {
      const json::value* b64 = memberOf(*u, "base64");
      if (b64 == nullptr || !b64->is_string()) return badCall("\"upload.base64\" must be a string");
      auto data = base64Decode(b64->get_string());
      if (!data) return badCall(data.error().message());
      env.Upload = std::move(*data);
    }
  }
  return env;
}

}  // namespace

Result<CallEnvelope> readCall(std::string_view text, CallTransport transport) {
  Result<json::value> v = parseJSON(text);
  if (!v) return badCall(v.error().message());
  // The parsed value is a local that nobody reads afterwards, so passing it as non-const lets its
  // arguments be moved out.
  return readFrom(*v, transport);
}

Result<CallEnvelope> readParsedCall(const json::value& call, CallTransport transport) {
  return readFrom(call, transport);
}

std::optional<json::value> callReplyID(const json::value& call) {
  const json::value* id = memberOf(call, "id");
  if (id == nullptr || !id->is_number()) return std::nullopt;
  return *id;
}

}  // namespace tavolin::app
