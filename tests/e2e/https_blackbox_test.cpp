// build/tavolin's HTTPS listener as a user meets it: headless, on a
// database of the test's making, with curl and openssl over loopback. The
// child has no session bus, so its CA key goes to the file store beside the
// database, and HOME is the test's directory; nothing is ever trusted.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "e2e/server_harness.h"
#include "store/store.h"

namespace tavolin::e2e {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Opens `n` connections to the port and holds them: "tls" ones each make a
// handshake and one request for /static, answered in full; "silent" ones
// send nothing. Prints "open N" once they are, then holds them until its
// standard output is closed (kPythonHoldUntilClosed).
constexpr const char* kHoldClient = R"(import socket, ssl, sys, time
port, n, mode, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else ''
ctx = ssl.create_default_context(cafile=ca) if mode == 'tls' else None
held = []
for _ in range(n):
    s = socket.create_connection(('127.0.0.1', port), timeout=20)
    if ctx:
        s = ctx.wrap_socket(s, server_hostname='localhost')
        s.sendall(b'GET /static HTTP/1.1\r\nHost: localhost\r\n\r\n')
        got = b''
        while not got.endswith(b'static over tls'):
            chunk = s.recv(4096)
            if not chunk:
                sys.exit('closed early')
            got += chunk
    held.append(s)
print('open', len(held), flush=True)
)";

// The sockets a process holds open.
size_t openSockets(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code linkError;
    n += std::filesystem::read_symlink(it->path(), linkError).string().starts_with("socket:");
  }
  return n;
}

// What openssl s_client saw of the server's chain.
struct Chain {
  std::vector<std::string> pems;  // as sent, leaf first
  std::string leafText;           // `openssl x509 -text` of the leaf
  std::string serial;             // "serial=..."
};

class HTTPSBinary : public ::testing::Test {
 protected:
  std::string db() const { return dir_.file("data/tavolin.db"); }
  std::string caDir() const { return dir_.file("data/ca"); }

  /// A fresh database listening on HTTP 127.0.0.1:0 and HTTPS `httpsAddr`,
  /// with a static route "/static".
  void prepare(const std::string& httpsAddr = "127.0.0.1:0") {
    std::filesystem::create_directories(dir_.file("data"));
    auto st = store::Store::Open(db());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE((*st)->SetSetting("http_addr", "127.0.0.1:0").has_value());
    ASSERT_TRUE((*st)->SetSetting("https_addr", httpsAddr).has_value());
    store::Route r;
    r.Name = "Static";
    r.Path = "/static";
    r.Type = "text";
    r.Script = "static over tls";
    r.Enabled = true;
    ASSERT_TRUE((*st)->SaveRoute(std::move(r)).has_value());
    ASSERT_TRUE((*st)->Close().has_value());
  }

