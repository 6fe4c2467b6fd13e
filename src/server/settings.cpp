// The settings in the store: listener addresses, the time limit, the
// forwarding choices and the upstream; the address the upstream may not reach.

#include <boost/json.hpp>

#include <charconv>
#include <string>

#include "common/json.h"
#include "common/random.h"
#include "server/server_impl.h"
#include "sockets/sockets.h"

namespace tavolin::server {

namespace json = boost::json;

namespace {

// Turns settings between three forms: the Settings struct, its JSON object and text rows in the
// store. JSON from outside goes through SettingsFromJSON and then SaveSettings, which checks and
// completes the values before writing them; LoadSettings reads the rows back, and ToJSON renders
// the result. An upstream URL is also checked against one forbidden address, which ForbidUpstream
// sets and upstreamFor reads, so that address has to be set before the URLs it should stop are
// checked.
constexpr int64_t kDefaultTimeoutMs = engine::kDefaultTimeout.count();

// LoadSettings never fails: a setting that does not read gives its
// default, as a missing one does. Nothing here is written back, so a
// broken database cannot change a stored setting through it.
std::string setting(const store::Store& st, std::string_view key, std::string_view fallback) {
  return st.GetSetting(key, fallback).value_or(std::string(fallback));
}

// The whole text must be one decimal that fits int64_t: "250" and "+250" give 250, while "250ms",
// an empty text or an overflowing number gives the fallback.
int64_t settingInt(const store::Store& st, std::string_view key, int64_t fallback) {
  std::string text = setting(st, key, std::to_string(fallback));
  int64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but not a plus, so the plus is stepped over here.
  if (!text.empty() && *first == '+') ++first;  // a leading sign is part of a signed decimal
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || first == last) return fallback;
  return v;
}

// LoadSettings compares with "1" exactly, so these texts and that comparison must change together.
const char* flag(bool b) { return b ? "1" : "0"; }

// Zero passes, since it stands for no port chosen; SaveSettings replaces it when the forwarding is
// on.
Result<void> checkPort(int64_t port) {
  // Read as unsigned: a negative port is above 65535 too.
  if (static_cast<uint64_t>(port) > 65535) {
    return fail("router port " + std::to_string(port) + " is out of range (1-65535, or empty for a random one)");
  }
  return {};
}

}  // namespace

// The keys are the ones SettingsFromJSON reads, matched exactly, so a key renamed here must be
// renamed there too.
json::object ToJSON(const Settings& s) {
  json::object o;
  o["httpAddr"] = s.HTTPAddr;
  o["httpsAddr"] = s.HTTPSAddr;
  o["timeoutMs"] = s.TimeoutMs;
  o["upnpHttp"] = s.UPnPHTTP;
  o["upnpHttpPort"] = s.UPnPHTTPPort;
  o["upnpHttpPortAuto"] = s.UPnPHTTPPortAuto;
  o["upnpHttps"] = s.UPnPHTTPS;
  o["upnpHttpsPort"] = s.UPnPHTTPSPort;
  o["upnpHttpsPortAuto"] = s.UPnPHTTPSPortAuto;
  o["upstreamUrl"] = s.UpstreamURL;
  o["upstreamRecord"] = s.UpstreamRecord;
  o["cors"] = s.Cors;
  return o;
}

Result<Settings> SettingsFromJSON(const json::value& v) {
  if (!v.is_object()) return fail("settings: expected an object");
  JSONFields f(v.as_object(), "settings", KeyMatch::kExact, IntegerText::kNumber);
  Settings s;
  // A missing member reads as zero like the others; SaveSettings puts the
  // default in.
  s.TimeoutMs = 0;
  TAVOLIN_TRY(f.read("httpAddr", s.HTTPAddr));
  TAVOLIN_TRY(f.read("httpsAddr", s.HTTPSAddr));
  TAVOLIN_TRY(f.read("timeoutMs", s.TimeoutMs));
  TAVOLIN_TRY(f.read("upnpHttp", s.UPnPHTTP));
  TAVOLIN_TRY(f.read("upnpHttpPort", s.UPnPHTTPPort));
  TAVOLIN_TRY(f.read("upnpHttpPortAuto", s.UPnPHTTPPortAuto));
  TAVOLIN_TRY(f.read("upnpHttps", s.UPnPHTTPS));
  TAVOLIN_TRY(f.read("upnpHttpsPort", s.UPnPHTTPSPort));
  TAVOLIN_TRY(f.read("upnpHttpsPortAuto", s.UPnPHTTPSPortAuto));
  TAVOLIN_TRY(f.read("upstreamUrl", s.UpstreamURL));
  TAVOLIN_TRY(f.read("upstreamRecord", s.UpstreamRecord));
  TAVOLIN_TRY(f.read("cors", s.Cors));
  return s;
}

json::object ToJSON(const server::Status& s) {
  json::object o;
  o["httpAddr"] = s.HTTPAddr;
  o["httpsAddr"] = s.HTTPSAddr;
  o["httpError"] = s.HTTPError;
  o["httpsError"] = s.HTTPSError;
  return o;
}

