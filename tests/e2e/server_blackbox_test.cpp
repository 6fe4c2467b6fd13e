// build/tavolin as a user runs it: headless, on a database of the test's
// making, driven over loopback with raw sockets and curl.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

store::Route makeRoute(std::string name, std::string path, std::string type, std::string script) {
  store::Route r;
  r.Name = std::move(name);
  r.Path = std::move(path);
  r.Type = std::move(type);
  r.Script = std::move(script);
  r.Enabled = true;
  return r;
}

class ServerBinary : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("data/tavolin.db"); }

  /// Writes the listener address (port 0) and whatever `fill` adds.
  void prepare(const std::function<void(store::Store&)>& fill = {}) {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    if (fill) fill(**st);
    ASSERT_TRUE((*st)->Close().has_value());
  }

  int64_t addRoute(store::Store& st, store::Route r) {
    auto saved = st.SaveRoute(std::move(r));
    EXPECT_TRUE(saved.has_value());
    return saved ? saved->ID : 0;
  }

  /// Starts build/tavolin on db() with `env` added to its environment.
  void start(std::map<std::string, std::string> env = {}) {
    env["TAVOLIN_DB"] = db();
    proc_ = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env), dir_.file("stderr.txt"));
    auto line = proc_->waitLine("http: listening on ");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    addr_ = line->substr(std::string("http: listening on ").size());
  }

  std::string url(const std::string& path) const { return "http://" + addr_ + path; }

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string addr_;
};

TEST(ServerBinaryCLI, HelpVersionAndFatalErrors) {
  TempDir dir;
  {
    Process p({"--help"}, {}, dir.file("err"));
    EXPECT_TRUE(p.waitLine("Usage: tavolin").has_value());
    EXPECT_EQ(p.wait(), 0);
  }
  {
    Process p({"--version"}, {}, dir.file("err"));
    EXPECT_TRUE(p.waitLine("tavolin 0.").has_value());
    EXPECT_EQ(p.wait(), 0);
  }
  // A file where a directory should be: the data directory cannot be made.
  std::ofstream(dir.file("plain")) << "x";
  {
    Process p({"--headless"}, {{"TAVOLIN_DB", dir.file("plain/sub/t.db")}}, dir.file("err"));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(readFile(dir.file("err")), "create data dir: mkdir " + dir.file("plain") + ": not a directory\n");
  }
  // A directory where the database should be.
  std::filesystem::create_directories(dir.file("isdir"));
  {
    Process p({"--headless"}, {{"TAVOLIN_DB", dir.file("isdir")}}, dir.file("err"));
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(readFile(dir.file("err")).rfind("open database: ", 0), 0u) << readFile(dir.file("err"));
  }
}

