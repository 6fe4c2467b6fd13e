// The mock server without the network: authentication, the log form of
// bodies, dispatch answers, the request log, replay, the composer, settings
// and listener status.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.h"
#include "server/listener.h"
#include "server/server.h"
#include "store/store.h"

namespace tavolin::server {
namespace {

namespace json = boost::json;

std::string header(const engine::Response& r, const std::string& name) {
  auto it = r.Headers.find(name);
  if (it == r.Headers.end() || it->second.empty()) return "<none>";
  return it->second.front();
}

// Runs checkAuth directly on a header map and an auth setting, with no server or store. An empty
// result means the request may go on; otherwise the result holds both the answer for the client
// and the line for the log.
TEST(CheckAuth, Table) {
  const std::string basicCh = "Basic realm=\"Tavolin\", charset=\"UTF-8\"";
  const std::string bearerCh = "Bearer realm=\"Tavolin\"";
  struct Case {
    std::string name;
    store::Auth auth;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: allowed
    std::string reason;
    std::string challenge;
  };
  // The values are positional: type, user name, password, bearer token, API key header name, API
  // key value. A row that swaps two of them still compiles, so keep to this order.
  store::Auth basic{"basic", "u", "p", "", "", ""};
  store::Auth bearer{"bearer", "", "", "tok", "", ""};
  // The name is padded with spaces and in lower case on purpose. The rows below expect it to be
  // trimmed, to match a request's X-Api-Key, and to appear in messages as "x-api-key", trimmed but
  // with its case kept.
  store::Auth apikey{"apikey", "", "", "", " x-api-key ", "k1"};
  // A setting that cannot work gives 500 whatever the request carries; a request with missing or
  // wrong credentials gives 401. Basic credentials split at the first colon, so "u:a:b" is user
  // "u" with password "a:b". "dTo" is the base64 of "u:" without its closing "=", and is refused
  // as invalid base64 before any user name is compared. One of user name and password may be
  // empty, but not both.
  const std::vector<Case> cases = {
      {"none", {}, {}, 0, "", ""},
      {"basic ok", basic, {{"Authorization", "Basic " + base64Encode("u:p")}}, 0, "", ""},
      {"basic lower-case scheme", basic, {{"Authorization", "basic " + base64Encode("u:p")}}, 0, "", ""},
      {"basic trailing spaces", basic, {{"Authorization", "Basic " + base64Encode("u:p") + "   "}}, 0, "", ""},
      {"basic unconfigured", {"basic", "", "", "", "", ""}, {}, 500,
       "Basic auth has no username or password configured", "<none>"},
      {"basic missing", basic, {}, 401, "no Authorization header (expected Basic)", basicCh},
      {"basic empty header", basic, {{"Authorization", ""}}, 401, "no Authorization header (expected Basic)", basicCh},
      {"basic other scheme", basic, {{"Authorization", "Bearer x"}}, 401,
       "Authorization scheme is Bearer, expected Basic", basicCh},
      {"basic no space", basic, {{"Authorization", "BasicdTpw"}}, 401,
       "Authorization scheme is BasicdTpw, expected Basic", basicCh},
      {"basic unpadded", basic, {{"Authorization", "Basic dTo"}}, 401, "Basic credentials are not valid base64",
       basicCh},
      {"basic no colon", basic, {{"Authorization", "Basic " + base64Encode("up")}}, 401,
       "Basic credentials have no ':' between username and password", basicCh},
      {"basic wrong user", basic, {{"Authorization", "Basic " + base64Encode("eve:p")}}, 401,
       "wrong username or password for user \"eve\"", basicCh},
      {"basic wrong password", basic, {{"Authorization", "Basic " + base64Encode("u:x")}}, 401,
       "wrong username or password for user \"u\"", basicCh},
      {"basic empty password accepts u:", {"basic", "u", "", "", "", ""}, {{"Authorization", "Basic " + base64Encode("u:")}},
       0, "", ""},
      {"basic empty password refuses u:x", {"basic", "u", "", "", "", ""},
       {{"Authorization", "Basic " + base64Encode("u:x")}}, 401, "wrong username or password for user \"u\"", basicCh},
      {"basic only password", {"basic", "", "p", "", "", ""}, {{"Authorization", "Basic " + base64Encode(":p")}}, 0, "", ""},
      {"basic colon in password", {"basic", "u", "a:b", "", "", ""}, {{"Authorization", "Basic " + base64Encode("u:a:b")}},
       0, "", ""},
      {"bearer ok", bearer, {{"Authorization", "Bearer tok"}}, 0, "", ""},
      {"bearer ok any case, trimmed", bearer, {{"Authorization", "bEARER  tok "}}, 0, "", ""},
      {"bearer unconfigured", {"bearer", "", "", "", "", ""}, {}, 500, "Bearer auth has no token configured",
       "<none>"},
      {"bearer missing", bearer, {}, 401, "no Authorization header (expected Bearer)", bearerCh},
      {"bearer other scheme", bearer, {{"Authorization", "Basic tok"}}, 401,
       "Authorization scheme is Basic, expected Bearer", bearerCh},
      {"bearer wrong", bearer, {{"Authorization", "Bearer tol"}}, 401, "wrong bearer token",
       "Bearer realm=\"Tavolin\", error=\"invalid_token\""},
      {"apikey ok", apikey, {{"X-Api-Key", "k1"}}, 0, "", ""},
      {"apikey no name", {"apikey", "", "", "", "  ", "k"}, {}, 500, "API key auth has no header name configured",
       "<none>"},
      {"apikey no value", {"apikey", "", "", "", "X-Key", ""}, {}, 500, "API key auth has no value configured",
       "<none>"},
      {"apikey missing", apikey, {}, 401, "no x-api-key header", "<none>"},
      {"apikey wrong", apikey, {{"X-Api-Key", "k2"}}, 401, "wrong value in x-api-key header", "<none>"},
      {"apikey value not trimmed", {"apikey", "", "", "", "X-Key", " k"}, {{"X-Key", "k"}}, 401,
       "wrong value in X-Key header", "<none>"},
      {"oauth2", {"oauth2", "", "", "tok", "", ""}, {{"Authorization", "Bearer tok"}}, 500,
       "OAuth 2.0 is not supported yet", "<none>"},
      {"capital Basic is unknown", {"Basic", "u", "p", "", "", ""}, {{"Authorization", "Basic " + base64Encode("u:p")}}, 500,
       "unknown auth type \"Basic\"", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Headers h;
    // Appending keeps several values when a row lists the same name twice. The names go in as the
    // row spells them, with no canonical form applied here.
    for (const auto& [k, v] : c.headers) h[k].push_back(v);
    auto r = checkAuth(h, c.auth);
    if (c.status == 0) {
      // The message reads r->log, which is sound because gtest evaluates what is streamed only
      // when the check fails, and then r holds a value.
      EXPECT_FALSE(r.has_value()) << r->log;
      continue;
    }
    // This has to be an ASSERT: it leaves the test when r is empty, before the lines below
    // dereference it.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->answer.Status, c.status);
    EXPECT_EQ(r->log, "auth: " + c.reason);
    // A 401 body has "unauthorized: " in front of the reason, while a 500 body gives the reason
    // alone. The log line checked above starts with "auth: " in both cases.
    std::string body = c.status == 401 ? "Tavolin: unauthorized: " + c.reason + "\n" : "Tavolin: " + c.reason + "\n";
    EXPECT_EQ(r->answer.Body, body);
    EXPECT_EQ(header(r->answer, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(r->answer, "WWW-Authenticate"), c.challenge.empty() ? "<none>" : c.challenge);
  }
}

// A letter at the start or after a hyphen becomes upper case and the rest lower case. A name with
// a space in it comes back unchanged, and an empty part between two hyphens does no harm: "a--b"
// gives "A--B".
TEST(CanonicalHeaderKey, Forms) {
  const std::pair<std::string, std::string> cases[] = {
      {"x-trace-id", "X-Trace-Id"}, {"CONTENT-TYPE", "Content-Type"}, {"www-authenticate", "Www-Authenticate"},
      {"bad name", "bad name"},     {"", ""},                         {"a--b", "A--B"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(CanonicalHeaderKey(in), want);
  }
}

TEST(BodyForLog, Forms) {
  // 1 << 20 is 1048576 bytes, the longest body the log keeps whole. The rows below use exactly
  // this size and one byte more to pin both sides of the limit.
  const std::string mib(1 << 20, 'a');
  struct Case {
    std::string name, body, text;
    bool base64, truncated;
  };
  // The length 8 is given explicitly. The first byte, 0x89, cannot start a UTF-8 character, so the
  // body has to be logged as base64: 8 bytes become 12 characters, one of them padding.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  // Text stays as it is while it is valid UTF-8, and one bad byte turns the whole body into
  // base64. The long ASCII runs around a two-byte character and before the 0xFF check that a scan
  // which passes plain ASCII quickly still notices what comes after it.
  const std::vector<Case> cases = {
      {"empty", "", "", false, false},
      {"utf-8 with emoji", "hi \xF0\x9F\x98\x80", "hi \xF0\x9F\x98\x80", false, false},
      {"png", png, "iVBORw0KGgo=", true, false},
      {"ascii runs around a character", "abcdefghij\xC3\xA9klmnopqrstuvwxyz", "abcdefghij\xC3\xA9klmnopqrstuvwxyz",
       false, false},
      {"bad byte after ascii runs", "abcdefghijklmnop\xffq", "YWJjZGVmZ2hpamtsbW5vcP9x", true, false},
      {"exactly 1 MiB", mib, mib, false, false},
      {"1 MiB + 1", mib + "b", mib, false, true},
      // The cut splits the euro sign: the prefix is no longer UTF-8.
      {"cut inside a character", std::string((1 << 20) - 1, 'a') + "\xE2\x82\xAC", "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner holds its own copy of the body, at an address different from c.body. The pointer
    // comparison at the end of the loop depends on that.
    auto owner = std::make_shared<const std::string>(c.body);
    // Both ways of calling must give the same text and flags. They may differ only in whether the
    // bytes are shared with the owner.
    for (bool owned : {false, true}) {
      LoggedBody b = owned ? bodyForLog(*owner, owner) : bodyForLog(c.body);
      EXPECT_EQ(b.base64, c.base64);
      EXPECT_EQ(b.truncated, c.truncated);
      if (c.name == "cut inside a character") {
        // The body is cut to 1048576 bytes, which is 349525 groups of three and one byte left
        // over. Rounded up, that is 349526 groups of four characters, so 1398104 in all. The
        // length and the end are compared here because the row leaves its text empty.
        EXPECT_EQ(b.text.size(), size_t((1 << 20) + 2) / 3 * 4);
        // 0xE2 is 11100010 in bits. The first six give "4", the last two padded with zeros give
        // "g", and two "=" fill the group.
        EXPECT_EQ(b.text.view().substr(b.text.size() - 4), "4g==");  // the lone 0xE2
      } else {
        EXPECT_EQ(b.text, c.text);
      }
      // With an owner, a whole text body is not copied; a cut one is, so
      // the entry does not keep the whole body alive.
      bool shares = b.text.view().data() == owner->data();
      // Equal data pointers mean that the log text is a view into the owner's string. Base64 text
      // is newly made, so it cannot share, and without an owner there is nothing to keep the bytes
      // alive, so they must be copied.
      EXPECT_EQ(shares, owned && !c.base64 && !c.truncated);
    }
  }
}

// Gives each test a fresh in-memory store and a server on top of it. No listener is started here;
// most tests call Dispatch directly, which matches a request, answers it and records it in the
// log.
class ServerTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes gtest skip the test body, so the tests can use st_ and srv_
  // without checking them.
  void SetUp() override {
    auto st = store::Store::Open(":memory:");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    st_ = std::move(*st);
    srv_ = Server::New(*st_);
  }

  // Saving alone does not change what the server answers, because it works from a table built by
  // Reload; this does both. The returned copy carries the ID given by the store, which tests
  // compare with the RouteID of log entries.
  store::Route add(store::Route r) {
    auto saved = st_->SaveRoute(std::move(r));
    EXPECT_TRUE(saved.has_value()) << saved.error().message();
    auto loaded = srv_->Reload();
    EXPECT_TRUE(loaded.has_value());
    return *saved;
  }

  // Builds an enabled route without saving it. For the types "json" and "text" the Script field
  // holds the body to send, not code. Status 0 means that none was chosen, and the answer then
  // gets 200.
  static store::Route staticRoute(std::string name, std::string path, std::string type, std::string text,
                                  int64_t status = 0) {
    store::Route r;
    r.Name = std::move(name);
    r.Path = std::move(path);
    r.Type = std::move(type);
    r.Script = std::move(text);
    r.Status = status;
    r.Enabled = true;
    return r;
  }

  // Builds a plain request with no headers and an empty body. Tests change the fields they care
  // about before passing it on. The default host has a port so that matching and messages must
  // cope with one.
  static engine::Request get(std::string path, std::string host = "localhost:8787", std::string query = "") {
    engine::Request r;
    r.Method = "GET";
    r.Scheme = "http";
    r.Host = std::move(host);
    r.Path = std::move(path);
    r.RawQuery = std::move(query);
    r.RemoteAddr = "127.0.0.1:5555";
    return r;
  }

  // Declared before srv_, so it is destroyed after it. The server reads and writes settings and
  // routes through this store, so the store must outlive it.
  std::unique_ptr<store::Store> st_;
  std::unique_ptr<Server> srv_;
};

// The body leaves out the query and the port, while the log entry keeps the query in its URL.
// RouteID 0 with an empty name marks an entry that no route answered.
TEST_F(ServerTest, NoRouteAnswers404WithoutQueryOrPort) {
  auto a = srv_->Dispatch(get("/x", "localhost:8787", "y=1"), "http");
  EXPECT_EQ(a.response.Status, 404);
  EXPECT_EQ(a.response.Body, "Tavolin: no route matches GET localhost/x\n");
  EXPECT_EQ(header(a.response, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(a.entry.URL, "/x?y=1");
  EXPECT_EQ(a.entry.Error, "no route matches");
  EXPECT_EQ(a.entry.RouteID, 0);
  EXPECT_EQ(a.entry.RouteName, "");
  EXPECT_EQ(a.entry.ID, 1);

  json::object o = ToJSON(a.entry);
  const char* keys[] = {"id",     "time",          "source",     "routeId",        "routeName", "method",
                        "scheme", "host",          "url",        "remoteAddr",     "reqHeaders", "reqBody",
                        "reqBodyBase64", "status", "respHeaders", "respBody",      "respBodyBase64", "durationMs",
                        "logs",   "error",         "truncated",  "websocket",  "stream"};
  // This must stop the test on a mismatch, since the loop below indexes keys once per member and
  // would run past the array if the object had more.
  ASSERT_EQ(o.size(), std::size(keys));
  size_t i = 0;
  // A boost::json object iterates in insertion order, so this pins the order in which ToJSON
  // writes its keys as well as their names.
  for (const auto& kv : o) EXPECT_EQ(kv.key(), keys[i++]);
  // A request without headers gives null, but an entry without log lines gives an empty array.
  // Readers of the JSON can loop over "logs" without a check for null, but not over "reqHeaders".
  EXPECT_TRUE(o["reqHeaders"].is_null());
  EXPECT_TRUE(o["websocket"].is_null());  // an exchange, not a WebSocket connection
  EXPECT_TRUE(o["stream"].is_null());
  EXPECT_TRUE(o["logs"].is_array());
  EXPECT_EQ(o["logs"].as_array().size(), 0u);
  EXPECT_EQ(o["status"].as_int64(), 404);
  EXPECT_EQ(o["respHeaders"].as_object().at("Content-Type").as_array().at(0).as_string(),
            "text/plain; charset=utf-8");
}

// A 404's log lines: the disabled routes that would have answered (the
// most specific first), then the enabled routes that came nearest, three
// at most; none at all for a request a route answers.
TEST_F(ServerTest, NoMatchNamesTheNearestRoutes) {
  // staticRoute is a static member, so the lambda needs no capture. An empty host or method stands
  // for any, and the expected lines show an empty host as "*".
  auto route = [](std::string name, std::string host, std::string method, std::string path, bool enabled) {
    store::Route r = staticRoute(std::move(name), std::move(path), "text", "t");
    r.Host = std::move(host);
    r.Method = std::move(method);
    r.Enabled = enabled;
    return r;
  };
  // This route asks for another host than the requests below use. It appears in none of the
  // expected lists because three nearer routes fill the limit each time.
  add(route("Shop", "shop.lan", "", "/users/:id", true));
  add(route("Create", "", "post, put", "/users", true));
  add(route("Orders", "", "GET", "/users/:id/orders", true));
  add(route("Me", "*", "", "/users/me", true));
  // The catch-all also matches with nothing after "/users", which is why the DELETE case below
  // lists it as disabled.
  add(route("Any user", "", "", "/users/*rest", false));
  add(route("One user", "", "GET", "/users/:id", false));
  add(route("Off elsewhere", "", "", "/other", false));

  struct Case {
    std::string method, path;
    int status;
    std::vector<std::string> logs;
  };
  // Disabled routes come first and count towards the three: in the first case two of them leave
  // room for one near miss. Each line gives a single reason, and the method is looked at before
  // the path: for GET /orders/7/x the route "Create" fails on both, and its line names the method.
  const std::vector<Case> cases = {
      {"GET", "/users/7", 404,
       {R"("One user" (GET */users/:id): the route is disabled)", R"("Any user" (*/users/*rest): the route is disabled)",
        R"("Orders" (GET */users/:id/orders): path has 2 segments, the route wants 3)"}},
      {"DELETE", "/users", 404,
       {R"("Any user" (*/users/*rest): the route is disabled)",
        R"("Me" (*/users/me): path has 1 segment, the route wants 2)",
        R"("Create" (POST, PUT */users): method is "DELETE", the route wants POST, PUT)"}},
      {"GET", "/orders/7/x", 404,
       {R"("Orders" (GET */users/:id/orders): path segment 1 is "orders", the route wants "users")",
        R"("Me" (*/users/me): path segment 1 is "orders", the route wants "users")",
        R"("Create" (POST, PUT */users): method is "GET", the route wants POST, PUT)"}},
      {"GET", "/users/me", 200, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto req = get(c.path);
    req.Method = c.method;
    auto a = srv_->Dispatch(req, "http");
    EXPECT_EQ(a.response.Status, c.status);
    EXPECT_EQ(a.entry.Logs, c.logs);
  }
}

// An empty table gives no lines at all. The route's label keeps its host as typed apart from the
// outer spaces, but the comparison uses lower case without the port, so "Evil.lan:1" is reported
// as "evil.lan".
TEST_F(ServerTest, NoMatchNamesTheHostAndNothingWithoutRoutes) {
  EXPECT_TRUE(srv_->Dispatch(get("/users/7"), "http").entry.Logs.empty());
  auto r = staticRoute("", "/users/:id", "text", "t");
  r.Host = " Shop.lan:8787 ";
  add(r);
  EXPECT_EQ(srv_->Dispatch(get("/users/7", "Evil.lan:1"), "http").entry.Logs,
            std::vector<std::string>{R"("" (Shop.lan:8787/users/:id): host is "evil.lan", the route wants "shop.lan")"});
}

TEST_F(ServerTest, StaticRoutes) {
  // This local hides the json namespace alias for the rest of the test. It is kept for its ID,
  // compared at the end.
  auto json = add(staticRoute("J", "/j", "json", "{\"a\":1}"));
  add(staticRoute("T", "/t", "text", "plain", 201));
  // These three statuses pass through the store and are refused when the route answers: 99 and
  // 1000 lie outside the three-digit range, and 101 is an interim status that cannot end an
  // exchange. Their bodies are replaced by the error text.
  add(staticRoute("Low", "/s99", "json", "x", 99));
  add(staticRoute("High", "/s1000", "json", "x", 1000));
  add(staticRoute("Interim", "/s101", "json", "x", 101));
  auto off = staticRoute("Off", "/off", "text", "never");
  off.Enabled = false;
  add(off);

  struct Case {
    std::string path;
    int status;
    std::string contentType, body, error;
  };
  const std::vector<Case> cases = {
      {"/j", 200, "application/json", "{\"a\":1}", ""},
      {"/t", 201, "text/plain; charset=utf-8", "plain", ""},
      {"/s99", 500, "text/plain; charset=utf-8", "Tavolin: route has an invalid status: 99\n", "invalid status 99"},
      {"/s1000", 500, "text/plain; charset=utf-8", "Tavolin: route has an invalid status: 1000\n",
       "invalid status 1000"},
      {"/s101", 500, "text/plain; charset=utf-8", "Tavolin: route has an invalid status: 101\n", "invalid status 101"},
      {"/off", 404, "text/plain; charset=utf-8", "Tavolin: no route matches GET localhost/off\n", "no route matches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = get(c.path);
    // The routes send their own type although the client asks for HTML, so static and error
    // answers do not follow Accept.
    req.Headers["Accept"].push_back("text/html");
    auto a = srv_->Dispatch(req, "http");
    EXPECT_EQ(a.response.Status, c.status);
    EXPECT_EQ(header(a.response, "Content-Type"), c.contentType);
    EXPECT_EQ(a.response.Body, c.body);
    EXPECT_EQ(a.entry.Error, c.error);
    EXPECT_EQ(a.entry.Status, c.status);
    EXPECT_EQ(a.entry.RespBody, c.body);
    ASSERT_TRUE(a.entry.RespHeaders);
    EXPECT_EQ(*a.entry.RespHeaders, a.response.Headers);  // both keep them
  }
  // A type the store would never keep still gets its (empty) header.
  auto other = staticResponse(staticRoute("Other", "/o", "yaml", "o: 1"));
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(header(other, "Content-Type"), "");
  EXPECT_EQ(other.Body, "o: 1");

  auto a = srv_->Dispatch(get("/j"), "composer");
  EXPECT_EQ(a.entry.RouteID, json.ID);
  EXPECT_EQ(a.entry.RouteName, "J");
  EXPECT_EQ(a.entry.Source, "composer");
  // The request had no headers, and both a null pointer and an empty map are accepted as the way
  // to record that.
  ASSERT_TRUE(a.entry.ReqHeaders == nullptr || a.entry.ReqHeaders->empty());
}

TEST_F(ServerTest, StaticHeadersAndDelay) {
  auto page = staticRoute("Page", "/page", "text", "<p>hi</p>");
  // The two Set-Cookie lines must stay separate values in their order, while the lower-case
  // content-type has to replace the default type instead of standing beside it.
  page.Headers = {{"content-type", "text/html; charset=utf-8"}, {"x-upstream", "a"}, {"Set-Cookie", "a=1"},
                  {"Set-Cookie", "b=2"}};
  page.DelayMs = 1500;
  add(page);
  auto moved = staticRoute("Moved", "/old", "text", "", 301);
  moved.Headers = {{"Location", "/new"}};
  add(moved);

  auto a = srv_->Dispatch(get("/page"), "http");
  EXPECT_EQ(a.response.Status, 200);
  EXPECT_EQ(a.response.Headers, (engine::Headers{{"Content-Type", {"text/html; charset=utf-8"}},
                                                 {"X-Upstream", {"a"}},
                                                 {"Set-Cookie", {"a=1", "b=2"}}}))
      << "the route's Content-Type replaces the type's; names are canonical";
  // The delay travels with the response as a fault for the caller to carry out. The log line tells
  // of it in seconds, 1500 ms as "1.5s". For the source "composer" the line adds that there was no
  // connection to delay.
  EXPECT_EQ(a.response.Fault.Delay, std::chrono::milliseconds(1500));
  EXPECT_EQ(a.response.Fault.Break, engine::Fault::Kind::None);
  EXPECT_EQ(a.entry.Logs, std::vector<std::string>{"the route's delay 1.5s before the answer"});
  EXPECT_EQ(srv_->Dispatch(get("/page"), "composer").entry.Logs,
            std::vector<std::string>{"the route's delay 1.5s before the answer (not performed: no connection)"});

  auto r = srv_->Dispatch(get("/old"), "http");
  EXPECT_EQ(r.response.Status, 301);
  EXPECT_EQ(header(r.response, "Location"), "/new");
  EXPECT_EQ(header(r.response, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.response.Fault.Delay.count(), 0);
  EXPECT_TRUE(r.entry.Logs.empty());

  // Headers that cannot be sent (the editor refuses them) are left out.
  auto odd = staticRoute("Odd", "/odd", "json", "{}");
  // Content-Length is left out because it must agree with the body really sent. A name may not
  // contain a space, and a CR LF inside a value would end the header line and begin another. X-Ok
  // shows that one bad header does not cost the good ones.
  odd.Headers = {{"Content-Length", "9"}, {"Bad Name", "x"}, {"X-Ok", "1"}, {"X-Split", "a\r\nX-Evil: 1"}};
  EXPECT_EQ(staticResponse(odd).Headers,
            (engine::Headers{{"Content-Type", {"application/json"}}, {"X-Ok", {"1"}}}));
}

// Sends the same requests with the switch off and then on, so the order matters: the first block
// relies on the default, and Apply turns CORS on for the rest of the test.
TEST_F(ServerTest, CorsAnswersPreflightsAndLetsOtherOriginsRead) {
  auto j = staticRoute("J", "/j", "json", "{}");
  j.Headers = {{"X-Trace", "t1"}};
  add(j);
  auto own = staticRoute("Own", "/own", "json", "{}");
  own.Headers = {{"Access-Control-Allow-Origin", "https://only.example"}, {"Vary", "Accept"}};
  add(own);
  auto options = staticRoute("Options", "/opt", "text", "mine", 200);
  options.Method = "OPTIONS, GET";
  add(options);

  // An OPTIONS request with both Origin and Access-Control-Request-Method is what a browser sends
  // as a preflight. The path /j has a route for any method, which makes the difference between off
  // and on visible.
  engine::Request pre = get("/j");
  pre.Method = "OPTIONS";
  pre.Headers["Origin"] = {"http://127.0.0.2:9000"};
  pre.Headers["Access-Control-Request-Method"] = {"PUT"};
  pre.Headers["Access-Control-Request-Headers"] = {"content-type, x-custom"};

  // Off (the default): a preflight is a request like any other.
  auto off = srv_->Dispatch(pre, "http");
  EXPECT_EQ(off.response.Status, 200) << "the route for any method answers it";
  EXPECT_EQ(header(off.response, "Access-Control-Allow-Origin"), "<none>");
  auto miss = pre;
  miss.Path = "/nothing";
  EXPECT_EQ(srv_->Dispatch(miss, "http").response.Status, 404);

  Settings s;
  // Apply deals with listeners as well as switches. The address is emptied because this test needs
  // only the switch.
  s.HTTPAddr = "";
  s.Cors = true;
  srv_->Apply(s);

  // The preflight is answered before a route is chosen, so a path with no route gets the same 204
  // and the entry keeps RouteID 0 even for /j. The real request that follows may still end in a
  // 404.
  for (const std::string path : {"/j", "/nothing"}) {
    SCOPED_TRACE(path);
    auto req = pre;
    req.Path = path;
    auto a = srv_->Dispatch(req, "http");
    EXPECT_EQ(a.response.Status, 204);
    EXPECT_EQ(a.response.Body, "");
    // The whole map is compared, so an extra header fails too. The origin is repeated by name
    // because browsers refuse "*" together with credentials. Vary then keeps a cache from giving
    // one origin's answer to another. The age of 600 is in seconds, ten minutes.
    EXPECT_EQ(a.response.Headers,
              (engine::Headers{{"Access-Control-Allow-Origin", {"http://127.0.0.2:9000"}},
                               {"Access-Control-Allow-Credentials", {"true"}},
                               {"Access-Control-Allow-Methods", {"GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS"}},
                               {"Access-Control-Allow-Headers", {"content-type, x-custom"}},
                               {"Access-Control-Max-Age", {"600"}},
                               {"Vary", {"Origin, Access-Control-Request-Method, Access-Control-Request-Headers"}}}));
    EXPECT_EQ(a.entry.Source, "cors");
    EXPECT_EQ(a.entry.RouteID, 0);
    EXPECT_EQ(a.entry.Error, "");
  }
  // A method outside the usual ones is named too.
  auto propfind = pre;
  propfind.Headers["Access-Control-Request-Method"] = {"PROPFIND"};
  EXPECT_EQ(header(srv_->Dispatch(propfind, "http").response, "Access-Control-Allow-Methods"),
            "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS, PROPFIND");
  // A route that names OPTIONS answers its preflights itself.
  auto mine = pre;
  // /opt lists OPTIONS among its methods, so its own body and the source "http" are expected. The
  // allowed origin is still added to that answer.
  mine.Path = "/opt";
  auto m = srv_->Dispatch(mine, "http");
  EXPECT_EQ(m.response.Body, "mine");
  EXPECT_EQ(m.entry.Source, "http");
  EXPECT_EQ(header(m.response, "Access-Control-Allow-Origin"), "http://127.0.0.2:9000");

  // Every other answer to a request with an Origin can be read by it.
  auto simple = get("/j");
  simple.Headers["Origin"] = {"http://127.0.0.2:9000"};
  auto a = srv_->Dispatch(simple, "http");
  EXPECT_EQ(a.response.Status, 200);
  // Browsers let a script read only a few headers unless they are exposed, so Expose-Headers lists
  // the ones the route sent. It names neither the Access-Control headers nor Vary, which are added
  // around the answer.
  EXPECT_EQ(a.response.Headers, (engine::Headers{{"Content-Type", {"application/json"}},
                                                 {"X-Trace", {"t1"}},
                                                 {"Access-Control-Allow-Origin", {"http://127.0.0.2:9000"}},
                                                 {"Access-Control-Allow-Credentials", {"true"}},
                                                 {"Access-Control-Expose-Headers", {"Content-Type, X-Trace"}},
                                                 {"Vary", {"Origin"}}}));
  // The entry must show the headers as sent, with the CORS ones, and not as they were when the
  // route produced them.
  EXPECT_EQ(*a.entry.RespHeaders, a.response.Headers);
  // The static route's own answer is unchanged for the next request.
  EXPECT_EQ(srv_->Dispatch(get("/j"), "http").response.Headers,
            (engine::Headers{{"Content-Type", {"application/json"}}, {"X-Trace", {"t1"}}}));
  // Error answers too.
  auto lost = simple;
  lost.Path = "/lost";
  auto l = srv_->Dispatch(lost, "http");
  EXPECT_EQ(l.response.Status, 404);
  EXPECT_EQ(header(l.response, "Access-Control-Allow-Origin"), "http://127.0.0.2:9000");
  // A route's own Access-Control-Allow-Origin wins: nothing is added.
  auto o = simple;
  o.Path = "/own";
  // Vary stays "Accept" and no credentials header appears: once the route sets its own origin, the
  // added set is left out as a whole and not mixed with it.
  EXPECT_EQ(srv_->Dispatch(o, "http").response.Headers,
            (engine::Headers{{"Content-Type", {"application/json"}},
                             {"Access-Control-Allow-Origin", {"https://only.example"}},
                             {"Vary", {"Accept"}}}));
}

// A refusal still belongs to the route that was matched: the entry carries its ID and name, unlike
// a 404, and the reason goes into Error. The same path with the right token then reaches the body.
TEST_F(ServerTest, RefusedAuthNamesTheRoute) {
  auto r = staticRoute("Secret", "/s", "text", "secret");
  r.auth = {"bearer", "", "", "tok", "", ""};
  auto saved = add(r);
  auto a = srv_->Dispatch(get("/s"), "http");
  EXPECT_EQ(a.response.Status, 401);
  EXPECT_EQ(a.response.Body, "Tavolin: unauthorized: no Authorization header (expected Bearer)\n");
  EXPECT_EQ(header(a.response, "WWW-Authenticate"), "Bearer realm=\"Tavolin\"");
  EXPECT_EQ(a.entry.RouteID, saved.ID);
  EXPECT_EQ(a.entry.RouteName, "Secret");
  EXPECT_EQ(a.entry.Error, "auth: no Authorization header (expected Bearer)");

  auto ok = get("/s");
  ok.Headers["Authorization"].push_back("Bearer tok");
  EXPECT_EQ(srv_->Dispatch(ok, "http").response.Body, "secret");
}

TEST_F(ServerTest, ReloadMakesEditsLiveAndKeepsTableOnError) {
  auto r = add(staticRoute("A", "/a", "text", "one"));
  EXPECT_EQ(srv_->Dispatch(get("/a"), "http").response.Body, "one");
  // Changing the saved copy keeps its ID, so SaveRoute updates the route instead of adding a
  // second one for /a.
  r.Script = "two";
  ASSERT_TRUE(st_->SaveRoute(r).has_value());
  EXPECT_EQ(srv_->Dispatch(get("/a"), "http").response.Body, "one");  // not yet rebuilt
  ASSERT_TRUE(srv_->Reload().has_value());
  EXPECT_EQ(srv_->Dispatch(get("/a"), "http").response.Body, "two");

  // Closing the store is a simple way to make the next Reload fail. The server must then go on
  // answering from the last good table, so the body is still "two".
  ASSERT_TRUE(st_->Close().has_value());
  auto failed = srv_->Reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(srv_->Dispatch(get("/a"), "http").response.Body, "two");
}

TEST_F(ServerTest, LogEvictsOldestAndNeverReusesIDs) {
  add(staticRoute("A", "/a", "text", "a"));
  // One more than the log holds: ids 1 to 301 are given out and id 1 is dropped.
  for (int i = 0; i < 301; ++i) srv_->Dispatch(get("/a"), "http");
  auto log = srv_->Log();
  ASSERT_EQ(log.size(), 300u);
  EXPECT_EQ(log.front().ID, 2);
  EXPECT_EQ(log.back().ID, 301);
  auto gone = srv_->Replay(1);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "request is no longer in the log");
  // The replay is recorded like any other request and takes id 302, which is why the last dispatch
  // in this test gets 303.
  EXPECT_TRUE(srv_->Replay(2).has_value());  // id 302

  srv_->ClearLog();
  EXPECT_TRUE(srv_->Log().empty());
  // Id 2 was pushed out by the replay, the other two were removed by ClearLog, and the message is
  // the same for both. Clearing does not restart the numbering, so an old id cannot come to mean a
  // newer request.
  for (int64_t id : {int64_t(2), int64_t(301), int64_t(302)}) {
    auto r = srv_->Replay(id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "request is no longer in the log");
  }
  EXPECT_EQ(srv_->Dispatch(get("/a"), "http").entry.ID, 303);
}

TEST_F(ServerTest, LogFromManyThreadsKeepsTheNewestInOrder) {
  add(staticRoute("A", "/a", "text", "a"));
  // Threads record side by side, then a short-lived one and this one: the
  // log holds exactly the newest 300, in id order, whoever recorded them.
  constexpr int kThreads = 6, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) srv_->Dispatch(get("/a"), "http");
    });
  }
  // Joining before the next thread starts fixes the numbering: these threads use ids 1 to 900 in
  // some order, and the short-lived thread then gets exactly 901.
  for (auto& t : threads) t.join();
  std::thread([&] { srv_->Dispatch(get("/a"), "http"); }).join();
  for (int i = 0; i < 299; ++i) srv_->Dispatch(get("/a"), "http");

  // 6 * 150 is 900, one more from the short-lived thread and 299 from this one make 1200. The log
  // then holds 901 to 1200, so its oldest entry comes from a thread that has already ended.
  const int64_t last = kThreads * kEach + 300;
  auto log = srv_->Log();
  ASSERT_EQ(log.size(), 300u);
  for (size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].ID, last - 299 + int64_t(i));
  EXPECT_TRUE(srv_->Replay(last - 299).has_value());  // the short-lived thread's
  auto gone = srv_->Replay(last - 300);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "request is no longer in the log");
}

TEST_F(ServerTest, OnEntrySeesEachRecordedEntry) {
  add(staticRoute("A", "/a", "text", "a"));
  std::vector<int64_t> seen;
  // The callback writes to a local vector without a lock, which works because the test dispatches
  // from this one thread. The vector is read right after Dispatch, so the callback must have run
  // by the time Dispatch returns. The unmatched /b is reported too.
  srv_->OnEntry([&](const std::shared_ptr<const Entry>& e) { seen.push_back(e->ID); });
  srv_->Dispatch(get("/a"), "http");
  srv_->Dispatch(get("/b"), "http");
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2}));
}

