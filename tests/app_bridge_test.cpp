// The headless bridge over real loopback sockets, driven with curl: the
// page, calls, downloads and uploads in place of dialogs, Server-Sent
// Events, and the refusals (token, Host, Origin, oversized bodies).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/bridge_impl.h"
#include "common/text.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::app {
namespace {

namespace json = boost::json;

// The fixture tests start a bridge on a system-chosen loopback port over an in-memory store, then
// run curl as a child process and judge the status, body and headers it brings back. A JSON call
// goes through `callOK`, `post` and `curl` in turn; `url` already holds the token and a final
// slash, so paths are appended to it directly. Effects are checked in the store or the event hub
// themselves, not just in the reply. The tests outside the fixture call `readCall`,
// `StartHeadlessBridge` and `hexToken` directly and need no curl.
struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
};

// A file that cannot be opened reads as "", so a reply for which curl wrote no body file has an
// empty body rather than an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once with the members still empty, yet gtest runs TearDown
    // all the same; that is why TearDown tests `srv` and `dir` before using them.
    if (std::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    st = std::move(*store::Store::Open(":memory:"));
    srv = server::Server::New(*st);
    app = std::make_unique<App>(*st, *srv, "/data/tavolin.db");
    RegisterOperations(reg, *app);
    auto b = StartHeadlessBridge(*app, reg, hub, "127.0.0.1:0");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bridge = std::move(*b);
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array, not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tavolin-bridge-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    url = bridge->URL();
    port = bridge->Address().substr(bridge->Address().rfind(':') + 1);
  }
  void TearDown() override {
    // The bridge goes first, while the app, the operations and the hub it was started with still
    // exist, and before the server is stopped.
    bridge.reset();
    if (srv) srv->Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // Runs curl with `args`; the body goes to a file, the status to stdout.
  Reply curl(std::vector<std::string> args) {
    // The names are the same for every run, so two curl calls of one test must not overlap.
    std::string bodyFile = dir + "/body", headFile = dir + "/head";
    // The body and headers go to files so that standard output, which is the pipe below, carries
    // nothing but the status code.
    std::vector<std::string> argv = {"curl", "-s", "-o", bodyFile, "-D", headFile, "-w", "%{http_code}",
                                     "--max-time", "20"};
    // The caller's arguments come last because curl lets a later option win: a test's own
    // `--max-time 2` replaces the 20 seconds above.
    argv.insert(argv.end(), args.begin(), args.end());
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The child runs curl without a shell, so quotes, braces and ampersands in the arguments
    // arrive unchanged. If curl cannot be started, `_exit` ends the child at once, so it never
    // goes on to run the rest of the tests.
    if (pid == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      // These pointers refer to the strings in `argv`, which must stay unchanged until execvp; the
      // list has to end with a null pointer.
      std::vector<char*> cargv;
      for (auto& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execvp("curl", cargv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The loop reads to end-of-file, which comes only because the parent has closed its own write
    // end first. After waitpid curl has exited, so both files are complete when they are read
    // below.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    Reply r;
    // 0 means no HTTP response at all: curl prints "000" then, and empty output converts to 0 too.
    r.status = std::atoi(out.c_str());
    r.body = readFile(bodyFile);
    r.headers = readFile(headFile);
    // Removed so that a later run that writes no file cannot return this run's content.
    std::filesystem::remove(bodyFile);
    std::filesystem::remove(headFile);
    return r;
  }

  // Posts `body` byte for byte. It travels in a file, since `--data-binary` keeps line breaks and
  // a large body would not fit on a command line. `extra` holds further curl arguments, such as a
  // header.
  Reply post(const std::string& body, std::vector<std::string> extra = {}) {
    std::string file = dir + "/req.json";
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url + "api/call");
    return curl(args);
  }

  // Calls `op` and expects success. `more` adds members beside "op" and "args", such as "upload".
  // The whole envelope is returned, so callers pick out "result" or "download" themselves.
  json::value callOK(const std::string& op, json::array args = {}, json::object more = {}) {
    json::object body = more;
    body["op"] = op;
    body["args"] = std::move(args);
    Reply r = post(json::serialize(body));
    EXPECT_EQ(r.status, 200) << r.body;
    json::value v = json::parse(r.body);
    // Checked apart from the status, because an operation that fails also answers 200, with "ok"
    // false.
    EXPECT_EQ(v.at("ok"), true) << r.body;
    return v;
  }

  // Declared in order of dependence: members are destroyed in reverse, so the app goes before the
  // server and the store it refers to.
  std::unique_ptr<store::Store> st;
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<App> app;
  Registry reg;
  EventHub hub;
  std::unique_ptr<HeadlessBridge> bridge;
  std::string dir, url, port;
};

TEST_F(BridgeTest, ServesThePageUnderTheToken) {
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  Reply page = curl({url});
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tavolin</title>"), std::string::npos);
  Reply script = curl({url + "assets/app.js"});
  EXPECT_EQ(script.status, 200);
  EXPECT_NE(script.headers.find("text/javascript"), std::string::npos) << script.headers;
  EXPECT_EQ(curl({url + "assets/missing.js"}).status, 404);
  // Without the final slash: redirected to the page's own folder.
  Reply bare = curl({url.substr(0, url.size() - 1)});
  // curl does not follow redirects unless told to, so the redirect's own status is seen here.
  EXPECT_EQ(bare.status, 308);
}

TEST_F(BridgeTest, RefusesWithoutTokenForeignHostOrOrigin) {
  std::string base = "http://127.0.0.1:" + port + "/";
  std::string token = url.substr(base.size(), url.size() - base.size() - 1);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
  };
  // The Host and Origin cases use the full URL with the right token, so the header alone decides
  // them. The wrong token has the right length and the longer one the right beginning, so neither
  // a length check nor a prefix check would be enough.
  const std::vector<Case> cases = {
      {"no token", {base}, 403},
      {"no token, the call", {"-X", "POST", "--data", "{\"op\":\"GetInfo\"}", base + "api/call"}, 403},
      {"wrong token", {base + std::string(token.size(), '0') + "/"}, 403},
      {"longer token", {base + token + "x/"}, 403},
      {"token in the query", {base + "?token=" + token}, 403},
      {"foreign host", {"-H", "Host: evil.example:" + port, url}, 403},
      {"rebinding host, our port", {"-H", "Host: attacker.example", url}, 403},
      {"loopback host, other port", {"-H", "Host: 127.0.0.1:1", url}, 403},
      {"foreign origin", {"-H", "Origin: http://evil.example", url}, 403},
      {"null origin", {"-H", "Origin: null", url}, 403},
      {"our origin, other port", {"-H", "Origin: http://127.0.0.1:1", url}, 403},
      {"localhost host", {"-H", "Host: localhost:" + port, url}, 200},
      {"ipv6 loopback host", {"-H", "Host: [::1]:" + port, url}, 200},
      {"our origin", {"-H", "Origin: http://127.0.0.1:" + port, url}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("Tavolin"), std::string::npos) << "nothing of the page";
    }
  }
  // A refused call changes nothing.
  Reply r = post(R"({"op":"NewRoute","args":[]})", {"-H", "Origin: http://evil.example"});
  EXPECT_EQ(r.status, 403);
  // The status alone would not show whether the operation ran before the refusal, so the store is
  // asked directly. `post` uses the right token, which leaves the Origin as the only ground for
  // refusal.
  EXPECT_TRUE(st->ListRoutes()->empty());
}

