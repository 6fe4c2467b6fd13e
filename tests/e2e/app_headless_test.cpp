// build/tavolin --headless as a user meets it: the start-up line names the
// page's URL with its token; the page and the operations answer there over
// loopback, and nothing answers without the token or from a foreign Origin.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include "common/json.h"
#include "common/text.h"
#include "e2e/server_harness.h"
#include "e2e/xvfb.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A database in `dir` whose HTTP listener takes a free port; its path.
std::string freshDB(const TempDir& dir) {
  std::string db = dir.file("tavolin.db");
  auto st = store::Store::Open(db);
  EXPECT_TRUE(st.has_value());
  if (st) {
    EXPECT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
  }
  return db;
}

// The page's URL with its token ("http://127.0.0.1:PORT/TOKEN/") from the
// start-up lines of `p`; "" when they do not come.
std::string waitPageURL(Process& p) {
  // Start-up is done once the listeners are reported; the page's line
  // comes with them.
  EXPECT_TRUE(p.waitLine("http: ", 10s).has_value()) << "no start-up";
  auto line = p.waitLine("page: ", 3s);
  EXPECT_TRUE(line.has_value()) << "no line naming the page's URL";
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:\d+/[0-9a-f]{32}/)"))) {
    ADD_FAILURE() << "no page URL in " << line.value_or("");
    return "";
  }
  return m[0];
}

// build/tavolin --headless on a fresh database, and the page's URL it
// printed.
struct Headless {
  TempDir dir;
  std::string db = freshDB(dir);
  Process p{{"--headless"}, {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr")};
  std::string url = waitPageURL(p);
};

TEST(AppHeadless, ServesThePageAndTheOperationsBehindTheToken) {
  Headless h;
  auto& [dir, db, p, url] = h;
  ASSERT_GT(p.pid(), 0);
  ASSERT_FALSE(url.empty());
  std::string base = url.substr(0, url.size() - 33);  // without "TOKEN/"

  EXPECT_NE(curl("'" + url + "'").find("<title>Tavolin</title>"), std::string::npos);
  std::string info = curl("-X POST -H 'Content-Type: application/json' --data '{\"op\":\"GetInfo\",\"args\":[]}' '" +
                          url + "api/call'");
  json::value v = json::parse(info);
  EXPECT_EQ(v.at("ok"), true) << info;
  EXPECT_EQ(v.at("result").at("dbPath"), json::value(db));
  std::string routes = curl("-X POST --data '{\"op\":\"ListRoutes\"}' '" + url + "api/call'");
  EXPECT_NE(routes.find("\"name\":\"Hello\""), std::string::npos) << routes;

  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' '" + base + "'"), "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Origin: http://evil.example' '" + url + "'"), "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' -H 'Host: evil.example' '" + url + "'"), "403");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

// A bridge address that cannot be used is named on the page's line in the
// listeners' words; the program goes on serving.
TEST(AppHeadless, BridgeAddressErrorsReadLikeTheListeners) {
  // A port that is taken: a listening socket of our own on loopback.
  std::string taken;
  int held = holdLoopbackPort(taken);
  ASSERT_GE(held, 0);

  struct Case {
    std::string addr, want;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: lookup port http: unknown port"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: address 127.0.0.1:70000: invalid port"},
      {"0.0.0.0:0", "bridge address \"0.0.0.0:0\" is not a loopback address"},
      {taken, "listen tcp " + taken + ": bind: address already in use"},
  };
  TempDir dir;
  // All at once: each waits for its own start-up.
  std::vector<std::unique_ptr<Process>> procs;
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string db = dir.file("tavolin" + std::to_string(i) + ".db");
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    procs.push_back(std::make_unique<Process>(
        std::vector<std::string>{"--headless"},
        std::map<std::string, std::string>{{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", cases[i].addr}},
        dir.file("stderr" + std::to_string(i))));
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].addr);
    Process& p = *procs[i];
    ASSERT_GT(p.pid(), 0);
    auto http = p.waitLine("http: ", 10s);
    ASSERT_TRUE(http.has_value()) << "no start-up";
    auto line = p.waitLine("page: ", 3s);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, "page: " + cases[i].want);
    // Still serving: the listener answers.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(*http, m, std::regex(R"(127\.0\.0\.1:\d+)"))) << *http;
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' 'http://" + std::string(m[0]) + "/hello/world'"), "200");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(10s), 0);
  }
  close(held);
}