TEST_F(ServerTest, BigBodiesAreCutInTheLogButKeptForReplay) {
  add(staticRoute("A", "/a", "text", "a"));
  auto req = get("/a");
  req.Method = "POST";
  // One byte over the limit, so the log text is cut while the request itself is not.
  req.Body = std::string((1 << 20) + 1, 'x');
  auto a = srv_->Dispatch(req, "http");
  EXPECT_TRUE(a.entry.Truncated);
  EXPECT_FALSE(a.entry.ReqBodyBase64);
  EXPECT_EQ(a.entry.ReqBody.size(), size_t(1) << 20);
  auto again = srv_->Replay(a.entry.ID);
  ASSERT_TRUE(again.has_value());
  // This shows that the whole body was replayed. Had the cut text been sent again, it would be
  // exactly 1 MiB and would not count as truncated.
  EXPECT_TRUE(again->Truncated);
  EXPECT_EQ(again->Source, "replay");
}

// Checks that a replay repeats the request as it first came, including scheme, host and remote
// address. Only the source and the id tell the two entries apart.
TEST_F(ServerTest, ReplayKeepsTheRequest) {
  add(staticRoute("A", "/a", "text", "a"));
  engine::Request req = get("/a", "shop.lan:8443", "q=1");
  req.Scheme = "https";
  req.Method = "PUT";
  req.Body = "payload";
  req.Headers["X-One"] = {"1", "2"};
  auto first = srv_->Dispatch(req, "https");
  auto r = srv_->Replay(first.entry.ID);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->ID, first.entry.ID);
  EXPECT_EQ(r->Source, "replay");
  EXPECT_EQ(r->Scheme, "https");
  EXPECT_EQ(r->Method, "PUT");
  EXPECT_EQ(r->Host, "shop.lan:8443");
  EXPECT_EQ(r->URL, "/a?q=1");
  EXPECT_EQ(r->RemoteAddr, "127.0.0.1:5555");
  EXPECT_EQ(r->ReqBody, "payload");
  ASSERT_TRUE(r->ReqHeaders);
  EXPECT_EQ(r->ReqHeaders->at("X-One"), (std::vector<std::string>{"1", "2"}));
  // Equal contents but different pointers: the replayed entry owns its own header map and does not
  // depend on the first one.
  EXPECT_NE(r->ReqHeaders.get(), first.entry.ReqHeaders.get());
  // The replay is replayable too.
  auto rr = srv_->Replay(r->ID);
  ASSERT_TRUE(rr.has_value());
  EXPECT_EQ(rr->URL, "/a?q=1");
}