TEST_F(BridgeTest, CallsAnswerResultsOrErrors) {
  json::value info = callOK("GetInfo");
  EXPECT_EQ(info.at("result").at("dbPath"), "/data/tavolin.db");
  json::value created = callOK("NewRoute");
  EXPECT_EQ(created.at("result").at("name"), "New route");

  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // Each `error` is matched as a prefix, so "bad call: " covers whatever detail the JSON parser
  // adds.
  const std::vector<Case> cases = {
      {"unknown op", R"({"op":"Nope","args":[]})", "unknown operation \"Nope\""},
      {"wrong count", R"({"op":"DeleteRoute","args":[]})", "DeleteRoute: want 1 argument, got 0"},
      {"wrong type", R"({"op":"DeleteRoute","args":["1"]})", "DeleteRoute: argument 1: expected an integer"},
      {"malformed", R"({"op":"GetInfo",)", "bad call: "},
      {"not an object", R"(["GetInfo"])", "bad call: expected an object"},
      {"op not a string", R"({"op":1})", "bad call: \"op\" must be a string"},
      {"args not a list", R"({"op":"GetInfo","args":{}})", "bad call: \"args\" must be an array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = post(c.body);
    EXPECT_EQ(r.status, 200);
    json::value v = json::parse(r.body);
    EXPECT_EQ(v.at("ok"), false);
    EXPECT_TRUE(std::string(v.at("error").as_string()).starts_with(c.error)) << r.body;
  }
  // The one route is the one NewRoute made above; none of the failed calls added or deleted any.
  EXPECT_EQ(st->ListRoutes()->size(), 1u);
  // Without a body or `-X`, curl sends a GET, which the call path does not accept.
  EXPECT_EQ(curl({url + "api/call"}).status, 405);
}

TEST_F(BridgeTest, OversizedBodyIsRefused) {
  // Well-formed JSON of `kMaxCallBody` + 28 bytes: 25 before the filler and 3 after it. A wrong
  // argument count would answer 200, so a 413 can only come from the size.
  std::string big = R"({"op":"GetInfo","args":[")" + std::string(kMaxCallBody, 'a') + "\"]}";
  Reply r = post(big);
  EXPECT_EQ(r.status, 413);
  EXPECT_NE(r.body.find("too large"), std::string::npos) << r.body;
  // The bridge still answers.
  callOK("GetInfo");
}

