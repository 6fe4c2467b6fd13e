// Streamed answers as real clients meet them: build/tavolin headless on
// HTTP and HTTPS (127.0.0.1), `curl -N` and Python's http.client reading
// chunked bodies and event streams as they come, raw sockets for HEAD, 204,
// 304, HTTP/1.0 and a client that goes away, and the log over the page's
// bridge.
//
// The binary is started pinned to one CPU, so it runs one I/O thread: a
// stream that held that thread would hold every other connection too.

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <numeric>
#include <regex>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

namespace json = boost::json;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Reads an answer as it comes and prints each piece with the milliseconds
// since the request was sent: `[ms, "text"]`, one line each.
//   reader.py curl PORT PATH [CA]    curl -N's output, then {"exit": N}
//   reader.py python PORT PATH [CA]  http.client: {"status", "type", "te"}, then the body
constexpr const char* kReader = R"(import http.client, json, os, ssl, subprocess, sys, time
mode, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ca = sys.argv[4] if len(sys.argv) > 4 else ''
t0 = time.monotonic()
def piece(b):
    print(json.dumps([round((time.monotonic() - t0) * 1000, 1), b.decode()]), flush=True)
if mode == 'curl':
    url = ('https' if ca else 'http') + '://127.0.0.1:%d%s' % (port, path)
    p = subprocess.Popen(['curl', '-sSN', '--max-time', '20'] + (['--cacert', ca] if ca else []) + [url],
                         stdout=subprocess.PIPE)
    while True:
        b = os.read(p.stdout.fileno(), 65536)
        if not b:
            break
        piece(b)
    print(json.dumps({'exit': p.wait()}), flush=True)
else:
    if ca:
        c = http.client.HTTPSConnection('127.0.0.1', port, timeout=20, context=ssl.create_default_context(cafile=ca))
    else:
        c = http.client.HTTPConnection('127.0.0.1', port, timeout=20)
    c.request('GET', path)
    r = c.getresponse()
    print(json.dumps({'status': r.status, 'type': r.getheader('Content-Type'), 'te': r.getheader('Transfer-Encoding')}),
          flush=True)
    while True:
        b = r.read1(65536)
        if not b:
            break
        piece(b)
)";

// Asks for PATH, reads until MARK has arrived, then closes the connection
// (TLS when a CA file is given) and prints "gone".
constexpr const char* kLeaver = R"(import socket, ssl, sys
port, path, mark, ca = int(sys.argv[1]), sys.argv[2], sys.argv[3].encode(), sys.argv[4] if len(sys.argv) > 4 else ''
s = socket.create_connection(('127.0.0.1', port), timeout=20)
if ca:
    s = ssl.create_default_context(cafile=ca).wrap_socket(s, server_hostname='localhost')
s.sendall(('GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n' % path).encode())
got = b''
while mark not in got:
    b = s.recv(65536)
    if not b:
        break
    got += b
s.close()
print('gone' if mark in got else 'closed early: %r' % got, flush=True)
)";

// The README's fake chat-completion endpoint.
constexpr const char* kChat = R"(export default (req) => {
  const words = "Hello! How can I help you today?".split(" ")
  const chunk = (delta, finish = null) => ({
    json: { id: "chatcmpl-1", object: "chat.completion.chunk", model: req.json().model,
            choices: [{ index: 0, delta, finish_reason: finish }] },
    delayMs: 80,
  })
  return { sse: true, stream: [
    chunk({ role: "assistant", content: "" }),
    ...words.map((w, i) => chunk({ content: (i ? " " : "") + w })),
    chunk({}, "stop"), { data: "[DONE]" } ] }
}
)";

// What a reader printed: the pieces with their times, and its other lines.
struct Read {
  std::vector<std::pair<double, std::string>> pieces;
  std::vector<json::object> notes;
  std::string body() const {
    std::string b;
    for (const auto& p : pieces) b += p.second;
    return b;
  }
  /// When each of `parts` (whole, in order) had arrived; -1 when it did not.
  std::vector<double> arrivals(const std::vector<std::string>& parts) const {
    std::vector<double> out;
    size_t want = 0, got = 0, i = 0;
    for (const auto& part : parts) {
      want += part.size();
      while (got < want && i < pieces.size()) got += pieces[i++].second.size();
      out.push_back(got >= want && i > 0 ? pieces[i - 1].first : -1);
    }
    return out;
  }
};

Read parseRead(const std::string& out) {
  Read r;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec) continue;
    if (v.is_array()) r.pieces.emplace_back(v.as_array()[0].to_number<double>(), v.as_array()[1].as_string().c_str());
    else if (v.is_object()) r.notes.push_back(v.as_object());
  }
  return r;
}