TEST_F(ServerBinary, FirstRunSeedsHelloIntoA0700Directory) {
  // A fresh path: start-up makes the directories, the database and the
  // route. The default address may be taken on this machine; either way
  // the program reports its listener and keeps running.
  std::string path = dir_.file("new/nested/tavolin.db");
  {
    Process p({"--headless"}, {{"TAVOLIN_DB", path}}, dir_.file("err"));
    ASSERT_TRUE(p.waitLine("http: ").has_value());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_TRUE(p.waitLine("stopped").has_value());
  }
  struct stat sb {};
  ASSERT_EQ(stat(dir_.file("new/nested").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(dir_.file("new").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto st = store::Store::Open(path);
    ASSERT_TRUE(st.has_value());
    auto routes = (*st)->ListRoutes();
    ASSERT_TRUE(routes.has_value());
    ASSERT_EQ(routes->size(), 1u);
    EXPECT_EQ((*routes)[0].Name, "Hello");
    EXPECT_EQ((*routes)[0].Path, "/hello/:name");
    EXPECT_EQ((*routes)[0].Script.size(), 702u);
    EXPECT_EQ((*st)->GetSetting("seeded", ""), "1");
    if (run == 0) {
      // Every route deleted: a restart does not bring Hello back.
      ASSERT_TRUE((*st)->DeleteRoute((*routes)[0].ID).has_value());
      ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
      (void)(*st)->Close();
      Process p({"--headless"}, {{"TAVOLIN_DB", path}}, dir_.file("err"));
      ASSERT_TRUE(p.waitLine("http: ").has_value());
      p.signal(SIGINT);
      EXPECT_EQ(p.wait(), 0);
      auto again = store::Store::Open(path);
      ASSERT_TRUE(again.has_value());
      EXPECT_TRUE((*again)->ListRoutes()->empty());
      break;
    }
  }
}

// A data directory that was there already (and that others may enter):
// the database and its -wal and -shm files, which hold route credentials,
// are still the user's alone under the common umask 022.
TEST(ServerBinaryCLI, DatabaseFilesAreTheUsersAloneInAnExistingDataDir) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("data/tavolin"));
  std::filesystem::permissions(dir.file("data/tavolin"), std::filesystem::perms(0755));
  const mode_t saved = umask(022);
  Process p({"--headless", "--http", "127.0.0.1:0"},
            {{"XDG_DATA_HOME", dir.file("data")}, {"HOME", dir.file("home")}, {"TAVOLIN_BRIDGE_ADDR", ""}},
            dir.file("err"), {"TAVOLIN_DB"});
  umask(saved);
  ASSERT_TRUE(p.waitLine("http: listening on ").has_value()) << readFile(dir.file("err"));
  for (const char* name : {"tavolin.db", "tavolin.db-wal", "tavolin.db-shm"}) {
    SCOPED_TRACE(name);
    struct stat sb {};
    ASSERT_EQ(stat(dir.file(std::string("data/tavolin/") + name).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0);
}

TEST_F(ServerBinary, HelloCountsVisits) {
  prepare();
  start();
  EXPECT_EQ(curl(url("/hello/ana")), "{\"hello\":\"ana\",\"visits\":1}");
  EXPECT_EQ(curl(url("/hello/ana")), "{\"hello\":\"ana\",\"visits\":2}");
  std::string head = curl("-i " + url("/hello/J%C3%BCrgen"));
  EXPECT_NE(head.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("{\"hello\":\"J\xC3\xBCrgen\",\"visits\":3}"), std::string::npos) << head;
}

TEST_F(ServerBinary, AnswersOfTheTable) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Json", "/json", "json", "{\"ok\":true}"));
    auto secret = makeRoute("Secret", "/secret", "text", "s3cret");
    secret.auth = {"basic", "u", "p", "", "", ""};
    addRoute(st, secret);
    addRoute(st, makeRoute("Headers", "/headers", "",
                           "export default () => ({ status: 203, headers: { \"x-trace-id\": \"abc\", \"bad name\": \"x\","
                           " \"x-split\": \"a\\r\\nSet-Cookie: evil=1\", \"content-length\": \"99\" }, body: \"hi\" })"));
    addRoute(st, makeRoute("Broken", "/broken", "", "export default (req, ctx) => {"));
    addRoute(st, makeRoute("Throws", "/throws", "", "export default () => { throw new Error(\"boom\") }"));
    auto getOnly = makeRoute("GetOnly", "/get-only", "text", "got");
    getOnly.Method = "GET";
    addRoute(st, getOnly);
  });
  start();

  std::string nf = curl("-i -H 'Host: localhost:8787' " + url("/x?y=1"));
  EXPECT_EQ(nf.substr(0, nf.find("\r\n")), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(nf.substr(nf.find("\r\n\r\n") + 4), "Tavolin: no route matches GET localhost/x\n");

  EXPECT_EQ(curl(url("/json")), "{\"ok\":true}");

  std::string refused = curl("-i " + url("/secret"));
  EXPECT_NE(refused.find("HTTP/1.1 401 Unauthorized\r\n"), std::string::npos) << refused;
  EXPECT_NE(refused.find("Www-Authenticate: Basic realm=\"Tavolin\", charset=\"UTF-8\"\r\n"), std::string::npos)
      << refused;
  EXPECT_NE(refused.find("Tavolin: unauthorized: no Authorization header (expected Basic)\n"), std::string::npos);
  EXPECT_EQ(curl("-u u:p " + url("/secret")), "s3cret");
  EXPECT_EQ(curl("-u eve:p " + url("/secret")), "Tavolin: unauthorized: wrong username or password for user \"eve\"\n");

  // Header names reach the client in canonical form.
  auto h = roundTrip(addr_, "GET /headers HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.status, 203);
  EXPECT_NE(h.head.find("\r\nX-Trace-Id: abc\r\n"), std::string::npos) << h.head;
  // A name that cannot be written is left out, a line break cannot start a
  // header of its own, and the framing is the server's.
  EXPECT_EQ(h.head.find("bad name"), std::string::npos) << h.head;
  EXPECT_NE(h.head.find("\r\nX-Split: a  Set-Cookie: evil=1\r\n"), std::string::npos) << h.head;
  EXPECT_EQ(h.head.find("\r\nSet-Cookie"), std::string::npos) << h.head;
  EXPECT_NE(h.head.find("\r\nContent-Length: 2\r\n"), std::string::npos) << h.head;
  EXPECT_EQ(h.head.find("99"), std::string::npos) << h.head;
  EXPECT_EQ(h.body, "hi");

  std::string broken = curl("-i " + url("/broken"));
  EXPECT_NE(broken.find("HTTP/1.1 500 Internal Server Error\r\n"), std::string::npos) << broken;
  EXPECT_NE(broken.find("Tavolin: script does not compile: "), std::string::npos) << broken;
  std::string thrown = curl("-i " + url("/throws"));
  EXPECT_NE(thrown.find("Tavolin: script error: "), std::string::npos) << thrown;
  EXPECT_NE(thrown.find("boom"), std::string::npos) << thrown;

  // HEAD runs the route but sends no body; a "GET" route does not take HEAD.
  auto head = roundTrip(addr_, "HEAD /json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true);
  ASSERT_TRUE(head.ok);
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.head.find("\r\nContent-Length: 11\r\n"), std::string::npos) << head.head;
  EXPECT_NE(head.head.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << head.head;
  int fd = dial(addr_);
  sendAll(fd, "HEAD /json HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string all;
  char buf[4096];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
  close(fd);
  EXPECT_EQ(all.substr(all.find("\r\n\r\n") + 4), "");  // nothing after the header
  auto headGet = roundTrip(addr_, "HEAD /get-only HTTP/1.1\r\nHost: a\r\n\r\n", true);
  EXPECT_EQ(headGet.status, 404);
}

TEST_F(ServerBinary, BodyLimits) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Sink", "/sink", "text", "taken")); });
  start();
  std::string exact = dir_.file("exact.bin");
  std::string over = dir_.file("over.bin");
  {
    std::ofstream(exact, std::ios::binary) << std::string(16u << 20, 'a');
    std::ofstream(over, std::ios::binary) << std::string((16u << 20) + 1, 'a');
  }
  EXPECT_EQ(curl("--data-binary @" + exact + " " + url("/sink")), "taken");
  std::string refused = curl("-i --data-binary @" + over + " " + url("/sink"));
  EXPECT_NE(refused.find("HTTP/1.1 413 Payload Too Large\r\n"), std::string::npos) << refused.substr(0, 300);
  EXPECT_NE(refused.find("X-Content-Type-Options: nosniff\r\n"), std::string::npos);
  EXPECT_NE(refused.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(refused.substr(refused.find("\r\n\r\n") + 4), "Tavolin: request body too large\n");
  // Without Expect: the refusal comes as soon as the header is read.
  auto r = roundTrip(addr_, "POST /sink HTTP/1.1\r\nHost: a\r\nContent-Length: 16777217\r\n\r\n");
  EXPECT_EQ(r.status, 413);
  // Chunked bodies are counted too.
  int fd = dial(addr_);
  sendAll(fd, "POST /sink HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n");
  std::string chunk = "100000\r\n" + std::string(1 << 20, 'b') + "\r\n";
  for (int i = 0; i < 17; ++i) {
    if (!sendAll(fd, chunk)) break;
  }
  std::string buffer;
  EXPECT_EQ(readResponse(fd, buffer).status, 413);
  close(fd);
}

TEST_F(ServerBinary, MalformedRequestsGet400AndCloseOnlyThatConnection) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Ok", "/ok", "text", "ok")); });
  start();
  int keep = dial(addr_);
  std::string keepBuf;
  ASSERT_TRUE(sendAll(keep, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(readResponse(keep, keepBuf).body, "ok");

  struct Bad {
    const char* request;
    const char* answer;  // how the answer's text begins
  };
  const Bad bad[] = {
      {"GARBAGE\r\n\r\n", "Tavolin: bad request: "},
      {"GET /ok HTTP/9.9\r\nHost: a\r\n\r\n", "Tavolin: bad request: "},
      {"GET /ok HTTP/1.1\r\nBad Header\r\n\r\n", "Tavolin: bad request: "},
      {"GET /ok HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n", "Tavolin: bad request: "},
      // The header is fine, the chunk size is not.
      {"POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "Tavolin: reading body: "},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.request);
    int fd = dial(addr_);
    ASSERT_TRUE(sendAll(fd, b.request));
    std::string buffer;
    HTTPResponse r = readResponse(fd, buffer);
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.body.rfind(b.answer, 0), 0u) << r.body;
    EXPECT_TRUE(closedByPeer(fd));
    close(fd);
  }
  // A header block above 1 MiB.
  int big = dial(addr_);
  sendAll(big, "GET /ok HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string((1 << 20) + 8192, 'x') + "\r\n\r\n");
  std::string bigBuf;
  EXPECT_EQ(readResponse(big, bigBuf).status, 431);
  close(big);

  // The first connection still works, pipelined requests included.
  ASSERT_TRUE(sendAll(keep, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\nGET /nope HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(readResponse(keep, keepBuf).body, "ok");
  EXPECT_EQ(readResponse(keep, keepBuf).status, 404);
  close(keep);
}

TEST_F(ServerBinary, TheRequestDecidesWhetherTheConnectionStays) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Ok", "/ok", "text", "ok"));
  });
  start();
  struct Case {
    std::string request, connectionHeader;  // the answer's Connection header, "" for none
    bool stays;
  };
  const Case cases[] = {
      {"GET /ok HTTP/1.1\r\nHost: a\r\n\r\n", "", true},
      {"GET /ok HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", "close", false},
      {"GET /ok HTTP/1.0\r\nHost: a\r\n\r\n", "close", false},
      {"GET /ok HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", "keep-alive", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = dial(addr_);
    ASSERT_TRUE(sendAll(fd, c.request));
    std::string buffer;
    HTTPResponse r = readResponse(fd, buffer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body, "ok");
    size_t at = r.head.find("\r\nConnection: ");
    std::string got = at == std::string::npos ? "" : r.head.substr(at + 14, r.head.find("\r\n", at + 2) - at - 14);
    EXPECT_EQ(got, c.connectionHeader) << r.head;
    EXPECT_EQ(closedByPeer(fd, std::chrono::milliseconds(300)), !c.stays);
    close(fd);
  }
}

TEST_F(ServerBinary, PipelinedAnswersSurviveAFullSocketBuffer) {
  // The client sends many requests and reads nothing until the end, so the
  // server's sends fill the socket and must finish later, in order and
  // whole: bodies copied behind their header (16 KiB) and larger ones.
  std::string small(16 << 10, 's'), large((16 << 10) + 1, 'l');
  small.back() = 'S';
  large.back() = 'L';
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Small", "/small", "text", small));
    addRoute(st, makeRoute("Large", "/large", "text", large));
  });
  start();
  int fd = dial(addr_, 4096);  // a small window: sends stop part way
  constexpr int kRequests = 400;  // about 6.5 MB of answers
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += i % 2 ? "GET /large HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /small HTTP/1.1\r\nHost: a\r\n\r\n";
  }
  ASSERT_TRUE(sendAll(fd, requests));
  // The server waits on a full socket: what it wrote stays queued and stops
  // growing (more answers than the kernel holds for one connection).
  long last = -1;
  int still = 0;
  ASSERT_TRUE(waitUntil([&] {
    long queued = peerSendQueue(fd);
    still = queued > 0 && queued == last ? still + 1 : 0;
    last = queued;
    return still >= 5;
  })) << "the server's queue: " << last;
  std::string buffer;
  for (int i = 0; i < kRequests; ++i) {
    HTTPResponse r = readResponse(fd, buffer);
    ASSERT_EQ(r.status, 200) << "answer " << i;
    ASSERT_TRUE(r.body == (i % 2 ? large : small)) << "answer " << i << " differs, " << r.body.size() << " bytes";
  }
  close(fd);
}

TEST_F(ServerBinary, APipelinedBurstIsAnsweredWholeAndInOrder) {
  // Thousands of requests in a few segments, one carrying a body cut across
  // them, read while they are sent: most answers go out while the next
  // requests already wait in the server's buffer.
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Ok", "/ok", "text", "ok"));
    addRoute(st, makeRoute("Echo", "/echo", "", "export default (req) => ({ body: req.body })"));
  });
  start();
  constexpr int kRequests = 20000;
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    if (i == kRequests / 2) {
      requests += "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello";
    } else {
      requests += i % 3 ? "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n" : "GET /no HTTP/1.1\r\nHost: a\r\n\r\n";
    }
  }
  int fd = dial(addr_);
  std::thread writer([&] { sendAll(fd, requests); });
  std::string buffer;
  for (int i = 0; i < kRequests; ++i) {
    HTTPResponse r = readResponse(fd, buffer);
    if (i == kRequests / 2) {
      ASSERT_EQ(r.body, "hello") << "answer " << i;
    } else {
      ASSERT_EQ(r.status, i % 3 ? 200 : 404) << "answer " << i;
    }
  }
  writer.join();
  close(fd);
}

