// build/tavolin --headless as a user meets it: the start-up line names the
// page's URL with its token; the page and the operations answer there over
// loopback, and nothing answers without the token or from a foreign Origin.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "e2e/server_harness.h"
#include "e2e/xvfb.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(AppHeadless, ServesThePageAndTheOperationsBehindTheToken) {
  TempDir dir;
  std::string db = dir.file("tavolin.db");
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
  }
  Process p({"--headless"}, {{"TAVOLIN_DB", db}, {"TAVOLIN_BRIDGE_ADDR", ""}}, dir.file("stderr"));
  ASSERT_GT(p.pid(), 0);
  // Start-up is done once the listeners are reported; the page's line
  // comes with them.
  ASSERT_TRUE(p.waitLine("http: ", 10s).has_value()) << "no start-up";
  auto line = p.waitLine("page: ", 3s);
  ASSERT_TRUE(line.has_value()) << "no line naming the page's URL";
  std::smatch m;
  ASSERT_TRUE(std::regex_search(*line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/)"))) << *line;
  std::string url = m[0];
  std::string base = "http://127.0.0.1:" + std::string(m[1]) + "/";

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
  // Give the window time to come up before it is asked to close.
  std::this_thread::sleep_for(1500ms);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(15s), 0);
  std::ifstream err(dir.file("stderr"));
  std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("Error: "), std::string::npos) << text;
}

}  // namespace
}  // namespace tavolin::e2e