// The delays of /sse and /chunks, and what their parts are on the wire
// once the chunked framing is taken off.
const std::vector<int> kDelays = {0, 400, 400};
const std::vector<std::string> kEvents = {"data: one\n\n", "event: tick\ndata: two\n\n",
                                          "id: 3\ndata: three\ndata: lines\n\n"};
const std::vector<std::string> kChunks = {"alpha ", "beta ", "gamma"};

class StreamBinary : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("data/tavolin.db"); }

  void SetUp() override {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    ASSERT_TRUE((*st)->SetSetting("https_addr", "127.0.0.1:0").has_value());
    const std::pair<std::string, std::string> scripts[] = {
        {"/sse", "export default () => ({ sse: true, stream: [{ data: 'one' }, "
                 "{ event: 'tick', data: 'two', delayMs: 400 }, { id: '3', data: 'three\\nlines', delayMs: 400 }] })"},
        {"/chunks", "export default () => ({ stream: [{ data: 'alpha ' }, { data: 'beta ', delayMs: 400 }, "
                    "{ body: new Uint8Array([103, 97, 109, 109, 97]), delayMs: 400 }] })"},
        {"/long", "export default () => ({ sse: true, stream: Array.from({ length: 6 }, (_, i) => "
                  "({ data: 'part ' + i, delayMs: i ? 1000 : 0 })) })"},
        {"/reset-after", "export default () => ({ stream: [{ data: 'a' }, { data: 'b', delayMs: 100 }, "
                         "{ data: 'never' }], fault: 'reset', faultAfter: 2 })"},
        {"/bad-after", "export default () => ({ stream: [{ data: 'first' }, { data: 'never', delayMs: 100 }], "
                       "fault: 'bad-chunked', faultAfter: 1 })"},
        {"/stream-204", "export default () => ({ status: 204, stream: [{ data: 'never', delayMs: 3000 }] })"},
        {"/stream-304", "export default () => ({ status: 304, stream: [{ data: 'never', delayMs: 3000 }] })"},
        {"/wrong", "export default () => ({ sse: true, stream: [{ data: 'ok' }, { data: 42 }] })"},
        {"/fast", "export default () => 'fast'"},
    };
    for (const auto& [path, script] : scripts) {
      store::Route r;
      r.Name = path.substr(1);
      r.Path = path;
      r.Script = script;
      r.Enabled = true;
      ASSERT_TRUE((*st)->SaveRoute(std::move(r)).has_value());
    }
    store::Route chat;
    chat.Name = "chat";
    chat.Method = "POST";
    chat.Path = "/v1/chat/completions";
    chat.Script = kChat;
    chat.Enabled = true;
    ASSERT_TRUE((*st)->SaveRoute(std::move(chat)).has_value());
    ASSERT_TRUE((*st)->Close().has_value());
    std::ofstream(dir_.file("reader.py")) << kReader;
    std::ofstream(dir_.file("leaver.py")) << kLeaver;

    proc_ = startOnOneCPU(db(), dir_.path(), dir_.file("stderr.txt"));
    ASSERT_NE(proc_, nullptr) << "the test's CPU affinity could not be set";

    auto line = proc_->waitLine("http: listening on ");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    addr_ = line->substr(std::string("http: listening on ").size());
    auto https = proc_->waitLine("https: listening on ");
    ASSERT_TRUE(https.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    tlsAddr_ = https->substr(std::string("https: listening on ").size());
    std::ofstream(dir_.file("ca.pem")) << setting(db(), "ca_cert");
  }

  std::string base(bool tls) const { return (tls ? "https://" : "http://") + (tls ? tlsAddr_ : addr_); }
  std::string port(bool tls) const {
    const std::string& a = tls ? tlsAddr_ : addr_;
    return a.substr(a.rfind(':') + 1);
  }
  std::string caArg(bool tls) const { return tls ? " " + dir_.file("ca.pem") : ""; }

  Read read(const std::string& mode, bool tls, const std::string& path) {
    return parseRead(run("python3 " + dir_.file("reader.py") + " " + mode + " " + port(tls) + " " + path + caArg(tls)));
  }

  /// curl's output and error text, then "exit=N".
  std::string curlExit(bool tls, const std::string& args) {
    std::string ca = tls ? "--cacert " + dir_.file("ca.pem") + " " : "";
    return run("curl -s -S --max-time 20 " + ca + args + " 2>&1; echo exit=$?");
  }

  /// The log, newest last, as the page gets it.
  json::array log() {
    if (page_.empty()) page_ = pageURL(*proc_);
    boost::system::error_code ec;
    json::value v = json::parse(bridgeCall(page_, "GetLog"), ec);
    if (ec || !v.is_object() || !v.as_object().contains("result")) return {};
    return v.at("result").as_array();
  }

  /// The newest entry for `url` over `scheme` whose stream has ended
  /// (`until` it has, or the wait is over); null when there is none.
  json::object ended(const std::string& url, const std::string& scheme,
                     std::chrono::milliseconds until = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + until;
    for (;;) {
      json::object found;
      for (const auto& e : log()) {
        const json::object& o = e.as_object();
        if (o.at("url").as_string() == url && o.at("scheme").as_string() == scheme) found = o;
      }
      if (!found.empty() && found.at("stream").is_object() && found.at("stream").at("end").as_string() != "") {
        return found;
      }
      if (std::chrono::steady_clock::now() >= end) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string addr_;
  std::string tlsAddr_;
  std::string page_;
};

// Each part no earlier than its delays add up to after the request, the
// last well after the first (not held back and sent together), with
// curl -N and http.client, over HTTP and HTTPS.
TEST_F(StreamBinary, PartsArriveAsTheirDelaysPass) {
  const int total = std::accumulate(kDelays.begin(), kDelays.end(), 0);
  for (bool tls : {false, true}) {
    for (const std::string mode : {"python", "curl"}) {
      for (const std::string path : {"/sse", "/chunks"}) {
        SCOPED_TRACE((tls ? "https " : "http ") + mode + " " + path);
        const auto& parts = path == "/sse" ? kEvents : kChunks;
        Read r = read(mode, tls, path);
        EXPECT_EQ(r.body(), std::accumulate(parts.begin(), parts.end(), std::string()));
        ASSERT_EQ(r.notes.size(), 1u);
        if (mode == "curl") {
          EXPECT_EQ(r.notes[0].at("exit").as_int64(), 0);
        } else {
          EXPECT_EQ(r.notes[0].at("status").as_int64(), 200);
          EXPECT_EQ(r.notes[0].at("te").as_string(), "chunked");
          EXPECT_EQ(r.notes[0].at("type").as_string(),
                    path == "/sse" ? "text/event-stream" : "text/plain; charset=utf-8");
        }
        std::vector<double> at = r.arrivals(parts);
        int due = 0;
        for (size_t i = 0; i < parts.size(); ++i) {
          due += kDelays[i];
          EXPECT_GE(at[i], due) << "part " << i;
        }
        EXPECT_GE(at.back() - at.front(), total / 2.0) << "the parts came together";
      }
    }
  }
}

// The log records each part with the time it went out, and how the
// stream ended; the README's chat endpoint streams its chunks.
TEST_F(StreamBinary, TheLogRecordsThePartsSentWithTheirTimes) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    Read r = read("python", tls, "/sse");
    ASSERT_EQ(r.body().size(), std::accumulate(kEvents.begin(), kEvents.end(), std::string()).size());
    json::object e = ended("/sse", tls ? "https" : "http");
    ASSERT_TRUE(e.contains("stream") && e.at("stream").is_object()) << json::serialize(e);
    const json::object& st = e.at("stream").as_object();
    EXPECT_EQ(st.at("end").as_string(), "complete");
    EXPECT_EQ(st.at("sent").as_int64(), 3);
    EXPECT_TRUE(st.at("sse").as_bool());
    const json::array& parts = st.at("parts").as_array();
    ASSERT_EQ(parts.size(), 3u);
    int due = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      due += kDelays[i];
      EXPECT_EQ(parts[i].at("delayMs").as_int64(), kDelays[i]);
      ASSERT_TRUE(parts[i].at("sentMs").is_number()) << i;
      EXPECT_GE(parts[i].at("sentMs").to_number<double>(), due) << i;
      EXPECT_LT(parts[i].at("sentMs").to_number<double>(), due + 2000) << i;
    }
    EXPECT_EQ(e.at("respBody").as_string(), std::accumulate(kEvents.begin(), kEvents.end(), std::string()));
  }

  std::string chat = curlExit(false, "-N " + base(false) + "/v1/chat/completions -d '{\"model\":\"gpt-4o\"}'");
  EXPECT_TRUE(chat.starts_with("data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"model\":\"gpt-4o\","
                               "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"\"},"
                               "\"finish_reason\":null}]}\n\n"))
      << chat;
  EXPECT_TRUE(has(chat, "\"delta\":{\"content\":\" today?\"}")) << chat;
  EXPECT_TRUE(chat.ends_with("\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\nexit=0\n")) << chat;
  json::object e = ended("/v1/chat/completions", "http");
  ASSERT_TRUE(e.at("stream").is_object());
  EXPECT_EQ(e.at("stream").at("parts").as_array().size(), 10u);
  EXPECT_EQ(e.at("stream").at("end").as_string(), "complete");
}