TEST_F(ServerBinary, RequestsCutAnywhereAreAnsweredWholeAndInOrder) {
  // Bodies of each framing, the interim 100 answer and plain requests, in
  // one pipelined stream sent in pieces of changing sizes: every request
  // line, header block, chunk and body is split somewhere.
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Echo", "/echo", "", "export default (req) => ({ body: req.body })"));
  });
  start();
  struct Kind {
    std::string request, body;
    int status;
  };
  const Kind kinds[] = {
      {"GET /echo HTTP/1.1\r\nHost: a\r\n\r\n", "", 200},
      {"GET /nope HTTP/1.1\r\nHost: a\r\nX-A: 1\r\n\r\n", "Tavolin: no route matches GET a/nope\n", 404},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "hello", 200},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "abcde", 200},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nxyz", "xyz", 200},
  };
  std::vector<const Kind*> order;
  std::string stream;
  for (int i = 0; i < 200; ++i) {
    const Kind& k = kinds[(i * 7 + i / 5) % 5];
    order.push_back(&k);
    stream += k.request;
  }
  int fd = dial(addr_);
  const size_t pieces[] = {1, 2, 7, 40, 3, 300, 11};
  for (size_t at = 0, i = 0; at < stream.size(); at += pieces[i++ % 7]) {
    ASSERT_TRUE(sendAll(fd, std::string_view(stream).substr(at, pieces[i % 7])));
  }
  std::string buffer;
  for (size_t i = 0; i < order.size(); ++i) {
    HTTPResponse r = readResponse(fd, buffer);
    while (r.ok && r.status == 100) r = readResponse(fd, buffer);  // the interim answer
    ASSERT_TRUE(r.ok) << "answer " << i;
    ASSERT_EQ(r.status, order[i]->status) << "answer " << i;
    ASSERT_EQ(r.body, order[i]->body) << "answer " << i;
  }
  close(fd);
}