  /// Starts build/tavolin and waits for both listeners' lines; `httpsLine_`
  /// is what follows "https: ".
  void start() {
    std::map<std::string, std::string> env{{"TAVOLIN_DB", db()}, {"HOME", dir_.path()}};
    proc_ = std::make_unique<Process>(std::vector<std::string>{"--headless"}, std::move(env), dir_.file("stderr.txt"),
                                      std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"});
    auto line = proc_->waitLine("http: listening on ");
    ASSERT_TRUE(line.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    addr_ = line->substr(std::string("http: listening on ").size());
    auto https = proc_->waitLine("https: ");
    ASSERT_TRUE(https.has_value()) << "stderr: " << readFile(dir_.file("stderr.txt"));
    httpsLine_ = https->substr(std::string("https: ").size());
    port_.clear();
    if (httpsLine_.starts_with("listening on 127.0.0.1:")) port_ = httpsLine_.substr(httpsLine_.rfind(':') + 1);
    std::ofstream(dir_.file("ca.pem")) << setting(db(), "ca_cert");
  }

  void stop() {
    proc_->signal(SIGTERM);
    EXPECT_EQ(proc_->wait(), 0);
    proc_.reset();
  }

  /// curl over HTTPS with the stored CA as the only trusted one.
  std::string curlTLS(const std::string& args) { return curl("--cacert " + dir_.file("ca.pem") + " " + args); }

  /// openssl s_client with `args` (a server name option), closed at once.
  Chain handshake(const std::string& args) {
    std::string out = run("openssl s_client -connect 127.0.0.1:" + port_ + " " + args + " -showcerts </dev/null");
    Chain c;
    static const std::regex block("-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----\n");
    for (std::sregex_iterator it(out.begin(), out.end(), block), end; it != end; ++it) c.pems.push_back(it->str());
    if (c.pems.empty()) return c;
    std::ofstream(dir_.file("leaf.pem")) << c.pems[0];
    c.leafText = run("openssl x509 -noout -text -in " + dir_.file("leaf.pem"));
    c.serial = run("openssl x509 -noout -serial -in " + dir_.file("leaf.pem"));
    return c;
  }

  /// The page's bridge: one operation's JSON answer.
  std::string call(const std::string& op) {
    if (page_.empty()) page_ = pageURL(*proc_);
    return bridgeCall(page_, op);
  }

  std::set<std::string> caFiles() const {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(caDir(), ec)) names.insert(e.path().filename().string());
    return names;
  }

  TempDir dir_;
  std::unique_ptr<Process> proc_;
  std::string addr_;       // the HTTP listener
  std::string httpsLine_;  // "listening on ..." or the listener's error
  std::string port_;       // the HTTPS listener's port
  std::string page_;
};

mode_t modeOf(const std::string& path) {
  struct stat sb {};
  return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 0777 : 0;
}

TEST_F(HTTPSBinary, AFreshDatabaseGetsACAAndServesEveryName) {
  prepare();
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;

  // The certificate is stored, the key is not: it is a 0600 file in a 0700
  // directory beside the database.
  std::string caCert = setting(db(), "ca_cert");
  EXPECT_TRUE(caCert.starts_with("-----BEGIN CERTIFICATE-----\n")) << caCert;
  EXPECT_EQ(setting(db(), "ca_key"), "");
  EXPECT_EQ(modeOf(caDir()), 0700u);
  auto files = caFiles();
  ASSERT_FALSE(files.empty());
  size_t keys = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_EQ(modeOf(caDir() + "/" + f), 0600u);
    keys += f.ends_with(".key");
  }
  EXPECT_EQ(keys, 1u);
  EXPECT_FALSE(has(readFile(db()), "PRIVATE KEY"));

  // curl verifies against the stored CA alone: localhost, another name, and
  // an IP literal (no SNI is sent for it; the localhost leaf carries it).
  EXPECT_EQ(curlTLS("--resolve localhost:" + port_ + ":127.0.0.1 https://localhost:" + port_ + "/static"),
            "static over tls");
  EXPECT_EQ(curlTLS("--resolve other.test:" + port_ + ":127.0.0.1 https://other.test:" + port_ + "/static"),
            "static over tls");
  EXPECT_EQ(curlTLS("https://127.0.0.1:" + port_ + "/static"), "static over tls");
  // HTTP keeps answering beside it.
  EXPECT_EQ(curl("http://" + addr_ + "/static"), "static over tls");

  // One leaf per name whatever its case, each chain leaf then CA.
  Chain lower = handshake("-servername example.com");
  Chain mixed = handshake("-servername Example.COM");
  ASSERT_EQ(lower.pems.size(), 2u);
  ASSERT_EQ(mixed.pems.size(), 2u);
  EXPECT_TRUE(lower.serial.starts_with("serial=")) << lower.serial;
  EXPECT_EQ(lower.serial, mixed.serial);
  EXPECT_EQ(lower.pems[1], caCert);
  EXPECT_TRUE(has(lower.leafText, "Subject: CN = example.com\n")) << lower.leafText;
  EXPECT_TRUE(has(lower.leafText, "DNS:example.com\n")) << lower.leafText;

  // No SNI: the localhost leaf, with the loopback addresses.
  Chain none = handshake("-noservername");
  ASSERT_EQ(none.pems.size(), 2u);
  EXPECT_NE(none.serial, lower.serial);
  EXPECT_TRUE(has(none.leafText, "Subject: CN = localhost\n")) << none.leafText;
  EXPECT_TRUE(has(none.leafText, "DNS:localhost, IP Address:127.0.0.1, IP Address:0:0:0:0:0:0:0:1\n"))
      << none.leafText;
  EXPECT_EQ(handshake("-servername localhost").serial, none.serial);

  // The bridge's CA state; the export is a download of the same certificate.
  EXPECT_EQ(call("GetCAState"), "{\"ok\":true,\"result\":{\"trusted\":false,\"canInstall\":true,\"error\":\"\"}}");
  std::string exported = call("ExportCA");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(exported, m, std::regex("\"base64\":\"([A-Za-z0-9+/=]+)\""))) << exported;
  EXPECT_EQ(run("echo " + m[1].str() + " | base64 -d"), caCert);
  stop();
}