// A client that goes away after the first part ends the stream then: the
// log says so long before the stream's last part was due, and the other
// connections were answered throughout.
TEST_F(StreamBinary, AClientThatGoesAwayEndsTheStreamWithinOnePart) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    auto t0 = std::chrono::steady_clock::now();
    std::string fast;
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      fast = curlExit(tls, "-w ' total=%{time_total}' " + base(tls) + "/fast");
    });
    EXPECT_EQ(run("python3 " + dir_.file("leaver.py") + " " + port(tls) + " /long 'data: part 0'" + caArg(tls)),
              "gone\n");
    other.join();
    EXPECT_TRUE(fast.starts_with("fast total=")) << fast;
    // Six parts a second apart would end after 5 s.
    json::object e = ended("/long", tls ? "https" : "http", std::chrono::milliseconds(4000));
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(e.contains("stream") && e.at("stream").is_object());
    EXPECT_EQ(e.at("stream").at("end").as_string(), "client gone");
    EXPECT_LE(e.at("stream").at("sent").as_int64(), 2);
    EXPECT_LT(took, std::chrono::milliseconds(4000));
  }
}

// A fault after part N: the parts before it arrive, then the break, as
// curl and http.client report it.
TEST_F(StreamBinary, AFaultAfterPartNBreaksTheStreamThere) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::string reset = curlExit(tls, "-N " + base(tls) + "/reset-after");
    EXPECT_EQ(reset, "abcurl: (56) Recv failure: Connection reset by peer\nexit=56\n");
    std::string bad = curlExit(tls, "-N " + base(tls) + "/bad-after");
    EXPECT_TRUE(bad.starts_with("first")) << bad;
    EXPECT_TRUE(has(bad, "curl: (56) Illegal or missing hexadecimal sequence in chunked-encoding\n")) << bad;
    EXPECT_TRUE(has(bad, "exit=56")) << bad;
    Read r = read("python", tls, "/bad-after");
    EXPECT_EQ(r.body(), "first");
    EXPECT_EQ(ended("/reset-after", tls ? "https" : "http").at("stream").at("end").as_string(), "reset");
    json::object b = ended("/bad-after", tls ? "https" : "http");
    EXPECT_EQ(b.at("stream").at("end").as_string(), "bad-chunked");
    EXPECT_EQ(b.at("stream").at("sent").as_int64(), 1);
  }
  EXPECT_EQ(curl(base(false) + "/fast"), "fast");
}