TEST_F(ServerBinary, ReloadOnSIGHUPMakesEditsLive) {
  int64_t id = 0;
  prepare([&](store::Store& st) {
    id = addRoute(st, makeRoute("Edit", "/edit", "", "export default () => \"v1\""));
  });
  start();
  EXPECT_EQ(curl(url("/edit")), "v1");
  {
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value());
    auto r = (*st)->GetRoute(id);
    ASSERT_TRUE(r.has_value());
    r->Script = "export default () => \"v2\"";
    ASSERT_TRUE((*st)->SaveRoute(*r).has_value());
    (void)(*st)->Close();
  }
  EXPECT_EQ(curl(url("/edit")), "v1");  // not rebuilt yet
  proc_->signal(SIGHUP);
  ASSERT_TRUE(proc_->waitLine("routes reloaded").has_value());
  EXPECT_EQ(curl(url("/edit")), "v2");
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(), 0);
}

// A thousand clients trickling their headers in do not hold up anyone: each
// other client is answered while they still trickle. (How fast: the
// slowloris scenario of bench/faults.py.)
TEST_F(ServerBinary, SlowClientsDoNotDelayOthers) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Ok", "/ok", "text", "ok")); });
  start();
  const std::string req = "GET /ok HTTP/1.1\r\nHost: slow\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 1000; ++i) {
    int fd = dial(addr_);
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> sent{0};  // bytes of the request each slow client has sent
  std::thread trickle([&] {
    for (size_t pos = 0; pos + 1 < req.size() && !stop; ++pos) {
      for (int fd : slow) sendAll(fd, std::string_view(req).substr(pos, 1));
      sent = pos + 1;
      std::this_thread::sleep_for(40ms);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return sent >= 2; }));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    auto r = roundTrip(addr_, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.body, "ok");
    EXPECT_LT(sent.load(), req.size() - 1) << "answered only once the slow clients were done";
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  trickle.join();
  for (int fd : slow) close(fd);
}

// A thousand scripts asleep do not hold up a static route: it answers
// while every one of them still sleeps. Each sleeper notes in its key/value
// store that it began, and sleeps until the test sets "go" there. (How
// fast: the sleepers scenario of bench/faults.py.)
TEST_F(ServerBinary, SleepingScriptsDoNotDelayStaticRoutes) {
  int64_t sleep = 0;
  prepare([&](store::Store& st) {
    ASSERT_TRUE(st.SetSetting("timeout_ms", "120000").has_value());
    addRoute(st, makeRoute("Ok", "/ok", "text", "ok"));
    sleep = addRoute(st, makeRoute("Sleep", "/sleep", "",
                                   "export default (req, ctx) => { ctx.kv.set('began ' + req.query.n, 1);"
                                   " while (!ctx.kv.get('go')) ctx.sleep(1000); return \"slept\" }"));
  });
  start();
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());
#ifdef __SANITIZE_THREAD__
  // ThreadSanitizer slows down sharply with some hundreds of threads alive
  // (each sleeper holds a pool thread): fewer, still many times the cores.
  constexpr int kSleepers = 200;
#else
  constexpr int kSleepers = 1000;
#endif
  std::vector<int> sleepers;
  for (int i = 0; i < kSleepers; ++i) {
    int fd = dial(addr_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /sleep?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    sleepers.push_back(fd);
  }
  ASSERT_TRUE(waitUntil([&] { return kvCount(db(), store::RouteScope(sleep)) == kSleepers; }, 60s));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    auto r = roundTrip(addr_, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(r.body, "ok");
    std::this_thread::sleep_for(100ms);
  }
  // No sleeper has answered yet; once let go, they answer from their scripts.
  std::vector<pollfd> waiting;
  for (int fd : sleepers) waiting.push_back({fd, POLLIN, 0});
  EXPECT_EQ(poll(waiting.data(), waiting.size(), 0), 0);
  EXPECT_EQ(bridgeCall(page, "SetKV", std::to_string(sleep) + ",\"go\",\"true\""), "{\"ok\":true,\"result\":null}");
  std::string buffer;
  auto first = readResponse(sleepers.front(), buffer, false, 30s);
  EXPECT_EQ(first.body, "slept");
  for (int fd : sleepers) close(fd);
}

