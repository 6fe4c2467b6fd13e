// ctx.fetch against a small HTTP/1.1 server on 127.0.0.1 (one thread per
// connection, Connection: close).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "engine/engine.h"

namespace tavolin::engine {
namespace {

using namespace std::chrono_literals;

// Checks what a script's ctx.fetch sends, returns and throws, using real connections to a server
// inside the test process. The server chooses its answer by path, and /echo returns the raw
// request so that a test can search what went over the wire. The fixture compiles short scripts
// around the server's address, and the scripts return what they saw as the response body, which is
// compared as text. One accept thread and a detached thread per connection share state under a
// mutex, and the destructor waits until the last connection is done.
class TestServer {
 public:
  TestServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, so the kernel picks a free one, and getsockname
    // reads it back for url().
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The socket listens before the constructor returns, so a fetch can connect even if the accept
    // thread hasn't run yet.
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] {
      while (true) {
        int c = accept(fd_, nullptr, nullptr);
        // The loop ends here once the destructor has shut the listening socket down.
        if (c < 0) return;
        {
          // Counted before the thread starts; counted inside it, the destructor could see 0 while
          // a connection was still about to be served.
          std::lock_guard l(mu_);
          ++active_;
        }
        std::thread([this, c] {
          serve(c);
          std::lock_guard l(mu_);
          // Notifies with the lock held, so the destructor can't leave its wait and destroy cv_ in
          // the middle of the call.
          if (--active_ == 0) cv_.notify_all();
        }).detach();
      }
    });
  }
  // Connections still being served (a slow answer) end before the server.
  ~TestServer() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    // Wakes the /slow handlers, which would otherwise hold the destructor for up to 5 s.
    cv_.notify_all();
    // Wakes the accept thread from its blocking call; closing the descriptor alone need not do
    // that.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    // After the join nothing can raise active_ any more, so the wait below for 0 is final.
    accept_.join();
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return active_ == 0; });
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  std::string lastRequest() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  static void sendAll(int c, std::string_view s) {
    while (!s.empty()) {
      // One send may take only part of the data, hence the loop. If the client has gone,
      // MSG_NOSIGNAL turns the SIGPIPE that would end the test process into an error return.
      ssize_t n = send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }
  // extra holds whole header lines, each with its own CRLF, because the blank line is added right
  // after them.
  static void answer(int c, std::string_view status, std::string_view body, std::string_view extra = "") {
    std::string head = "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n" + std::string(extra);
    // A 204 has no body, so it gets no length either.
    if (!status.starts_with("204")) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    head += "\r\n";
    sendAll(c, head);
    sendAll(c, body);
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    size_t headEnd;
    while ((headEnd = req.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)close(c);
      req.append(buf, size_t(n));
    }
    size_t want = 0;
    for (std::string_view key : {"Content-Length: ", "content-length: "}) {
      size_t p = req.find(key);
      // A match past headEnd would lie in the body and doesn't count. stoul stops at the CR that
      // ends the line.
      if (p != std::string::npos && p < headEnd) want = std::stoul(req.substr(p + key.size()));
    }
    // The body starts 4 bytes after headEnd, behind the blank line, and part of it may have come
    // with the headers. For the body {"a":[1]} want is 9, so reading goes on until headEnd + 13
    // bytes are there.
    while (req.size() < headEnd + 4 + want) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, size_t(n));
    }
    {
      std::lock_guard l(mu_);
      last_ = req;
    }
    // "GET /hello HTTP/1.1" is cut after its first space and then at the next one, which leaves
    // "/hello".
    std::string path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    if (path == "/hello") {
      answer(c, "200 OK", "{\"hi\":1}", "Content-Type: application/json\r\nX-Two: a\r\nX-Two: b\r\n");
    } else if (path == "/echo") {
      answer(c, "200 OK", req);
    } else if (path == "/404") {
      answer(c, "404 Not Found", "nope");
    } else if (path == "/204") {
      answer(c, "204 No Content", "");
    } else if (path == "/big") {
      // 41943040 is 40 chunks of 1 MiB, which is 8 MiB more than the 33554432 characters the
      // script is expected to see.
      std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 41943040\r\n\r\n";
      sendAll(c, head);
      std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 40; ++i) sendAll(c, chunk);
    } else if (path == "/slow") {
      {
        std::unique_lock l(mu_);
        // The lock is released while waiting, so other connections go on. The predicate matters
        // because cv_ is also notified when active_ falls to 0.
        cv_.wait_for(l, 5s, [&] { return stopping_; });
      }
      answer(c, "200 OK", "late");
    } else if (path.starts_with("/redirect/")) {
      // Counts down one hop per request: /redirect/3 leads to 2, 1 and 0, and the last says
      // "arrived".
      int n = std::stoi(path.substr(10));
      if (n == 0) answer(c, "200 OK", "arrived");
      else answer(c, "302 Found", "", "Location: /redirect/" + std::to_string(n - 1) + "\r\n");
    } else if (path == "/binary") {
      // 0xff can't occur in UTF-8, so the script sees the replacement character followed by "A",
      // which escape() writes as %uFFFDA.
      answer(c, "200 OK", std::string("\xff\x41", 2));
    } else {
      answer(c, "500 Internal Server Error", "?");
    }
    close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread accept_;
  // Guards stopping_, active_ and last_.
  std::mutex mu_;
  // Serves two different waits, /slow for stopping_ and the destructor for active_ at 0, so it has
  // to be notify_all.
  std::condition_variable cv_;
  bool stopping_ = false;
  int active_ = 0;  // connections being served
  std::string last_;
};