// A request for /hello/caf%E9 (the Latin-1 e) puts the byte 0xE9 in the
// log and, recorded, in a route's path. Every answer stays valid UTF-8: the
// byte is written as the escape \udce9, which Python's "surrogateescape"
// turns back into the byte; an export of the route imports to the same
// path, and the route sent back as the page sends it keeps it too.
TEST(AppHeadless, BytesThatAreNotUTF8KeepOneEscapeInEveryAnswer) {
  Headless h;
  auto& [dir, db, p, url] = h;
  ASSERT_FALSE(url.empty());
  std::smatch m;
  std::string http = p.waitLine("http: ", 1s).value_or("");
  ASSERT_TRUE(std::regex_search(http, m, std::regex(R"(127\.0\.0\.1:\d+)"))) << http;
  const std::string addr = m[0];
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' 'http://" + addr + "/hello/caf%E9'"), "200");

  std::string body = dir.file("call.json");
  auto call = [&](const std::string& text) {
    std::ofstream(body, std::ios::trunc | std::ios::binary) << text;
    std::string out = curl("-X POST --data-binary @'" + body + "' '" + url + "api/call'");
    EXPECT_TRUE(isValidUTF8(out)) << out;
    json::value v = parseJSON(out).value_or(json::value());
    EXPECT_EQ(v.is_object() ? v.at("ok") : json::value(), true) << out;
    return std::pair(out, v);
  };
  auto [log, logged] = call(R"({"op":"GetLog","args":[]})");
  EXPECT_NE(log.find(R"("url":"/hello/caf\udce9")"), std::string::npos) << log;
  ASSERT_TRUE(logged.is_object() && !logged.at("result").as_array().empty());
  auto [recorded, saved] =
      call(R"({"op":"RecordEntry","args":[)" + json::serialize(logged.at("result").as_array().back().at("id")) + "]}");
  EXPECT_NE(recorded.find(R"("path":"/hello/caf\udce9")"), std::string::npos) << recorded;

  auto [exported, download] = call(R"({"op":"ExportRoutes","args":[]})");
  ASSERT_TRUE(download.is_object() && download.as_object().contains("download")) << exported;
  std::string doc = base64Decode(download.at("download").at("base64").as_string()).value_or("");
  EXPECT_TRUE(isValidUTF8(doc));
  EXPECT_NE(doc.find(R"("path": "/hello/caf\udce9")"), std::string::npos) << doc;
  call(R"({"op":"ImportRoutes","args":[],"upload":{"name":"routes.json","base64":")" + base64Encode(doc) + "\"}}");

  // The recorded route comes back from the page as JSON.stringify writes it.
  ASSERT_TRUE(saved.is_object());
  std::string again = R"({"op":"SaveRoute","args":[)" + serializeJSON(saved.at("result").at("route")) + "]}";
  ASSERT_NE(again.find("\\udce9"), std::string::npos);
  call(again);

  auto [routes, listed] = call(R"({"op":"ListRoutes","args":[]})");
  std::ofstream(dir.file("routes.json"), std::ios::binary) << routes;
  // Hello and the recorded route, then their imported copies, as a Python
  // client reads them.
  std::string paths = run("python3 -c 'import json, sys; print([r[\"path\"].encode(\"utf-8\", \"surrogateescape\") "
                          "for r in json.load(open(sys.argv[1], encoding=\"utf-8\"))[\"result\"]])' " +
                          dir.file("routes.json"));
  EXPECT_EQ(paths, "[b'/hello/:name', b'/hello/caf\\xe9', b'/hello/:name', b'/hello/caf\\xe9']\n");
  // The recorded route still answers the request it was made from.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' 'http://" + addr + "/hello/caf%E9'"), "200");
  auto [again2, last] = call(R"({"op":"GetLog","args":[]})");
  ASSERT_TRUE(last.is_object());
  EXPECT_EQ(last.at("result").as_array().back().at("routeId"), saved.at("result").at("route").at("id")) << again2;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