// TAVOLIN_READ_TIMEOUT_MS shortens the header limit and the body's idle
// limit (30 s each) for the test.
TEST_F(ServerBinary, StalledRequestsAreTimedOut) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Echo", "/echo", "", "export default (req) => ({ body: req.body })"));
  });
  start({{"TAVOLIN_READ_TIMEOUT_MS", "1000"}});
  struct Stall {
    std::string sent;
    int status;  // 0: closed without an answer
  };
  const Stall stalls[] = {
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\nabc", 408},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 408},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 10\r\n\r\n", 408},
      {"POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n", 408},
      {"GET /echo HTTP/1.1\r\nHost: a\r\n", 0},
  };
  std::vector<int> fds;  // all stall at once
  for (const Stall& st : stalls) {
    fds.push_back(dial(addr_));
    ASSERT_TRUE(sendAll(fds.back(), st.sent));
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const Stall& st = stalls[i];
    int fd = fds[i];
    SCOPED_TRACE(st.sent);
    bool closed = false;
    std::string got = readUntilClosed(fd, closed, 8s);
    EXPECT_TRUE(closed);
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    if (got.rfind(interim, 0) == 0) got.erase(0, interim.size());
    if (st.status == 0) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 " + std::to_string(st.status)) << got;
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), "Tavolin: request body timed out\n");
    }
    close(fd);
  }
  // A body that keeps coming, slower than the limit in total but never idle
  // for as long, is read whole.
  int fd = dial(addr_);
  ASSERT_TRUE(sendAll(fd, "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 6\r\n\r\n"));
  for (char c : std::string("abcdef")) {
    std::this_thread::sleep_for(400ms);
    ASSERT_TRUE(sendAll(fd, std::string(1, c)));
  }
  std::string buffer;
  EXPECT_EQ(readResponse(fd, buffer).body, "abcdef");
  close(fd);
}

// Transfer codings that do not end in chunked leave the body's length
// unknown: such a request is refused and its bytes never become a request
// of their own, nor does one that carries Content-Length and chunked.
TEST_F(ServerBinary, AmbiguousBodyFramingIsRefused) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Ok", "/ok", "text", "ok")); });
  start();
  const std::string smuggled = "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n";
  const std::string framings[] = {
      "Transfer-Encoding: identity\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n",
      "Transfer-Encoding: identity\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n",
      "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n",
  };
  for (const std::string& framing : framings) {
    SCOPED_TRACE(framing);
    int fd = dial(addr_);
    ASSERT_TRUE(sendAll(fd, "POST /ok HTTP/1.1\r\nHost: a\r\n" + framing + "\r\n" + smuggled));
    std::string buffer;
    HTTPResponse r = readResponse(fd, buffer);
    EXPECT_EQ(r.status, 400) << r.head;
    EXPECT_EQ(r.body.rfind("Tavolin: bad request: ", 0), 0u) << r.body;
    bool closed = false;
    EXPECT_EQ(buffer + readUntilClosed(fd, closed), "");  // no second answer
    EXPECT_TRUE(closed);
    close(fd);
  }
  auto te = roundTrip(addr_, "POST /ok HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n");
  EXPECT_EQ(te.body, "Tavolin: bad request: Transfer-Encoding does not end in chunked\n");
}

// A client that sends its whole body before it reads (no Expect) reads the
// refusal instead of a reset.
TEST_F(ServerBinary, ARefusedBodyCanBeSentWholeAndTheAnswerRead) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Sink", "/sink", "text", "taken")); });
  start();
  std::string script = dir_.file("post.py");
  std::ofstream(script) << "import http.client, sys\n"
                           "c = http.client.HTTPConnection(sys.argv[1], timeout=20)\n"
                           "c.request('POST', '/sink', body=b'a' * (17 << 20))\n"
                           "r = c.getresponse()\n"
                           "print(r.status, repr(r.read()))\n";
  EXPECT_EQ(run("python3 " + script + " " + addr_), "413 b'Tavolin: request body too large\\n'\n");
}

// 204, 304 and 1xx carry no body and no Content-Length; a final answer
// cannot be 1xx; control characters in a script's header values do not
// reach the client.
TEST_F(ServerBinary, AnswersKeepToWhatHTTPAllows) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("NoContent", "/204", "", "export default () => ({ status: 204, body: 'gone' })"));
    addRoute(st, makeRoute("NotModified", "/304", "", "export default () => ({ status: 304, body: 'same' })"));
    auto empty = makeRoute("StaticNoContent", "/s204", "text", "x");
    empty.Status = 204;
    addRoute(st, empty);
    auto interim = makeRoute("StaticSwitch", "/s101", "text", "x");
    interim.Status = 101;
    addRoute(st, interim);
    addRoute(st, makeRoute("Continue", "/100", "", "export default () => ({ status: 100, body: 'x' })"));
    addRoute(st, makeRoute("Switch", "/101", "", "export default () => ({ status: 101 })"));
    addRoute(st, makeRoute("Ctl", "/ctl", "",
                           "export default () => ({ headers: { 'x-ctl': 'a\\u0000b\\u0001c\\u007fd\\te' }, body: 'ok' })"));
    addRoute(st, makeRoute("Ok", "/ok", "text", "ok"));
  });
  start();
  for (std::string path : {"/204", "/304", "/s204"}) {
    SCOPED_TRACE(path);
    // The next request on the connection is read after an answer without
    // a body, and answered.
    int fd = dial(addr_);
    ASSERT_TRUE(sendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: a\r\n\r\nGET /ok HTTP/1.1\r\nHost: a\r\n"
                            "Connection: close\r\n\r\n"));
    bool closed = false;
    std::string all = readUntilClosed(fd, closed);
    close(fd);
    std::string first = all.substr(0, all.find("\r\n\r\n") + 4);
    EXPECT_EQ(first.substr(0, 13), "HTTP/1.1 " + path.substr(path.size() - 3) + " ") << first;
    EXPECT_EQ(first.find("Content-Length"), std::string::npos) << first;
    EXPECT_EQ(all.substr(first.size(), 17), "HTTP/1.1 200 OK\r\n") << all;
    EXPECT_EQ(all.substr(all.size() - 4), "\r\nok") << all;
  }
  struct Refused {
    std::string path, body;
  };
  const Refused refused[] = {
      {"/100", "Tavolin: script error: invalid status 100\n"},
      {"/101", "Tavolin: script error: invalid status 101\n"},
      {"/s101", "Tavolin: route has an invalid status: 101\n"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.path);
    auto got = roundTrip(addr_, "GET " + r.path + " HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(got.status, 500);
    EXPECT_EQ(got.body, r.body);
  }
  auto ctl = roundTrip(addr_, "GET /ctl HTTP/1.1\r\nHost: a\r\n\r\n");
  EXPECT_NE(ctl.head.find("\r\nX-Ctl: a b c d\te\r\n"), std::string::npos) << ctl.head;
}

