// tavolin config: the settings of the settings dialog, from a shell.

#include <charconv>
#include <cstdio>

#include "app/cli.h"
#include "app/cli_support.h"
#include "app/db_claim.h"
#include "app/operations.h"
#include "app/startup.h"
#include "common/text.h"

namespace tavolin::app {

namespace {

// Decides which member pointers of a Field are set and how ConfigSet reads the value: kText uses
// text, kNumber uses number, kFlag uses flag, and kPort uses number together with autoFlag.
enum class Kind { kText, kNumber, kFlag, kPort };

// One key of the settings table and the field of Settings it is.
struct Field {
  std::string_view key;
  Kind kind;
  // Pointers to members, not to data: they are applied to whichever Settings is at hand, as in
  // s.*f.text. Those the kind does not use stay null and must not be applied, so code switches on
  // kind first.
  std::string server::Settings::*text = nullptr;
  int64_t server::Settings::*number = nullptr;
  bool server::Settings::*flag = nullptr;
  // For a router port: its automatic flag.
  bool server::Settings::*autoFlag = nullptr;
};

// The one table behind list, get, set and unset; a new setting needs a row here whose pointers fit
// its kind. The list is static and const, so the pointers that find returns stay valid for the
// whole run. Its order is the order ConfigList prints in.
const std::vector<Field>& fields() {
  using S = server::Settings;
  static const std::vector<Field> list = {
      {"http_addr", Kind::kText, &S::HTTPAddr},
      {"https_addr", Kind::kText, &S::HTTPSAddr},
      {"timeout_ms", Kind::kNumber, nullptr, &S::TimeoutMs},
      {"upnp_http", Kind::kFlag, nullptr, nullptr, &S::UPnPHTTP},
      {"upnp_http_port", Kind::kPort, nullptr, &S::UPnPHTTPPort, nullptr, &S::UPnPHTTPPortAuto},
      {"upnp_http_port_auto", Kind::kFlag, nullptr, nullptr, &S::UPnPHTTPPortAuto},
      {"upnp_https", Kind::kFlag, nullptr, nullptr, &S::UPnPHTTPS},
      {"upnp_https_port", Kind::kPort, nullptr, &S::UPnPHTTPSPort, nullptr, &S::UPnPHTTPSPortAuto},
      {"upnp_https_port_auto", Kind::kFlag, nullptr, nullptr, &S::UPnPHTTPSPortAuto},
      {"upstream_url", Kind::kText, &S::UpstreamURL},
      {"upstream_record", Kind::kFlag, nullptr, nullptr, &S::UpstreamRecord},
  };
  return list;
}

Result<const Field*> find(std::string_view key) {
  for (const Field& f : fields()) {
    if (f.key == key) return &f;
  }
  // The message is built from the table, so the keys it offers are exactly those the search
  // accepts.
  std::string keys;
  for (const Field& f : fields()) keys += (keys.empty() ? "" : ", ") + std::string(f.key);
  return fail("unknown key " + quote(key) + " (keys: " + keys + ")");
}

std::string valueOf(const server::Settings& s, const Field& f) {
  switch (f.kind) {
    case Kind::kText:
      return s.*f.text;
    case Kind::kNumber:
    case Kind::kPort:
      return std::to_string(s.*f.number);
    case Kind::kFlag:
      return s.*f.flag ? "1" : "0";
  }
  // Reached only by a value outside the enumerators, as every Kind returns inside the switch.
  return {};
}

// The whole text must be a decimal int64_t. from_chars takes no leading "+", so one is skipped
// first: "+250" gives 250. "12ab" stops before the end, a lone "+" has no digits and a number too
// big for int64_t sets ec; all three give nullopt.
std::optional<int64_t> wholeNumber(std::string_view text) {
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return std::nullopt;
  return v;
}

// The defaults of a database without the row (LoadSettings).
server::Settings defaults() {
  // Only the HTTP address is set here; the other defaults are those a fresh Settings starts with.
  server::Settings d;
  d.HTTPAddr = "127.0.0.1:8787";
  return d;
}

constexpr std::string_view kUsage =
    "usage: tavolin config list | get KEY | set KEY VALUE | unset KEY";

// The database is in use by a serving Tavolin: its next Apply would save
// its own record over this write.
std::string inUse(const std::string& dbPath) {
  return dbPath + " is in use by a running Tavolin, which would overwrite the change: "
                  "stop it first, or use its settings dialog";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ConfigList(const server::Settings& s) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const Field& f : fields()) out.emplace_back(std::string(f.key), valueOf(s, f));
  return out;
}

Result<std::string> ConfigGet(const server::Settings& s, std::string_view key) {
  TAVOLIN_ASSIGN_OR_RETURN(const Field* f, find(key));
  return valueOf(s, *f);
}

// Works on its own copy of the settings, so a failure leaves the caller's untouched. Numbers,
// ports and flags are read from the trimmed text, while a text setting keeps the value exactly as
// given, spaces included.
Result<server::Settings> ConfigSet(server::Settings s, std::string_view key, std::string_view value) {
  TAVOLIN_ASSIGN_OR_RETURN(const Field* f, find(key));
  std::string_view v = trimSpace(value);
  switch (f->kind) {
    case Kind::kText:
      s.*f->text = std::string(value);
      break;
    case Kind::kNumber: {
      // As the dialog sends an empty field: the default.
      if (v.empty()) {
        s.*f->number = defaults().*f->number;
        break;
      }
      auto n = wholeNumber(v);
      if (!n) return fail(std::string(key) + ": " + quote(value) + " is not a whole number");
      s.*f->number = *n;
      break;
    }
    case Kind::kPort: {
      // An empty port field sends 0 with the automatic flag; a typed port
      // clears it.
      if (v.empty()) {
        s.*f->number = 0;
        s.*f->autoFlag = true;
        break;
      }
      auto n = wholeNumber(v);
      if (!n) return fail(std::string(key) + ": " + quote(value) + " is not a whole number");
      s.*f->number = *n;
      // The number and its flag change together: "8080" stores 8080 with the flag off, and an
      // empty value stores 0 with it on.
      s.*f->autoFlag = false;
      break;
    }
    case Kind::kFlag: {
      std::string lower = asciiLower(v);
      if (lower == "1" || lower == "true" || lower == "on") {
        s.*f->flag = true;
      } else if (lower == "0" || lower == "false" || lower == "off") {
        s.*f->flag = false;
      } else {
        return fail(std::string(key) + ": want 1 or 0, not " + quote(value));
      }
      break;
    }
  }
  return s;
}

// Resets by feeding the default's text form back through ConfigSet, which works because ConfigSet
// reads whatever valueOf writes. Ports are the exception: their default as text, "0", would count
// as a typed port and clear the automatic flag, so they pass "" instead.
Result<server::Settings> ConfigUnset(server::Settings s, std::string_view key) {
  TAVOLIN_ASSIGN_OR_RETURN(const Field* f, find(key));
  if (f->kind == Kind::kPort) return ConfigSet(std::move(s), key, "");
  return ConfigSet(std::move(s), key, valueOf(defaults(), *f));
}

int runConfig(std::span<const char* const> args) {
  std::string_view verb = args.empty() ? "" : args[0];
  // The count includes the verb itself, and 0 marks an unknown one. "config get" alone has size 1
  // where 2 is wanted, so the message says that it takes want - 1 = 1 argument.
  size_t want = verb == "list" ? 1 : verb == "get" || verb == "unset" ? 2 : verb == "set" ? 3 : 0;
  if (want == 0 || args.size() != want) {
    std::string why = verb.empty() ? "what to do?"
                      : want == 0  ? "unknown command " + std::string(verb)
                                   : "config " + std::string(verb) + " takes " + std::to_string(want - 1) +
                                        (want == 2 ? " argument" : " arguments");
    return usageError("config", why, kUsage);
  }
  bool writes = verb == "set" || verb == "unset";
  std::string dbPath = dbPathFromEnv();
  // Asked before SQLite opens the file (db_claim.h).
  bool claimed = writes && DatabaseClaimed(dbPath);
  auto core = openCore(false);
  if (!core) return commandError("config", core.error());
  server::Server& srv = *(*core)->srv;
  server::Settings before = srv.LoadSettings();
  if (verb == "list") {
    for (const auto& [k, v] : ConfigList(before)) std::printf("%s=%s\n", k.c_str(), v.c_str());
    return 0;
  }
  if (verb == "get") {
    auto v = ConfigGet(before, args[1]);
    if (!v) return commandError("config", v.error());
    std::printf("%s\n", v->c_str());
    return 0;
  }
  auto after = verb == "set" ? ConfigSet(before, args[1], args[2]) : ConfigUnset(before, args[1]);
  if (!after) return commandError("config", after.error());
  // Setting a value that is already in force succeeds without a write and prints nothing.
  if (*after == before) return 0;
  // The claim found earlier is reported only now, so a bad key, a bad value or an unchanged
  // setting gets its own answer even while the database is in use.
  if (claimed) return commandError("config", Error::make(inUse((*core)->dbPath)));
  // The dialog's Apply without the listeners, which nobody runs here.
  App app(*(*core)->st, srv, (*core)->dbPath);
  app.SetApplyListeners([](server::Server&) { return std::function<void()>(); });
  auto applied = app.ApplySettings(*after);
  // Comes before the result is looked at, so success and failure both pass through it.
  app.Detach();
  if (!applied) return commandError("config", applied.error());
  // What changed, the ports that Save picked included.
  auto old = ConfigList(before);
  auto now = ConfigList(srv.LoadSettings());
  // Both lists come from the same table in the same order, so index i is the same key in each. One
  // command can print two lines: a port typed over an automatic one changes the port and its flag.
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].second != old[i].second) std::printf("%s=%s\n", now[i].first.c_str(), now[i].second.c_str());
  }
  return 0;
}

}  // namespace tavolin::app