// The page sends every number as a double. Each operation reads its
// integer arguments and fields by the same rule, and names what it wanted
// in the same words.
TEST(AppHeadless, OperationsReadNumbersAndFlagsByOneRule) {
  Headless h;
  auto& [dir, db, p, url] = h;
  ASSERT_GT(p.pid(), 0);
  ASSERT_FALSE(url.empty());

  struct Case {
    const char* call;
    const char* error;  // "" when the call succeeds
  };
  const Case cases[] = {
      // 2^53 + 2 as a double: an integer like any other.
      {R"({"op":"GetKV","args":[9.007199254740994e15]})", ""},
      {R"({"op":"ClearKV","args":[1e16]})", ""},
      {R"({"op":"GetKV","args":[7.0]})", ""},
      {R"({"op":"GetKV","args":[7.5]})", "GetKV: argument 1: expected an integer"},
      {R"({"op":"GetKV","args":[1e300]})", "GetKV: argument 1: expected an integer"},
      {R"({"op":"SaveRoute","args":[{"path":"/n","status":1e300}]})",
       "SaveRoute: argument 1: route.status: expected an integer"},
      {R"({"op":"SaveRoute","args":[{"path":"/n","enabled":"yes"}]})",
       "SaveRoute: argument 1: route.enabled: expected a boolean"},
      {R"({"op":"ApplySettings","args":[{"timeoutMs":1e300}]})",
       "ApplySettings: argument 1: settings.timeoutMs: expected a number"},
      {R"({"op":"ApplySettings","args":[{"upnpHttp":"yes"}]})",
       "ApplySettings: argument 1: settings.upnpHttp: expected a boolean"},
  };
  std::string body = dir.file("call.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    std::ofstream(body, std::ios::trunc) << c.call;
    std::string out = curl("-X POST --data-binary @'" + body + "' '" + url + "api/call'");
    json::value v = json::parse(out);
    if (*c.error == '\0') {
      EXPECT_EQ(v.at("ok"), true) << out;
    } else {
      EXPECT_EQ(v.at("ok"), false) << out;
      EXPECT_EQ(v.at("error"), json::value(c.error)) << out;
    }
  }

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

// An upstream on loopback that takes connections and never answers; it
// counts them, and closing it lets every waiting exchange fail at once.
class SilentUpstream {
 public:
  SilentUpstream() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd_, 64) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    accepter_ = std::thread([this] {
      for (;;) {
        {
          std::lock_guard lock(mu_);
          if (closed_) return;
        }
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::lock_guard lock(mu_);
        held_.push_back(c);
        cv_.notify_all();
      }
    });
  }
  ~SilentUpstream() { Close(); }

  const std::string& addr() const { return addr_; }

  bool waitConnections(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return held_.size() >= n; });
  }

  // Closes what it accepted and the listening socket (so that what waits
  // in its backlog is reset).
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (accepter_.joinable()) accepter_.join();
    for (int c : held_) close(c);
    held_.clear();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::string addr_;
  std::thread accepter_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> held_;
  bool closed_ = false;
};