// One field too long for Beast's field store is refused like a header
// block above the limit.
TEST_F(ServerBinary, OneHugeHeaderFieldGets431) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Ok", "/ok", "text", "ok")); });
  start();
  struct Size {
    size_t name, value;
    int status;
  };
  const Size sizes[] = {
      {5, 65533, 200}, {5, 65534, 431}, {5, 65535, 431}, {5, 70000, 431},
      {65533, 1, 200}, {65534, 1, 431}, {5, (1u << 20) + 100000, 431},
  };
  for (const Size& sz : sizes) {
    SCOPED_TRACE(std::to_string(sz.name) + " + " + std::to_string(sz.value));
    std::string field = "X" + std::string(sz.name - 1, 'n') + ": " + std::string(sz.value, 'v') + "\r\n";
    auto r = roundTrip(addr_, "GET /ok HTTP/1.1\r\nHost: a\r\n" + field + "\r\n");
    EXPECT_EQ(r.status, sz.status);
    if (sz.status == 431) {
      EXPECT_EQ(r.body, "Tavolin: request header too large\n");
    }
  }
  // The server goes on answering.
  EXPECT_EQ(roundTrip(addr_, "GET /ok HTTP/1.1\r\nHost: a\r\n\r\n").body, "ok");
}

TEST_F(ServerBinary, HostRules) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Host", "/host", "", "export default (req) => req.host"));
  });
  start();
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET /host HTTP/1.1\r\n\r\n", 400, "Tavolin: bad request: missing Host header\n"},
      {"GET /host HTTP/1.1\r\nHost: first\r\nHost: second\r\n\r\n", 400,
       "Tavolin: bad request: more than one Host header\n"},
      {"GET /host HTTP/1.1\r\nHost: same\r\nHost: same\r\n\r\n", 400,
       "Tavolin: bad request: more than one Host header\n"},
      {"GET /host HTTP/1.0\r\n\r\n", 200, ""},
      {"GET /host HTTP/1.1\r\nHost: named\r\n\r\n", 200, "named"},
      // The authority of an absolute-form target is the host.
      {"GET http://example.test:8080/host HTTP/1.1\r\nHost: other\r\n\r\n", 200, "example.test:8080"},
      {"GET http://example.test/host?q=1 HTTP/1.1\r\nHost: \r\n\r\n", 200, "example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    auto r = roundTrip(addr_, c.request);
    EXPECT_EQ(r.status, c.status) << r.head;
    EXPECT_EQ(r.body, c.body);
  }
}

// SIGTERM while scripts sleep for a minute or spin without end: the engine's
// shutdown stops them, so the process still ends promptly, with status 0 and
// nothing on stderr.
TEST_F(ServerBinary, SIGTERMDuringSleepingAndSpinningScriptsExitsPromptly) {
  std::vector<std::string> scopes;
  prepare([&](store::Store& st) {
    ASSERT_TRUE(st.SetSetting("timeout_ms", "120000").has_value());
    const std::pair<const char*, const char*> routes[] = {
        {"/sleep", "export default (req, ctx) => { ctx.kv.set(req.query.n, 1); ctx.sleep(60000); return \"slept\" }"},
        {"/spin", "export default (req, ctx) => { ctx.kv.set(req.query.n, 1); for (;;) {} }"},
    };
    for (const auto& [path, script] : routes) {
      scopes.push_back(store::RouteScope(addRoute(st, makeRoute(path + 1, path, "", script))));
    }
  });
  start();
  std::vector<int> clients;
  for (const char* path : {"/sleep?n=1", "/sleep?n=2", "/spin?n=1", "/spin?n=2"}) {
    int fd = dial(addr_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: a\r\n\r\n"));
    clients.push_back(fd);
  }
  // All four run (each noted that it began).
  ASSERT_TRUE(waitUntil([&] { return kvCount(db(), scopes[0]) + kvCount(db(), scopes[1]) == 4; }));
  auto t0 = std::chrono::steady_clock::now();
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(proc_->waitLine("stopped").has_value());
  EXPECT_EQ(readFile(dir_.file("stderr.txt")), "");
  for (int fd : clients) close(fd);
}

// SIGKILL in the middle of writes: the file stays sound and every write the
// client saw answered is in it.
TEST_F(ServerBinary, KillDuringWritesKeepsAnsweredWrites) {
  int64_t id = 0;
  prepare([&](store::Store& st) {
    id = addRoute(st, makeRoute("Write", "/w/:n", "",
                                "export default (req, ctx) => { ctx.kv.set(\"k\" + req.params.n, 1); return \"ok\" }"));
  });
  start();
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<int> answered;
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      int fd = dial(addr_);
      std::string buffer;
      for (int i = 0; !stop && fd >= 0; ++i) {
        int n = w * 1000000 + i;
        if (!sendAll(fd, "GET /w/" + std::to_string(n) + " HTTP/1.1\r\nHost: a\r\n\r\n")) break;
        HTTPResponse r = readResponse(fd, buffer, false, 2s);
        if (!r.ok) break;
        if (r.body == "ok") {
          std::lock_guard lock(mu);
          answered.insert(n);
        }
      }
      if (fd >= 0) close(fd);
    });
  }
  // Killed in the middle: after the first 500 answers, the writers still
  // writing.
  EXPECT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return answered.size() >= 500;
  }));
  proc_->signal(SIGKILL);
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(proc_->wait(), 128 + SIGKILL);
  ASSERT_GT(answered.size(), 10u);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  conn.reset();

  auto st = store::Store::Open(db());
  ASSERT_TRUE(st.has_value());
  auto all = (*st)->KVAll(store::RouteScope(id));
  ASSERT_TRUE(all.has_value());
  size_t missing = 0;
  for (int n : answered) missing += all->count("k" + std::to_string(n)) == 0;
  EXPECT_EQ(missing, 0u) << "of " << answered.size();
}