TEST_F(ServerTest, ComposeBuildsTheRequest) {
  // Both routes match any path, so the body tells which one was chosen: "api" proves that the host
  // from the URL was used for matching, since a named host wins over any host.
  auto apiRoute = staticRoute("Api", "/*", "text", "api");
  apiRoute.Host = "api.test";
  add(apiRoute);
  add(staticRoute("Any", "/*", "text", "any"));

  struct Case {
    std::string name;
    ComposeRequest in;
    std::string method, scheme, host, url, body;
    std::vector<std::pair<std::string, std::vector<std::string>>> headers;
  };
  // An empty method becomes GET and a missing scheme http; "localhost:8787/..." must not be read
  // as a scheme named "localhost". Outer spaces are trimmed, the fragment is dropped, and the
  // logged path is decoded, so "/a%20b" shows as "/a b". Header lines may end in LF or CR LF,
  // blank ones are skipped, and names that differ only in case collect their values in order.
  const std::vector<Case> cases = {
      {"no scheme", {"", "localhost:8787/hello/bob?x=1", "", ""}, "GET", "http", "localhost:8787", "/hello/bob?x=1",
       "any", {}},
      {"no path", {"get", "http://localhost", "", ""}, "GET", "http", "localhost", "/", "any", {}},
      {"escaped path", {" post ", "http://localhost/a%20b", "", "data"}, "POST", "http", "localhost", "/a b", "any",
       {}},
      {"https and fragment", {"", "  https://api.test/x?y=2#frag ", "", ""}, "GET", "https", "api.test", "/x?y=2",
       "api", {}},
      {"headers", {"", "http://localhost/", "Accept: a\n\nX-Y:  z \r\ncontent-type: a\nContent-Type: b\r\n", ""},
       "GET", "http", "localhost", "/", "any",
       {{"Accept", {"a"}}, {"Content-Type", {"a", "b"}}, {"X-Y", {"z"}}}},
      {"empty name", {"", "http://localhost/", ": v", ""}, "GET", "http", "localhost", "/", "any", {{"", {"v"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = srv_->Compose(c.in);
    ASSERT_TRUE(e.has_value()) << e.error().message();
    EXPECT_EQ(e->Source, "composer");
    EXPECT_EQ(e->RemoteAddr, "composer");
    EXPECT_EQ(e->Method, c.method);
    EXPECT_EQ(e->Scheme, c.scheme);
    EXPECT_EQ(e->Host, c.host);
    EXPECT_EQ(e->URL, c.url);
    EXPECT_EQ(e->RespBody, c.body);
    EXPECT_EQ(e->ReqBody, c.in.Body);
    engine::Headers want(c.headers.begin(), c.headers.end());
    // The entry may hold no header map at all when none were given. Treating that as an empty map
    // lets one comparison serve all the rows.
    engine::Headers got = e->ReqHeaders ? *e->ReqHeaders : engine::Headers{};
    EXPECT_EQ(got, want);
  }
}

TEST_F(ServerTest, ComposeErrorsDispatchNothing) {
  // The quoted line in a message is trimmed and its quotes are escaped, so the tab in the third
  // case is gone. The second case has a good header before the bad one, yet the request as a whole
  // is refused.
  const std::pair<ComposeRequest, std::string> cases[] = {
      {{"", "/just/a/path", "", ""}, "URL needs a host, e.g. http://localhost/path"},
      {{"", "http://localhost/", "Accept: a\noops", ""}, "bad header line \"oops\" (want Name: value)"},
      {{"", "http://localhost/", "say \"hi\"\t", ""}, "bad header line \"say \\\"hi\\\"\" (want Name: value)"},
  };
  for (const auto& [in, message] : cases) {
    SCOPED_TRACE(message);
    auto e = srv_->Compose(in);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), message);
  }
  auto bad = srv_->Compose({"", "http://local host/", "", ""});
  ASSERT_FALSE(bad.has_value());
  // For a URL that cannot be parsed, the test asks only that the message contains the URL as
  // typed, and leaves the rest of the wording open.
  EXPECT_NE(bad.error().message().find("http://local host/"), std::string::npos) << bad.error().message();
  // None of the failed calls above may leave an entry, so the input has to be checked before
  // anything is dispatched.
  EXPECT_TRUE(srv_->Log().empty());
}

TEST_F(ServerTest, SettingsLoadDefaultsAndRoundTrip) {
  // A store with nothing saved gives the defaults. An address later saved as empty must stay empty
  // and not turn back into the default, which the round trip below checks.
  Settings fresh = srv_->LoadSettings();
  EXPECT_EQ(fresh.HTTPAddr, "127.0.0.1:8787");
  EXPECT_EQ(fresh.HTTPSAddr, "");
  EXPECT_EQ(fresh.TimeoutMs, 10000);
  EXPECT_FALSE(fresh.UPnPHTTP);
  EXPECT_FALSE(fresh.UPnPHTTPS);
  EXPECT_EQ(fresh.UPnPHTTPPort, 0);

  Settings s;
  s.HTTPAddr = "";
  s.HTTPSAddr = "127.0.0.1:8443";
  // A timeout of 0 is replaced by the default when saving, so the store itself holds "10000" and
  // not "0".
  s.TimeoutMs = 0;
  s.UPnPHTTPS = true;
  // A port given by the user is kept, and its auto flag stays off. The flag is for a port picked
  // by the server.
  s.UPnPHTTPSPort = 9443;
  ASSERT_TRUE(srv_->SaveSettings(s).has_value());
  Settings got = srv_->LoadSettings();
  EXPECT_EQ(got.HTTPAddr, "");
  EXPECT_EQ(got.TimeoutMs, 10000);
  EXPECT_TRUE(got.UPnPHTTPS);
  EXPECT_EQ(got.UPnPHTTPSPort, 9443);
  EXPECT_FALSE(got.UPnPHTTPSPortAuto);
  // "?" is the fallback for a missing key, so these lines prove that a switch which is off is
  // really written as "0".
  EXPECT_EQ(st_->GetSetting("upnp_https", "?"), "1");
  EXPECT_EQ(st_->GetSetting("upnp_http", "?"), "0");
  EXPECT_EQ(st_->GetSetting("timeout_ms", "?"), "10000");

  EXPECT_EQ(st_->GetSetting("cors", "?"), "0");
  EXPECT_FALSE(got.Cors);

  json::object o = ToJSON(got);
  auto back = SettingsFromJSON(o);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, got);

  s.Cors = true;
  ASSERT_TRUE(srv_->SaveSettings(s).has_value());
  EXPECT_EQ(st_->GetSetting("cors", "?"), "1");
  EXPECT_TRUE(srv_->LoadSettings().Cors);
  EXPECT_TRUE(ToJSON(srv_->LoadSettings()).at("cors").as_bool());
}

// Forwarding switched on with port 0 asks for a random port. The picked one is stored with its
// auto flag, so later loads return the same number.
TEST_F(ServerTest, SettingsPickAndCheckRouterPorts) {
  Settings s = srv_->LoadSettings();
  s.UPnPHTTP = true;
  ASSERT_TRUE(srv_->SaveSettings(s).has_value());
  Settings got = srv_->LoadSettings();
  EXPECT_TRUE(got.UPnPHTTPPortAuto);
  EXPECT_GE(got.UPnPHTTPPort, 20000);
  EXPECT_LE(got.UPnPHTTPPort, 60999);
  EXPECT_EQ(st_->GetSetting("upnp_http_port_auto", "?"), "1");

  for (int64_t port : {int64_t(70000), int64_t(-1)}) {
    SCOPED_TRACE(port);
    Settings bad = got;
    // A valid change is put beside the bad port. If saving wrote values before checking the ports,
    // this address would show up in the comparison at the end of the loop.
    bad.HTTPAddr = "changed:1";
    bad.UPnPHTTPSPort = port;
    auto r = srv_->SaveSettings(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "router port " + std::to_string(port) +
                                       " is out of range (1-65535, or empty for a random one)");
    EXPECT_EQ(srv_->LoadSettings(), got);
  }
}

TEST_F(ServerTest, SettingsForwardingFlagFollowsThePortWhenAbsent) {
  // The port is stored without its switch, and the port alone must count as forwarding turned on.
  // An explicit "0" written further down takes precedence over it. A timeout that is not a number
  // falls back to 10000.
  ASSERT_TRUE(st_->SetSetting("upnp_http_port", "8080").has_value());
  ASSERT_TRUE(st_->SetSetting("timeout_ms", "soon").has_value());
  Settings s = srv_->LoadSettings();
  EXPECT_TRUE(s.UPnPHTTP);
  EXPECT_EQ(s.UPnPHTTPPort, 8080);
  EXPECT_EQ(s.TimeoutMs, 10000);
  ASSERT_TRUE(st_->SetSetting("upnp_http", "0").has_value());
  EXPECT_FALSE(srv_->LoadSettings().UPnPHTTP);

  ASSERT_TRUE(srv_->SetUPnPPort("HTTPS", 4443).has_value());
  ASSERT_TRUE(srv_->SetUPnPPort("HTTP", 4080).has_value());
  // A scheme other than "HTTPS" is written to the HTTP port, so this call replaces the 4080 saved
  // just before.
  ASSERT_TRUE(srv_->SetUPnPPort("other", 4081).has_value());
  EXPECT_EQ(st_->GetSetting("upnp_https_port", "?"), "4443");
  EXPECT_EQ(st_->GetSetting("upnp_http_port", "?"), "4081");
}

TEST_F(ServerTest, ApplyReportsBoundAddressesAndErrors) {
  EXPECT_EQ(srv_->Status(), server::Status{});
  Settings s;
  // Port 0 lets the system pick a free one, so the test does not depend on a fixed port. The
  // status must then give the real port, which the second server uses below.
  s.HTTPAddr = "127.0.0.1:0";
  s.HTTPSAddr = "127.0.0.1:0";
  s.TimeoutMs = 2500;
  server::Status st = srv_->Apply(s);
  ASSERT_EQ(st.HTTPError, "");
  EXPECT_EQ(st.HTTPAddr.rfind("127.0.0.1:", 0), 0u) << st.HTTPAddr;
  EXPECT_NE(st.HTTPAddr, "127.0.0.1:0");
  // One listener failing does not stop the other: the HTTP address is bound although HTTPS reports
  // an error.
  EXPECT_EQ(st.HTTPSError, "https is not available yet");
  EXPECT_EQ(srv_->Status(), st);
  EXPECT_EQ(srv_->Timeout(), std::chrono::milliseconds(2500));

  // A second server on the same address reports the bind error.
  auto other = Server::New(*st_);
  Settings same;
  same.HTTPAddr = st.HTTPAddr;
  server::Status taken = other->Apply(same);
  EXPECT_EQ(taken.HTTPAddr, "");
  EXPECT_EQ(taken.HTTPError, "listen tcp " + st.HTTPAddr + ": bind: address already in use");

  Settings bad;
  // Without a port the address is refused before any bind, and the message says so instead of
  // naming a system error.
  bad.HTTPAddr = "127.0.0.1";
  EXPECT_EQ(other->Apply(bad).HTTPError, "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  // After Stop the status equals a new server's: no addresses and no errors, the HTTPS one
  // included.
  srv_->Stop();
  EXPECT_EQ(srv_->Status(), server::Status{});
}

TEST_F(ServerTest, ReloadCompilesChangedScriptsTogetherAndKeepsTheRest) {
  // Ten top levels that never end: each trial run takes its whole 2 s.
  // Compiled one after another they would take 20 s.
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  std::vector<store::Route> routes;
  for (int i = 0; i < 10; ++i) {
    store::Route r;
    r.Name = "Endless " + std::to_string(i);
    r.Path = "/endless/" + std::to_string(i);
    r.Script = "while (true) {}\nexport default () => 'never'";
    r.Enabled = true;
    // Saved without add(), which would reload after each route and compile them one at a time.
    // This way a single Reload meets all ten.
    auto saved = st_->SaveRoute(r);
    ASSERT_TRUE(saved.has_value());
    routes.push_back(*saved);
  }
  auto timedReload = [&] {
    auto t0 = Clock::now();
    EXPECT_TRUE(srv_->Reload().has_value());
    return Clock::now() - t0;
  };
  // A failed compile shows up as the Error of the entry when its route is asked. Collecting the
  // errors in route order lets later reloads be compared with the first by index.
  auto errors = [&] {
    std::vector<std::string> out;
    for (const auto& r : routes) out.push_back(srv_->Dispatch(get(r.Path), "http").entry.Error);
    return out;
  };

  // Eight seconds lies well above one 2 s run, to allow for fewer cores than scripts, and well
  // below the 20 s of running them in turn.
  EXPECT_LT(timedReload(), 8s);
  auto first = errors();
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    // The cache knows each script by its file name too: each error names its own.
    EXPECT_NE(first[i].find("timeout at route-" + std::to_string(routes[i].ID) + ".js:"), std::string::npos)
        << first[i];
  }

  EXPECT_LT(timedReload(), 1500ms);  // nothing changed: nothing compiles (one would take 2 s)
  EXPECT_EQ(errors(), first);

  routes[3].Script = "export default () => 'changed'";
  ASSERT_TRUE(st_->SaveRoute(routes[3]).has_value());
  // The other nine still end in their timeout error. If even one of them were compiled again, it
  // would take about 2 s and break this limit.
  EXPECT_LT(timedReload(), 1500ms);  // only the changed one compiles
  auto a = srv_->Dispatch(get(routes[3].Path), "http");
  EXPECT_EQ(a.response.Status, 200);
  EXPECT_EQ(a.response.Body, "changed");
  auto now = errors();
  for (size_t i = 0; i < routes.size(); ++i) {
    if (i == 3) continue;
    EXPECT_EQ(now[i], first[i]);
  }

  // A route left out of a listing is compiled afresh when it comes back.
  routes[5].Enabled = false;
  ASSERT_TRUE(st_->SaveRoute(routes[5]).has_value());
  EXPECT_LT(timedReload(), 1500ms);
  EXPECT_EQ(srv_->Dispatch(get(routes[5].Path), "http").response.Status, 404);
  routes[5].Enabled = true;
  ASSERT_TRUE(st_->SaveRoute(routes[5]).has_value());
  // Here the time is a lower bound: a reload faster than 1.5 s would mean that the old result was
  // still in the cache.
  EXPECT_GE(timedReload(), 1500ms);
  EXPECT_EQ(srv_->Dispatch(get(routes[5].Path), "http").entry.Error, first[5]);
}

// A pool that ends while an accept waits: the waiting handler sits on the
// first context and holds the socket it was to fill, made on another, and
// the acceptor it keeps alive belongs to the first. Ending the pool must
// drop the handler while both contexts still exist (AddressSanitizer reads
// a freed socket service otherwise).
TEST(IOPool, EndsWhileAnAcceptWaitsWithASocketOfAnotherContext) {
  namespace net = boost::asio;
  using net::ip::tcp;
  auto pool = std::make_unique<IOPool>(2, 2);
  // The acceptor is shared so that the handler can own it. Port 0 takes any free port; the test
  // does not need to know which, since nobody connects.
  auto acceptor = std::make_shared<tcp::acceptor>(pool->context(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  net::io_context& first = pool->next();
  net::io_context& other = pool->next();
  // These two checks secure the setup: next() hands out the contexts in turn, beginning with the
  // one from context(), and the test proves its point only if acceptor and socket belong to
  // different ones.
  ASSERT_EQ(&first, &pool->context());
  ASSERT_NE(&other, &first);
  // Declared after the pool but still alive when pool.reset() runs below, so the handler's
  // reference to it stays valid while the pool shuts down.
  bool ran = false;
  // Passing the other context makes the accepted socket belong to it, while the wait itself stays
  // with the acceptor's context. The handler's copy of the pointer keeps the acceptor alive from
  // here on.
  acceptor->async_accept(other, [acceptor, &ran](boost::system::error_code, tcp::socket) { ran = true; });
  acceptor.reset();  // the waiting handler holds the last reference
  // Ends the pool with the accept still pending. Destroying the handler releases the acceptor and
  // the unused socket, and each needs its own context to do that.
  pool.reset();
  EXPECT_FALSE(ran);  // nobody connected: the handler is dropped, not run
}

}  // namespace
}  // namespace tavolin::server