// A host name of `n` bytes: labels of at most 63 letters joined by dots.
std::string hostOfLength(size_t n) {
  std::string name;
  for (char letter = 'a'; name.size() < n; ++letter) {
    if (!name.empty()) name += '.';
    size_t take = std::min<size_t>(63, n - name.size());
    if (n - name.size() - take == 1) --take;  // no label may be empty
    name += std::string(take, letter);
  }
  return name;
}

// Host names are up to 253 bytes, a common name up to 64: a longer name is
// served with a leaf whose alternative name alone carries it. One longer
// than any host name gets no leaf, and the reason is on standard error.
TEST_F(HTTPSBinary, LongServerNamesAreServedUpTo253Bytes) {
  prepare();
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  struct Case {
    size_t length;
    bool commonName;
  };
  for (const Case& c : {Case{64, true}, Case{65, false}, Case{71, false}, Case{253, false}}) {
    std::string name = hostOfLength(c.length);
    SCOPED_TRACE(name);
    ASSERT_EQ(name.size(), c.length);
    EXPECT_EQ(curlTLS("--resolve " + name + ":" + port_ + ":127.0.0.1 https://" + name + ":" + port_ + "/static"),
              "static over tls");
    Chain chain = handshake("-servername " + name);
    ASSERT_EQ(chain.pems.size(), 2u);
    EXPECT_TRUE(has(chain.leafText, c.commonName ? "Subject: CN = " + name + "\n" : "Subject: \n")) << chain.leafText;
    EXPECT_TRUE(has(chain.leafText, c.commonName ? "X509v3 Subject Alternative Name: \n"
                                                 : "X509v3 Subject Alternative Name: critical\n"))
        << chain.leafText;
    EXPECT_TRUE(has(chain.leafText, "DNS:" + name + "\n")) << chain.leafText;
  }

  std::string tooLong = hostOfLength(254);
  std::string out = run("openssl s_client -connect 127.0.0.1:" + port_ + " -servername " + tooLong + " </dev/null");
  EXPECT_TRUE(has(out, "alert internal error")) << out;
  EXPECT_FALSE(has(out, "BEGIN CERTIFICATE")) << out;
  std::string err = readFile(dir_.file("stderr.txt"));
  EXPECT_TRUE(has(err, "https: no certificate for \"" + tooLong.substr(0, 80) +
                           "\"...: the server name has 254 bytes, more than a host name's 253\n"))
      << err;
  stop();
}

TEST_F(HTTPSBinary, OnlyTLS12AndNewerAreAccepted) {
  prepare();
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  // SECLEVEL=0 lets the client offer TLS 1.1 at all; the server refuses it.
  std::string old = run("openssl s_client -connect 127.0.0.1:" + port_ +
                        " -tls1_1 -cipher DEFAULT@SECLEVEL=0 -servername localhost </dev/null");
  EXPECT_TRUE(has(old, "alert protocol version")) << old;
  EXPECT_FALSE(has(old, "BEGIN CERTIFICATE")) << old;
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    std::string out = run("openssl s_client -connect 127.0.0.1:" + port_ + " " + version +
                          " -servername localhost </dev/null");
    EXPECT_TRUE(has(out, std::string("New, TLSv1.") + version[6] + ",")) << out;
  }
  stop();
}

// Plain HTTP sent to the HTTPS port is answered in plain text, and the
// listener goes on serving TLS.
TEST_F(HTTPSBinary, PlainHTTPToTheHTTPSPortIsRefusedWith400) {
  prepare();
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  std::string out = curl("-i http://127.0.0.1:" + port_ + "/static");
  EXPECT_TRUE(out.starts_with("HTTP/1.1 400 Bad Request\r\n")) << out;
  EXPECT_TRUE(has(out, "\r\nContent-Type: text/plain; charset=utf-8\r\n")) << out;
  EXPECT_TRUE(has(out, "\r\nConnection: close\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\nTavolin: client sent an HTTP request to an HTTPS server\n")) << out;

  // A request with a body the server does not read: the answer still
  // arrives whole, then the connection ends.
  int fd = dial("127.0.0.1:" + port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd, "POST /static HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" +
                              std::string(100000, 'x')));
  bool closed = false;
  std::string raw = readUntilClosed(fd, closed);
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 400 Bad Request\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("Tavolin: client sent an HTTP request to an HTTPS server\n")) << raw;

  EXPECT_EQ(curlTLS("https://127.0.0.1:" + port_ + "/static"), "static over tls");
  stop();
}