// The header block is bounded at 16 KiB: a block just under passes, one
// over gets 431 (and the bridge goes on answering).
TEST_F(BridgeTest, OversizedHeaderIsRefused) {
  // 15 KiB of cookie leaves 1024 bytes of the 16 KiB for the request line and the other headers;
  // 17 KiB is over the limit by itself.
  struct Case {
    size_t cookie;
    int status;
  } cases[] = {{15 * 1024, 200}, {17 * 1024, 431}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cookie);
    Reply r = curl({"-H", "Cookie: " + std::string(c.cookie, 'c'), url});
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  callOK("GetInfo");
}

TEST_F(BridgeTest, DownloadsAndUploadsStandInForDialogs) {
  callOK("SaveRoute", {json::object{{"name", "a<b"}, {"path", "/a"}, {"type", "text"}, {"script", "x"}, {"enabled", true}}});
  json::value ex = callOK("ExportRoutes");
  EXPECT_EQ(ex.at("result"), "tavolin-routes.json");
  ASSERT_TRUE(ex.as_object().contains("download"));
  EXPECT_EQ(ex.at("download").at("name"), "tavolin-routes.json");
  std::string doc = base64Decode(ex.at("download").at("base64").as_string()).value_or("");
  EXPECT_TRUE(doc.starts_with("{\n  \"tavolin\": 1,")) << doc;
  EXPECT_NE(doc.find("a\\u003cb"), std::string::npos);

  json::value im = callOK("ImportRoutes", {}, json::object{{"upload", json::object{{"name", "x.json"}, {"base64", base64Encode(doc)}}}});
  EXPECT_EQ(im.at("result"), 1);
  // Importing the exported document adds a second route beside the one it came from; it does not
  // replace it.
  EXPECT_EQ(st->ListRoutes()->size(), 2u);
  // No file picked: the dialog was cancelled.
  EXPECT_EQ(callOK("ImportRoutes").at("result"), 0);
  // Uses `post`, since `callOK` would report the expected failure. "[1]" is valid JSON, so the
  // refusal concerns the document's shape and not its syntax.
  Reply bad = post(json::serialize(json::object{{"op", "ImportRoutes"}, {"args", json::array()},
                                                {"upload", json::object{{"base64", base64Encode("[1]")}}}}));
  std::string err(json::parse(bad.body).at("error").as_string());
  EXPECT_TRUE(err.starts_with("not a Tavolin export: ")) << err;
}

