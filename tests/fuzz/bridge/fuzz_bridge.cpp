// The bridge's call envelope, {op, args, upload}, through the real registry
// of an App that was never started: every argument is decoded by the real
// readers, and the operations answer "not started yet" or their defaults.
// The two checks that would compile a script are faked, so that no
// interpreter starts; CheckResponse still runs its JSON and XML checks.

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/bridge_impl.h"
#include "common/json.h"
#include "fuzz_main.h"

namespace app = tavolin::app;
namespace json = boost::json;

namespace {

tavolin::Result<json::value> fakeCheck(const json::array& args, size_t want, std::string_view op) {
  if (args.size() != want) return tavolin::fail(std::string(op) + ": wrong number of arguments");
  for (size_t i = 0; i < want; ++i) {
    TAVOLIN_TRY(tavolin::readString(args[i], std::string(op) + ": argument " + std::to_string(i + 1)));
  }
  return nullptr;
}

struct Bridge {
  app::App shell;
  app::Registry reg;
  app::EventHub hub;
  boost::asio::thread_pool workers{1};
  std::unique_ptr<app::bridge::Shared> shared;

  Bridge() {
    app::RegisterOperations(reg, shell);
    reg.Add("CheckScript", [](const json::array& args, app::CallContext&) { return fakeCheck(args, 1, "CheckScript"); });
    reg.Add("CheckResponse", [this](const json::array& args, app::CallContext&) -> tavolin::Result<json::value> {
      TAVOLIN_TRY(fakeCheck(args, 2, "CheckResponse"));
      std::string_view type = args[0].get_string();
      if (type.empty()) return nullptr;  // a script: the faked compile
      auto problem = shell.CheckResponse(type, args[1].get_string());
      if (!problem) return nullptr;
      return app::ToJSON(*problem);
    });
    shared = std::make_unique<app::bridge::Shared>(shell, reg, hub, workers, "0123456789abcdef0123456789abcdef");
  }
};

}  // namespace

void fuzzOne(std::string_view data) {
  static Bridge bridge;
  std::string answer = app::bridge::runCall(*bridge.shared, std::string(data));

  // Every answer is a JSON object with a boolean "ok", and either a result
  // or a non-empty error text.
  json::error_code ec;
  json::value v = json::parse(answer, ec);
  FUZZ_CHECK(!ec && v.is_object());
  const json::object& o = v.get_object();
  const json::value* ok = o.if_contains("ok");
  FUZZ_CHECK(ok != nullptr && ok->is_bool());
  if (ok->get_bool()) {
    FUZZ_CHECK(o.contains("result"));
  } else {
    const json::value* err = o.if_contains("error");
    FUZZ_CHECK(err != nullptr && err->is_string() && !err->get_string().empty());
  }

  // An envelope that names an operation nobody registered is refused by
  // name, whatever its arguments.
  json::value call = json::parse(json::string_view(data.data(), data.size()), ec);
  if (!ec && call.is_object()) {
    const json::value* op = call.get_object().if_contains("op");
    if (op != nullptr && op->is_string() && !bridge.reg.Has(op->get_string()) && !ok->get_bool()) {
      std::string_view text = o.at("error").get_string();
      FUZZ_CHECK(text.starts_with("unknown operation ") || text.starts_with("bad call: "));
    }
    if (op != nullptr && op->is_string() && !bridge.reg.Has(op->get_string())) FUZZ_CHECK(!ok->get_bool());
  }
}