// Idle TLS connections and handshakes that never start hold little memory
// each: the connection keeps no record buffers while it waits, and none at
// all before the client's first byte.
TEST_F(HTTPSBinary, IdleAndSilentConnectionsHoldLittleMemory) {
  if (!kResidentSizeTells) GTEST_SKIP() << "resident sizes under sanitizers tell nothing";
  prepare();
  std::ofstream(dir_.file("hold.py")) << kHoldClient << kPythonHoldUntilClosed;
  constexpr int kConnections = 400;
  struct Case {
    std::string mode;
    long boundKiB;  // for each connection
  };
  // Each on a fresh process, so that neither reuses what the other freed.
  // Before the buffers were released a silent connection held about 85 KiB
  // and an idle one 76 KiB; the bounds leave room for what a loaded machine
  // adds once (another thread's arena), spread over the connections.
  for (const Case& c : {Case{"silent", 48}, Case{"tls", 56}}) {
    SCOPED_TRACE(c.mode);
    start();
    ASSERT_FALSE(port_.empty()) << httpsLine_;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(curlTLS("https://127.0.0.1:" + port_ + "/static"), "static over tls");
    size_t sockets = openSockets(proc_->pid());
    long before = residentKiB(proc_->pid());
    std::string cmd = "python3 " + dir_.file("hold.py") + " " + port_ + " " + std::to_string(kConnections) + " " +
                      c.mode + " " + dir_.file("ca.pem");
    FILE* clients = popen(cmd.c_str(), "r");
    ASSERT_NE(clients, nullptr);
    char line[64] = {};
    ASSERT_NE(fgets(line, sizeof line, clients), nullptr);
    EXPECT_EQ(std::string(line), "open " + std::to_string(kConnections) + "\n");
    // Every connection accepted (and, for "tls", answered) by now.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (openSockets(proc_->pid()) < sockets + kConnections && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(openSockets(proc_->pid()), sockets + kConnections);
    long held = residentKiB(proc_->pid());
    EXPECT_LE(held - before, c.boundKiB * kConnections)
        << "resident " << before << " KiB before, " << held << " KiB with " << kConnections << " connections";
    pclose(clients);
    stop();
  }
}

TEST_F(HTTPSBinary, ARestartReopensTheCAAndALostKeyMakesANewOne) {
  prepare();
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  std::string first = setting(db(), "ca_cert");
  auto files = caFiles();
  stop();

  // The same CA again: nothing new in the store, and the old trust holds.
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  EXPECT_EQ(setting(db(), "ca_cert"), first);
  EXPECT_EQ(caFiles(), files);
  EXPECT_EQ(handshake("-servername localhost").pems.at(1), first);
  EXPECT_EQ(curlTLS("--resolve localhost:" + port_ + ":127.0.0.1 https://localhost:" + port_ + "/static"),
            "static over tls");
  stop();

  // The key file gone: the next start makes a new CA and stores it.
  for (const auto& f : files) {
    if (f.ends_with(".key")) std::filesystem::remove(caDir() + "/" + f);
  }
  start();
  ASSERT_FALSE(port_.empty()) << httpsLine_;
  std::string second = setting(db(), "ca_cert");
  EXPECT_NE(second, first);
  EXPECT_TRUE(second.starts_with("-----BEGIN CERTIFICATE-----\n")) << second;
  EXPECT_EQ(handshake("-servername localhost").pems.at(1), second);
  // ca.pem now holds the new certificate; the old one no longer verifies.
  std::ofstream(dir_.file("old.pem")) << first;
  std::string url = "--resolve localhost:" + port_ + ":127.0.0.1 https://localhost:" + port_ + "/static";
  EXPECT_EQ(curlTLS(url), "static over tls");
  EXPECT_TRUE(has(curl("--cacert " + dir_.file("old.pem") + " " + url), "curl: (60)"));
  stop();
}

TEST_F(HTTPSBinary, ATakenPortIsReportedAndHTTPStillAnswers) {
  std::string httpsAddr;
  int taken = holdLoopbackPort(httpsAddr);
  ASSERT_GE(taken, 0);

  prepare(httpsAddr);
  start();
  const std::string want = "listen tcp " + httpsAddr + ": bind: address already in use";
  EXPECT_EQ(httpsLine_, want);
  std::string info = call("GetInfo");
  EXPECT_TRUE(has(info, "\"httpsAddr\":\"\",\"httpError\":\"\",\"httpsError\":\"" + want + "\"")) << info;
  EXPECT_EQ(curl("http://" + addr_ + "/static"), "static over tls");
  stop();
  close(taken);
}

}  // namespace
}  // namespace tavolin::e2e