// HEAD, 204 and 304 get the header at once and no stream, and the
// connection goes on; an HTTP/1.0 client gets the parts unframed, then the
// end of the connection.
TEST_F(StreamBinary, NoStreamWhereTheAnswerHasNoBody) {
  struct Case {
    std::string request;
    std::string statusLine;
    bool chunked;  // framed as the GET's answer would be
  };
  const Case cases[] = {
      {"HEAD /long", "HTTP/1.1 200 OK\r\n", true},
      {"GET /stream-204", "HTTP/1.1 204 No Content\r\n", false},
      {"GET /stream-304", "HTTP/1.1 304 Not Modified\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    int fd = dial(addr_);
    ASSERT_GE(fd, 0);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(sendAll(fd, c.request + " HTTP/1.1\r\nHost: localhost\r\n\r\nGET /fast HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string buffer;
    HTTPResponse head = readResponse(fd, buffer, true);
    ASSERT_TRUE(head.ok);
    EXPECT_TRUE(head.head.starts_with(c.statusLine)) << head.head;
    EXPECT_EQ(has(head.head, "\r\nTransfer-Encoding: chunked\r\n"), c.chunked) << head.head;
    EXPECT_FALSE(has(head.head, "Content-Length")) << head.head;
    HTTPResponse next = readResponse(fd, buffer);
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.body, "fast");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
    close(fd);
  }
  EXPECT_EQ(ended("/long", "http").at("stream").at("end").as_string(), "not sent: no body");

  int fd = dial(addr_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "GET /chunks HTTP/1.0\r\n\r\n"));
  bool closed = false;
  std::string got = readUntilClosed(fd, closed, std::chrono::milliseconds(5000));
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.0 200 OK\r\n")) << got;
  EXPECT_FALSE(has(got, "Transfer-Encoding")) << got;
  EXPECT_TRUE(got.ends_with("\r\n\r\nalpha beta gamma")) << got;
}

// A part of the wrong type is a script error that says which and why;
// the server goes on.
TEST_F(StreamBinary, AWrongPartIsAScriptError) {
  std::string out = curlExit(false, "-w ' code=%{http_code}' " + base(false) + "/wrong");
  EXPECT_EQ(out, "Tavolin: script error: response stream[1].data: want a string, got 42 (json sends any value)\n"
                 " code=500exit=0\n");
  EXPECT_EQ(curl(base(true) + "/fast --cacert " + dir_.file("ca.pem")), "fast");
}

}  // namespace
}  // namespace tavolin::e2e