class EngineFetch : public ::testing::Test {
 protected:
  // Wraps the body in an async handler in which U('/hello') gives the full URL on the test server.
  // A script that doesn't compile comes back as a failed result, like one that fails while
  // running.
  Result<Response> run(const std::string& handlerBody, std::chrono::milliseconds timeout = 10s) {
    auto script = Compile("route-9.js", "export default async (req, ctx) => { const U = (p) => '" +
                                            server_.url("") + "' + p;\n" + handlerBody + " }");
    if (!script) return fail(script.error().Error());
    Env env;
    env.Client = client_;
    env.Timeout = timeout;
    return script->Run(Request{}, env);
  }
  TestServer server_;
  // 60 s is well above the run's default of 10 s, so the client's own limit stays out of play
  // unless a test replaces the client.
  std::shared_ptr<HTTPClient> client_ = HTTPClient::Make(60s);
};

TEST_F(EngineFetch, Answers) {
  struct Case {
    std::string script, want;
  };
  // Among the edge cases: the two X-Two lines arrive joined as "a, b", a body over the limit is
  // cut without an error, and 3 redirects are followed while 11 throw.
  const Case cases[] = {
      {"const r = ctx.fetch(U('/hello')); return JSON.stringify([Object.keys(r), r.status, r.ok,"
       " r.headers['content-type'], r.headers['x-two'], r.body, r.text(), r.json().hi])",
       "[[\"status\",\"ok\",\"headers\",\"body\",\"text\",\"json\"],200,true,\"application/json\",\"a, b\","
       "\"{\\\"hi\\\":1}\",\"{\\\"hi\\\":1}\",1]"},
      {"const r = await ctx.fetch(U('/404')); return r.status + ' ' + r.ok + ' ' + r.body", "404 false nope"},
      {"const r = ctx.fetch(U('/204')); let e; try { r.json() } catch (x) { e = x.name }"
       " return r.status + '[' + r.body + ']' + e",
       "204[]SyntaxError"},
      {"return ctx.fetch(U('/redirect/3')).body", "arrived"},
      {"return escape(ctx.fetch(U('/binary')).body)", "%uFFFDA"},
      {"return String(ctx.fetch(U('/big')).body.length)", "33554432"},
      {"try { ctx.fetch(U('/redirect/11')) } catch (e) { return 'caught ' + e.name }", "caught Error"},
      {"try { ctx.fetch('http://127.0.0.1:1/') } catch (e) { return 'caught ' + (e.message.length > 0) }",
       "caught true"},
      {"try { ctx.fetch() } catch (e) { return 'caught' }", "caught"},
      {"try { ctx.fetch('ftp://127.0.0.1/x') } catch (e) { return 'caught' }", "caught"},
      {"try { ctx.fetch(U('/hello'), { method: 'BAD METHOD' }) } catch (e) { return e.message }",
       "invalid method \"BAD METHOD\""},
      {"try { ctx.fetch(U('/'), { body: () => 1 }) } catch (e) { return e.message }", "value is not JSON serializable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = run(c.script);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Body, c.want);
  }
}

TEST_F(EngineFetch, RequestsGoOutAsGiven) {
  struct Case {
    std::string call;
    std::vector<std::string> present, absent;
  };
  // "\r\n\r\n" before a body pins it right behind the headers. x-list and X-LIST count as one
  // header and the later value wins; a typed array goes out as JSON, {"0":7}, not as raw bytes.
  const Case cases[] = {
      {"ctx.fetch(U('/echo'))", {"GET /echo HTTP/1.1\r\n"}, {"Content-Type", "Content-Length", "Expect"}},
      {"ctx.fetch(U('/echo'), { method: 'post', body: { a: [1] } })",
       {"POST /echo HTTP/1.1\r\n", "Content-Type: application/json\r\n", "\r\n\r\n{\"a\":[1]}"},
       {}},
      {"ctx.fetch(U('/echo'), { method: 'PUT', body: 'raw text' })", {"PUT /echo", "\r\n\r\nraw text"},
       {"Content-Type"}},
      {"ctx.fetch(U('/echo'), { method: 'POST', headers: { 'content-type': 'text/plain', 'x-list': [1, 2],"
       " 'X-LIST': 'last' }, body: { a: 1 } })",
       {"Content-Type: text/plain\r\n", "X-List: last\r\n"},
       {"application/json", "X-List: 1,2"}},
      {"ctx.fetch(U('/echo'), { method: 'POST', body: new Uint8Array([7]) })",
       {"Content-Type: application/json\r\n", "\r\n\r\n{\"0\":7}"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto r = run("return " + c.call + ".body");
    ASSERT_TRUE(r) << r.error().message();
    for (const auto& p : c.present) EXPECT_NE(r->Body.find(p), std::string::npos) << p << "\n" << r->Body;
    for (const auto& a : c.absent) EXPECT_EQ(r->Body.find(a), std::string::npos) << a << "\n" << r->Body;
  }
}

TEST_F(EngineFetch, ManyRunsShareTheClient) {
  auto script = Compile("route-9.js", "export default (req, ctx) => '' + ctx.fetch('" + server_.url("/hello") +
                                          "').json().hi + ctx.fetch('" + server_.url("/404") + "').status");
  ASSERT_TRUE(script) << script.error().Error();
  constexpr int kRuns = 64;
  std::atomic<int> ok{0}, done{0};
  std::promise<void> all;
  Env env;
  env.Client = client_;
  for (int i = 0; i < kRuns; ++i) {
    script->RunAsync(Request{}, env, [&](Result<Response> r) {
      // hi is 1 and the second status 404, joined as strings to "1404". ok is raised before done,
      // so it's complete once the last run has been counted.
      if (r && r->Body == "1404") ok++;
      // Exactly one callback sees the count reach kRuns, which matters because a second set_value
      // would throw.
      if (++done == kRuns) all.set_value();
    });
  }
  // The callbacks hold references to locals of this test, so it must not return before the last
  // one has reported.
  all.get_future().wait();
  EXPECT_EQ(ok.load(), kRuns);
}

TEST_F(EngineFetch, ClientLimitFailsTheFetchOnly) {
  // run() takes whatever client_ holds, so only this test gets the short limit. The script has 10
  // s and lives on to catch the error.
  client_ = HTTPClient::Make(300ms);
  auto r = run("try { ctx.fetch(U('/slow')) } catch (e) { return 'caught: ' + e.message }");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Body.starts_with("caught: GET \"" + server_.url("/slow") + "\": ")) << r->Body;
  EXPECT_NE(r->Body.find("timed out"), std::string::npos) << r->Body;
}

TEST_F(EngineFetch, DeadlineCancelsTheFetch) {
  auto t0 = std::chrono::steady_clock::now();
  auto r = run("try { ctx.fetch(U('/slow')) } catch (e) { return 'caught' } return 'done'", 1s);
  auto took = std::chrono::steady_clock::now() - t0;
  // The script's catch must not turn the deadline into an answer: the run itself fails, though the
  // fetch sits inside a try.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "script timed out after 1s");
  EXPECT_LT(took, 4s);  // not the server's 5 s
}

TEST_F(EngineFetch, EveryFetchAddsItsHopToCDNLoop) {
  // The CDN-Loop entries of the request being answered go on, after the
  // script's own value, and one entry of ours with the time the run has
  // left (at most its 5 s limit).
  struct Case {
    std::vector<std::string> incoming;  // the answered request's CDN-Loop lines
    std::string headers;                // fetch's headers option
    std::string want;                   // the sent line up to our own entry
  };
  // In the last row the script's own value comes first, then the incoming entry, then ours; the
  // comma inside its quoted string survives.
  const Case cases[] = {
      {{}, "{}", "Cdn-Loop: tavolin; ms="},
      {{"a.example, tavolin; ms=9000", "b.example"}, "{}", "Cdn-Loop: a.example, tavolin; ms=9000, b.example, tavolin; ms="},
      {{"a.example"}, R"({"cdn-loop": "mine; x=\"1,2\""})", "Cdn-Loop: mine; x=\"1,2\", a.example, tavolin; ms="},
  };
  auto script = Compile("route-9.js", "export default (req, ctx) => ctx.fetch('" + server_.url("/echo") +
                                          "', { headers: JSON.parse(req.body) }).body");
  ASSERT_TRUE(script) << script.error().Error();
  Env env;
  env.Client = client_;
  env.Timeout = 5s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Request req;
    // The headers option travels as the request body and is parsed by the script, so one compiled
    // script serves all cases.
    req.Body = c.headers;
    if (!c.incoming.empty()) req.Headers["Cdn-Loop"] = c.incoming;
    auto r = script->Run(req, env);
    ASSERT_TRUE(r) << r.error().message();
    size_t at = r->Body.find(c.want);
    ASSERT_NE(at, std::string::npos) << r->Body;
    size_t end = r->Body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    // Takes what stands between the expected text and the end of the line: "ms=4987" leaves
    // "4987".
    std::string ms = r->Body.substr(at + c.want.size(), end - at - c.want.size());
    ASSERT_FALSE(ms.empty());
    // Checked before the conversion because stoi would accept "12x" as 12.
    EXPECT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << ms;
    EXPECT_GT(std::stoi(ms), 0);
    EXPECT_LE(std::stoi(ms), 5000);
    EXPECT_EQ(r->Body.find("Cdn-Loop", end), std::string::npos) << "one field line: " << r->Body;
  }
}

}  // namespace
}  // namespace tavolin::engine