// The request log through the page's GetLog, oldest first, as the JSON text
// of each entry.
std::vector<std::string> logEntries(const std::string& page) {
  std::string out = bridgeCall(page, "GetLog");
  std::vector<std::string> entries;
  for (size_t at = out.find("{\"id\":"); at != std::string::npos;) {
    size_t next = out.find("{\"id\":", at + 1);
    entries.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return entries;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A 404's entry names the nearest routes and where each missed, in its log
// lines, as the page receives them.
TEST_F(ServerBinary, ANotFoundEntryNamesTheNearestRoutes) {
  prepare([&](store::Store& st) {
    auto users = makeRoute("Users", "/users/:id", "json", "{}");
    users.Method = "GET";
    addRoute(st, users);
    auto shop = makeRoute("Shop", "/orders/:id", "json", "{}");
    shop.Host = "shop.lan";
    addRoute(st, shop);
    auto old = makeRoute("Old orders", "/orders/*rest", "json", "{}");
    old.Enabled = false;
    addRoute(st, old);
  });
  start();
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());

  struct Case {
    std::string args;
    std::string logs;  // the entry's "logs" as JSON
  };
  const std::vector<Case> cases = {
      {"-H 'Host: localhost:8787' " + url("/orders/7?x=1"),
       R"(["\"Old orders\" (*/orders/*rest): the route is disabled",)"
       R"("\"Users\" (GET */users/:id): path segment 1 is \"orders\", the route wants \"users\"",)"
       R"("\"Shop\" (shop.lan/orders/:id): host is \"localhost\", the route wants \"shop.lan\""])"},
      {"-X POST -H 'Host: shop.lan' " + url("/users/J%C3%BCrgen/cart"),
       R"(["\"Shop\" (shop.lan/orders/:id): path segment 1 is \"users\", the route wants \"orders\"",)"
       R"("\"Users\" (GET */users/:id): method is \"POST\", the route wants GET"])"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + cases[i].args), "404");
    auto entries = logEntries(page);
    ASSERT_EQ(entries.size(), i + 1);
    EXPECT_TRUE(has(entries[i], "\"logs\":" + cases[i].logs + ",\"error\":\"no route matches\"")) << entries[i];
  }
  // A request that a route answers logs nothing of the kind.
  EXPECT_EQ(curl(url("/users/7")), "{}");
  auto entries = logEntries(page);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(has(entries[2], "\"logs\":[],\"error\":\"\"")) << entries[2];
}

TEST_F(ServerBinary, AScriptFetchingItsOwnRouteStopsAfterEightHops) {
  prepare([&](store::Store& st) {
    ASSERT_TRUE(st.SetSetting("timeout_ms", "5000").has_value());
    addRoute(st, makeRoute("Self", "/same", "",
                           "export default async (req, ctx) => { ctx.log('hop');"
                           " const r = await ctx.fetch('http://' + req.host + '/same');"
                           " return { status: r.status, body: r.body } }"));
  });
  start();
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());

  auto t0 = std::chrono::steady_clock::now();
  std::string out = curl("-w '\\n%{http_code}' " + url("/same"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(out, "Tavolin: request loop: 8 hops through Tavolin\n\n508");

  // Eight runs and the refused ninth request, and nothing after them.
  auto entries = logEntries(page);
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(logEntries(page).size(), entries.size());
  ASSERT_EQ(entries.size(), 9u);
  // The deepest is recorded first.
  EXPECT_TRUE(has(entries[0], "\"status\":508")) << entries[0];
  EXPECT_TRUE(has(entries[0], "\"respBody\":\"Tavolin: request loop: 8 hops through Tavolin\\n\"")) << entries[0];
  EXPECT_TRUE(has(entries[0], "\"logs\":[],\"error\":\"request loop: 8 hops through Tavolin\"")) << entries[0];
  for (size_t i = 1; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(has(entries[i], "\"status\":508")) << entries[i];
    EXPECT_TRUE(has(entries[i], "\"logs\":[\"hop\"],\"error\":\"\"")) << entries[i];
  }
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(), 0);
}