// Composer requests that wait on the network wait without holding the
// bridge: the page's other calls are answered meanwhile.
TEST(AppHeadless, CallsAreAnsweredWhileComposerRequestsWaitOnTheNetwork) {
  SilentUpstream up;
  ASSERT_FALSE(up.addr().empty());
  TempDir dir;
  std::string db = dir.file("tavolin.db");
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value());
    for (auto [k, v] : {std::pair{"http_addr", "127.0.0.1:0"}, {"timeout_ms", "30000"}}) {
      ASSERT_TRUE((*st)->SetSetting(k, v).has_value());
    }
    ASSERT_TRUE((*st)->SetSetting("upstream_url", "http://" + up.addr()).has_value());
  }
  Process p({"--headless"}, {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr"));
  std::string url = waitPageURL(p);
  ASSERT_FALSE(url.empty());

  // More than the bridge has workers; each is passed through to the
  // upstream, which keeps it waiting.
  constexpr size_t kWaiting = 10;
  std::vector<std::future<std::string>> composed;
  for (size_t i = 0; i < kWaiting; ++i) {
    composed.push_back(std::async(std::launch::async, [&url, i] {
      return curl("-X POST --data '{\"op\":\"SendRequest\",\"args\":[{\"url\":\"http://api.test/wait/" +
                  std::to_string(i) + "\"}]}' '" + url + "api/call'");
    }));
  }
  ASSERT_TRUE(up.waitConnections(8)) << "the composer's requests did not reach the upstream";

  std::string info = bridgeCall(url, "GetInfo");
  bool anyComposed = false;
  for (auto& f : composed) anyComposed = anyComposed || f.wait_for(0s) == std::future_status::ready;
  EXPECT_NE(info.find("\"ok\":true"), std::string::npos) << info;
  EXPECT_FALSE(anyComposed) << "GetInfo was answered only after a composer's request ended";

  // The upstream goes: every waiting request ends with an entry of its own.
  up.Close();
  for (auto& f : composed) {
    std::string out = f.get();
    EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
    EXPECT_NE(out.find("\"status\":502"), std::string::npos) << out;
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 0);
}

TEST(AppWindowMode, AWindowThatCannotStartExitsWithStatus1) {
  TempDir dir;
  std::string db = dir.file("tavolin.db");
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
  }
  // A display is named, so the window is tried, but no X server is there.
  Process p({}, {{"TAVOLIN_DB", db}, {"DISPLAY", ":65000"}, {"WAYLAND_DISPLAY", ""}}, dir.file("stderr"));
  ASSERT_GT(p.pid(), 0);
  EXPECT_EQ(p.wait(20s), 1);
  std::ifstream err(dir.file("stderr"));
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Error: "), std::string::npos) << text;
}

// With a display, the program opens its window (from the window module
// beside the executable) and still serves; SIGTERM closes it and ends the
// program with status 0.
TEST(AppWindowMode, OpensTheWindowAndStopsOnSIGTERM) {
  Xvfb x;
  std::string why;
  if (!x.Start(why)) GTEST_SKIP() << why;
  TempDir dir;
  std::string db = dir.file("tavolin.db");
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
  }
  Process p({}, {{"TAVOLIN_DB", db}, {"DISPLAY", x.Display()}, {"WAYLAND_DISPLAY", ""},
                 {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}},
            dir.file("stderr"));
  ASSERT_GT(p.pid(), 0);
  auto banner = p.waitLine("Tavolin ", 10s);
  ASSERT_TRUE(banner.has_value());
  EXPECT_NE(banner->find("(window)"), std::string::npos) << *banner;
  auto line = p.waitLine("http: listening on ", 10s);
  ASSERT_TRUE(line.has_value());
  std::string addr = line->substr(line->find("on ") + 3);
  EXPECT_NE(curl("http://" + addr + "/hello/ana").find("\"hello\":\"ana\""), std::string::npos);
  // The window is up (mapped on the display) before it is asked to close.
  EXPECT_TRUE(waitUntil(
      [&] { return run("xwininfo -display " + x.Display() + " -name Tavolin").find("IsViewable") != std::string::npos; },
      30s));
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
  std::ifstream err(dir.file("stderr"));
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Error: "), std::string::npos) << text;
}

}  // namespace
}  // namespace tavolin::e2e