Settings Server::LoadSettings() const {
  const store::Store& st = impl_->st;
  Settings s;
  s.HTTPAddr = setting(st, "http_addr", kDefaultHTTPAddr);
  s.HTTPSAddr = setting(st, "https_addr", "");
  s.TimeoutMs = settingInt(st, "timeout_ms", kDefaultTimeoutMs);
  auto forward = [&](std::string_view onKey, std::string_view portKey, std::string_view autoKey, bool& on,
                     int64_t& port, bool& isAuto) {
    // The port is read first because the switch below may depend on it.
    port = settingInt(st, portKey, 0);
    std::string text = setting(st, onKey, "");
    // With no stored switch, a port above 0 counts as on: port 8443 alone gives on, but with the
    // switch stored as "0" it gives off and the port is kept.
    on = text.empty() ? port > 0 : text == "1";
    isAuto = setting(st, autoKey, "") == "1";
  };
  forward("upnp_http", "upnp_http_port", "upnp_http_port_auto", s.UPnPHTTP, s.UPnPHTTPPort, s.UPnPHTTPPortAuto);
  forward("upnp_https", "upnp_https_port", "upnp_https_port_auto", s.UPnPHTTPS, s.UPnPHTTPSPort,
          s.UPnPHTTPSPortAuto);
  s.UpstreamURL = setting(st, "upstream_url", "");
  s.UpstreamRecord = setting(st, "upstream_record", "") == "1";
  s.Cors = setting(st, "cors", "") == "1";
  return s;
}

// Works on its own copy, so a caller learns the default or random values filled in here by loading
// again. Every check comes before the first write, so refused settings leave the store as it was.
Result<void> Server::SaveSettings(Settings s) {
  if (s.TimeoutMs < 1) s.TimeoutMs = kDefaultTimeoutMs;
  TAVOLIN_TRY(checkPort(s.UPnPHTTPPort));
  TAVOLIN_TRY(checkPort(s.UPnPHTTPSPort));
  // Called only for its error; the parsed upstream is dropped and the URL is stored as given.
  if (!s.UpstreamURL.empty()) TAVOLIN_TRY(impl_->upstreamFor(s.UpstreamURL));
  auto pick = [](bool on, int64_t& port, bool& isAuto) {
    // A port given by the caller keeps its auto flag as passed in; a forwarding that is off keeps
    // port 0.
    if (on && port == 0) {
      port = RandomPort();
      isAuto = true;
    }
  };
  pick(s.UPnPHTTP, s.UPnPHTTPPort, s.UPnPHTTPPortAuto);
  pick(s.UPnPHTTPS, s.UPnPHTTPSPort, s.UPnPHTTPSPortAuto);
  const store::Store& st = impl_->st;
  const std::pair<std::string_view, std::string> rows[] = {
      {"http_addr", s.HTTPAddr},
      {"https_addr", s.HTTPSAddr},
      {"timeout_ms", std::to_string(s.TimeoutMs)},
      {"upnp_http", flag(s.UPnPHTTP)},
      {"upnp_http_port", std::to_string(s.UPnPHTTPPort)},
      {"upnp_http_port_auto", flag(s.UPnPHTTPPortAuto)},
      {"upnp_https", flag(s.UPnPHTTPS)},
      {"upnp_https_port", std::to_string(s.UPnPHTTPSPort)},
      {"upnp_https_port_auto", flag(s.UPnPHTTPSPortAuto)},
      {"upstream_url", s.UpstreamURL},
      {"upstream_record", flag(s.UpstreamRecord)},
      {"cors", flag(s.Cors)},
  };
  for (const auto& [key, value] : rows) TAVOLIN_TRY(st.SetSetting(key, value));
  return {};
}

// Any name other than "HTTPS" selects the HTTP row. The on and auto rows are not touched.
Result<void> Server::SetUPnPPort(std::string_view name, int64_t port) {
  std::string_view key = name == "HTTPS" ? "upnp_https_port" : "upnp_http_port";
  TAVOLIN_TRY(impl_->st.SetSetting(key, std::to_string(port)));
  return {};
}

Result<Upstream> Server::Impl::upstreamFor(std::string_view url) const {
  TAVOLIN_ASSIGN_OR_RETURN(Upstream up, ParseUpstream(url));
  // The loaded pointer keeps the address alive during the comparison even if ForbidUpstream
  // replaces it meanwhile. Until one is set it is null, and any URL that parses is accepted.
  if (auto f = forbidden.load(); f && namesForbidden(up, *f))
    return fail("upstream URL " + quote(url) + ": that is the page's bridge");
  return up;
}

Result<void> Server::ForbidUpstream(std::string_view address) {
  auto where = [&] { return "forbidden address " + quote(address); };
  TAVOLIN_ASSIGN_OR_RETURN_WRAP(HostPort hp, splitHostPort(address, sockets::kListenAddress), where());
  boost::system::error_code ec;
  // Only a literal IP parses here, with no name lookup, so "localhost:80" is refused.
  auto ip = boost::asio::ip::make_address(hp.Host, ec);
  if (ec || hp.Port == 0) return fail(where() + ": want IP:PORT");
  // Address and port are swapped in as one immutable object, so a concurrent upstreamFor sees the
  // old pair or the new one, never a mix.
  impl_->forbidden.store(std::make_shared<const Forbidden>(Forbidden{ip, hp.Port}));
  return {};
}

}  // namespace tavolin::server