TEST_F(ServerBinary, CDNLoopEntriesOfTavolinBoundWhatRuns) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Run", "/run", "",
                           "export default async (req, ctx) => { ctx.log('ran');"
                           " if (req.query.sleep) await ctx.sleep(Number(req.query.sleep)); return 'ran' }"));
    addRoute(st, makeRoute("Fixed", "/fixed", "text", "fixed"));
  });
  start();
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());

  const std::string seven = "tavolin, tavolin; ms=900, Tavolin, TAVOLIN;a=b, tavolin ; ms=\"5\", tavolin, tavolin";
  const std::string loop8 = "Tavolin: request loop: 8 hops through Tavolin\n";
  struct Case {
    std::string path;
    std::vector<std::string> fields;  // CDN-Loop field lines
    std::string want;                 // status and body
  };
  const Case cases[] = {
      {"/run", {seven + ", tavolin"}, "508 " + loop8},
      {"/run", {seven, "other.example, tavolin; ms=4"}, "508 " + loop8},
      {"/run", {seven, "tavolin", "tavolin"}, "508 Tavolin: request loop: 9 hops through Tavolin\n"},
      {"/fixed", {seven + ", tavolin"}, "508 " + loop8},
      // Seven hops still run; other cdn-ids (quoted commas included) do not count.
      {"/run", {seven + ", cdn.example; note=\"tavolin, tavolin\", tavolin.example"}, "200 ran"},
      {"/fixed", {seven}, "200 fixed"},
      // The last entry's ms= bounds the run; a missing or useless one does not.
      {"/run?sleep=3000", {"tavolin; ms=300"}, "500 Tavolin: script error: script timed out after 300ms\n"},
      {"/run?sleep=3000", {"tavolin; ms=9999, tavolin;ms=\"250\""},
       "500 Tavolin: script error: script timed out after 250ms\n"},
      {"/run?sleep=300", {"tavolin; ms=100, tavolin"}, "200 ran"},
      {"/run?sleep=300", {"tavolin; ms=0"}, "200 ran"},
      {"/run?sleep=300", {"tavolin; ms=-5"}, "200 ran"},
      {"/run?sleep=300", {"tavolin; ms=soon"}, "200 ran"},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const auto& f : c.fields) args += "-H 'CDN-Loop: " + f + "' ";
    SCOPED_TRACE(c.path + " " + args);
    std::string out = curl(args + "-w '\\n%{http_code}' '" + url(c.path) + "'");
    size_t nl = out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << out;
    EXPECT_EQ(out.substr(nl + 1) + " " + out.substr(0, nl), c.want);
  }
  // A refused request ran nothing: its entry has no log line.
  auto entries = logEntries(page);
  ASSERT_EQ(entries.size(), std::size(cases));
  for (size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    bool refused = cases[i].want.starts_with("508");
    EXPECT_EQ(has(entries[i], "\"logs\":[]"), refused || cases[i].path == "/fixed") << entries[i];
    if (refused) {
      EXPECT_TRUE(has(entries[i], "\"error\":\"request loop: ")) << entries[i];
    }
  }
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(), 0);
}

// Routes whose top level never ends cost one trial limit together at
// start-up, not one each: the HTTP port opens while ten of them compile.
TEST_F(ServerBinary, NeverEndingTopLevelsDoNotHoldUpStartUp) {
  prepare([&](store::Store& st) {
    for (int i = 0; i < 10; ++i) {
      addRoute(st, makeRoute("Spin" + std::to_string(i), "/spin" + std::to_string(i), "", "for (;;) {}"));
    }
    addRoute(st, makeRoute("Fixed", "/fixed", "text", "fixed"));
  });
  auto t0 = std::chrono::steady_clock::now();
  start();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
  EXPECT_EQ(curl(url("/fixed")), "fixed");
  std::string spin = curl("-w ' %{http_code}' " + url("/spin3"));
  EXPECT_TRUE(spin.starts_with("Tavolin: script does not compile: ")) << spin;
  EXPECT_TRUE(spin.ends_with(" 500")) << spin;
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(), 0);
}

// A script that logs far more than an entry keeps: the entry holds 1 MiB of
// log text, the line that crosses it cut and marked, and the process stays
// small enough to go on answering.
TEST_F(ServerBinary, LogTextIsBoundedPerEntry) {
  prepare([&](store::Store& st) {
    addRoute(st, makeRoute("Loud", "/loud", "",
                           "export default (req, ctx) => { const line = 'x'.repeat(300 * 1024);"
                           " for (let i = 0; i < 600; i++) ctx.log(line); return 'done' }"));
  });
  start();
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(curl(url("/loud")), "done");
  auto entries = logEntries(page);
  ASSERT_EQ(entries.size(), 4u);
  for (const std::string& e : entries) {
    size_t logs = e.find("\"logs\":[");
    ASSERT_NE(logs, std::string::npos);
    size_t end = e.find("],\"error\"", logs);
    ASSERT_NE(end, std::string::npos);
    std::string_view lines(e.data() + logs, end - logs);
    // Three whole lines of 300 KiB, a fourth cut to what is left of 1 MiB.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), 'x'), 1 << 20);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), ','), 3);
    EXPECT_TRUE(lines.ends_with(" [log line cut]\"")) << lines.substr(lines.size() - 40);
  }
  proc_->signal(SIGTERM);
  EXPECT_EQ(proc_->wait(), 0);
}

// The log keeps each request for replay, but not without end: past 256 MiB
// of bodies the oldest entries go before the 300th. Forty bodies of 16 MiB
// leave the newest sixteen (small ones beside them count for nothing), and
// the process far below the 640 MiB they add up to.
TEST_F(ServerBinary, TheLogKeepsABoundedSumOfRequestBodies) {
  prepare([&](store::Store& st) { addRoute(st, makeRoute("Sink", "/sink", "text", "ok")); });
  start(memoryMeasuredEnv());
  std::string page = pageURL(*proc_);
  ASSERT_FALSE(page.empty());
  int fd = dial(addr_);
  ASSERT_GE(fd, 0);
  const std::string body(16u << 20, 'b');
  const std::string head = "POST /sink HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::string buffer;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(sendAll(fd, head) && sendAll(fd, body));
    ASSERT_EQ(readResponse(fd, buffer).status, 200);
  }
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(sendAll(fd, "GET /sink HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_EQ(readResponse(fd, buffer).status, 200);
  }
  close(fd);
  auto entries = logEntries(page);
  ASSERT_EQ(entries.size(), 21u);
  EXPECT_TRUE(has(entries.front(), "\"id\":25,")) << entries.front().substr(0, 40);
  EXPECT_TRUE(has(entries.back(), "\"id\":45,")) << entries.back().substr(0, 40);
  std::ifstream status("/proc/" + std::to_string(proc_->pid()) + "/status");
  long rssKiB = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rssKiB = std::stol(line.substr(6));
  }
  EXPECT_LT(rssKiB, 450L << 10);
}

}  // namespace
}  // namespace tavolin::e2e