TEST_F(BridgeTest, EventsArriveAsServerSentEvents) {
  // Publishing needs its own thread because `curl` blocks this one until the stream closes. The
  // wait for a subscriber lasts at most 100 × 20 ms, 2 s.
  std::thread publisher([this] {
    // Wait for the stream to subscribe, then publish a burst.
    for (int i = 0; i < 100 && hub.Subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 1; i <= 3; ++i) hub.Publish("request", json::object{{"id", i}});
    hub.Publish("upnp", json::object{{"state", "off"}});
  });
  // `-N` stops curl from buffering its output. The stream is cut by curl's 2-second limit, and the
  // events received until then are in the body.
  Reply r = curl({"-N", "--max-time", "2", url + "api/events"});
  publisher.join();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.headers.find("text/event-stream"), std::string::npos) << r.headers;
  EXPECT_NE(r.body.find(R"({"event":"request","data":{"id":1}})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"event":"request","data":{"id":3}})"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"({"event":"upnp","data":{"state":"off"}})"), std::string::npos) << r.body;
  // The page went away: its subscription goes too.
  for (int i = 0; i < 100 && hub.Subscribers() != 0; ++i) {
    // Each round gives the stream something to write to the closed connection. The loop allows
    // about 100 × 50 ms, 5 s, for the subscription to go.
    hub.Publish("request", json::object{{"id", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(hub.Subscribers(), 0u);
}

// The one reader of a call, as the window's message handler and the HTTP
// bridge use it: what each transport makes of the same text.
TEST(CallEnvelopeTest, OneReaderForBothTransports) {
  struct Case {
    std::string name;
    std::string text;
    std::string window;  // the error, "" for a call read
    std::string http;
    std::optional<std::string> replyTo;  // where the window answers a refused call
  };
  // The transports differ in two ways: only the window demands an integer "id", and only HTTP
  // reads "upload". A refused call is still answered to a numeric id even when it is no integer,
  // as with 1.5; a string id or unparsable text leaves nowhere to answer.
  const std::vector<Case> cases = {
      {"good call", R"({"kind":"call","id":7,"op":"GetInfo","args":[1,"two"]})", "", "", "7"},
      {"missing id", R"({"kind":"call","op":"GetInfo","args":[]})", "bad call: \"id\" must be an integer", "",
       std::nullopt},
      {"id 1e300", R"({"kind":"call","id":1e300,"op":"GetInfo"})", "bad call: \"id\" must be an integer", "",
       "1E300"},
      {"id 1.5", R"({"kind":"call","id":1.5,"op":"GetInfo"})", "bad call: \"id\" must be an integer", "", "1.5E0"},
      {"id a string", R"({"kind":"call","id":"7","op":"GetInfo"})", "bad call: \"id\" must be an integer", "",
       std::nullopt},
      {"bad JSON", R"({"kind":"call","id":7,"op":})", "bad call: syntax error", "bad call: syntax error", std::nullopt},
      {"not an object", R"(["GetInfo"])", "bad call: expected an object", "bad call: expected an object",
       std::nullopt},
      {"missing op", R"({"kind":"call","id":7,"args":[]})", "bad call: \"op\" must be a string",
       "bad call: \"op\" must be a string", "7"},
      {"args not a list", R"({"id":7,"op":"GetInfo","args":{}})", "bad call: \"args\" must be an array",
       "bad call: \"args\" must be an array", "7"},
      {"bad upload", R"({"id":7,"op":"ImportRoutes","upload":{"base64":1}})", "",
       "bad call: \"upload.base64\" must be a string", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [transport, want] : {std::pair{CallTransport::kWindow, c.window}, std::pair{CallTransport::kHTTP, c.http}}) {
      SCOPED_TRACE(transport == CallTransport::kWindow ? "window" : "http");
      Result<CallEnvelope> call = readCall(c.text, transport);
      if (!want.empty()) {
        ASSERT_FALSE(call.has_value());
        EXPECT_TRUE(call.error().message().starts_with(want)) << call.error().message();
        continue;
      }
      ASSERT_TRUE(call.has_value()) << call.error().message();
      // Over HTTP the id is not read at all: it stays 0 even where the text says 7.
      EXPECT_EQ(call->ID, transport == CallTransport::kWindow ? 7 : 0);
      EXPECT_EQ(call->Op, c.name == "bad upload" ? "ImportRoutes" : "GetInfo");
    }
    // The overload with an error code does not throw, so the malformed case simply yields no id to
    // reply to.
    json::error_code ec;
    json::value v = json::parse(c.text, ec);
    std::optional<json::value> to = ec ? std::nullopt : callReplyID(v);
    // Compared as serialized text, which is why 1.5 is expected as "1.5E0".
    EXPECT_EQ(to ? std::optional(json::serialize(*to)) : std::nullopt, c.replyTo);
  }

  auto good = readCall(R"({"id":7,"op":"GetInfo","args":[1,"two"],"upload":{"base64":"e30="}})", CallTransport::kHTTP);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(json::serialize(good->Args), R"([1,"two"])");
  // `Upload` holds the decoded bytes: "e30=" is base64 for "{}".
  EXPECT_EQ(good->Upload, std::optional<std::string>("{}"));
  EXPECT_FALSE(readCall(R"({"id":7,"op":"GetInfo","upload":{"base64":"e30="}})", CallTransport::kWindow)->Upload)
      << "the window's dialogs are its own";
  EXPECT_TRUE(readCall(R"({"id":7,"op":"GetInfo","args":null})", CallTransport::kWindow)->Args.empty());
  EXPECT_EQ(readCall(R"({"id":-0.0,"op":"GetInfo"})", CallTransport::kWindow)->ID, 0) << "a whole double is an integer";
}

TEST(BridgeAddress, OnlyLoopback) {
  App app;
  Registry reg;
  EventHub hub;
  // All of these must fail: a wildcard address, an address that is not loopback, a host name and
  // text without a port. The message must name the address it refused.
  for (std::string addr : {"0.0.0.0:0", "192.0.2.1:0", "example.com:0", "nonsense"}) {
    SCOPED_TRACE(addr);
    auto b = StartHeadlessBridge(app, reg, hub, addr);
    ASSERT_FALSE(b.has_value());
    EXPECT_NE(b.error().message().find(addr), std::string::npos) << b.error().message();
  }
  auto v6 = StartHeadlessBridge(app, reg, hub, "[::1]:0");
  // A machine without IPv6 cannot bind this address, so failure is accepted; on success the URL
  // must keep the brackets.
  if (v6) {
    EXPECT_TRUE((*v6)->URL().starts_with("http://[::1]:")) << (*v6)->URL();
  }
}

// The token is the kernel's bytes or nothing: a source that fails gives an
// error, never a token of whatever the buffer held.
TEST(BridgeToken, KernelBytesOrAnError) {
  auto token = bridge::hexToken();
  ASSERT_TRUE(token) << token.error().message();
  // 32 hexadecimal digits stand for 16 bytes.
  EXPECT_EQ(token->size(), 32u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
  EXPECT_NE(bridge::hexToken().value_or(""), *token);

  // A replacement source makes the result predictable. Byte i is i × 17, so 1 gives 0x11, 10 gives
  // 0xaa and 15 gives 0xff, and the 16 bytes together show every digit in lower case.
  auto fixed = bridge::hexToken([](std::span<unsigned char> out) -> Result<void> {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 17);
    return {};
  });
  EXPECT_EQ(fixed.value_or(""), "00112233445566778899aabbccddeeff");

  auto failed = bridge::hexToken([](std::span<unsigned char>) -> Result<void> {
    return fail("getrandom: function not implemented");
  });
  ASSERT_FALSE(failed);
  // The source's own message is kept, behind a prefix that tells what was being made.
  EXPECT_EQ(failed.error().message(), "make the page's token: getrandom: function not implemented");
}

}  // namespace
}  // namespace tavolin::app
