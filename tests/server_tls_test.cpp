// The HTTPS listener over loopback with an in-memory authority: the chain
// and the leaf per server name, keep-alive, the TLS 1.2 minimum, issuing
// errors, stalled handshakes, HTTP beside it; and the CA accessor's one
// attempt per server.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "store/store.h"
#include "test_authority.h"

namespace tavolin::server {
namespace {

using tavolin::testing::TestAuthority;
using namespace std::chrono_literals;

// The listeners read it once: a stalled handshake is closed within about
// two seconds instead of thirty.
const bool kShortReads = [] { return ::setenv("TAVOLIN_READ_TIMEOUT_MS", "1000", 1) == 0; }();

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{5, 0};  // no test waits longer for an answer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// One TLS client connection, verifying nothing (the test reads the chain).
struct TLSClient {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  bool up = false;

  TLSClient(int port, const char* sni, int maxVersion = 0) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (maxVersion != 0) {
      SSL_CTX_set_security_level(ctx, 0);  // OpenSSL 3 refuses TLS 1.1 itself otherwise
      SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
      SSL_CTX_set_max_proto_version(ctx, maxVersion);
    }
    fd = connectTo(port);
    ssl = SSL_new(ctx);
    if (sni != nullptr) SSL_set_tlsext_host_name(ssl, sni);
    SSL_set_fd(ssl, fd);
    up = fd >= 0 && SSL_connect(ssl) == 1;
  }
  ~TLSClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }

  int chainLength() const { return sk_X509_num(SSL_get_peer_cert_chain(ssl)); }
  std::string subject() const {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    char buf[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(leaf), NID_commonName, buf, sizeof buf);
    return buf;
  }
  std::string serial() const {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
    char* hex = BN_bn2hex(bn);
    std::string s = hex;
    OPENSSL_free(hex);
    BN_free(bn);
    return s;
  }
  // Sends one request and reads one answer with a Content-Length.
  std::string exchange(const std::string& request) {
    if (SSL_write(ssl, request.data(), static_cast<int>(request.size())) <= 0) return "<write failed>";
    std::string got;
    char buf[4096];
    for (;;) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= end + 4 + len) return got;
      }
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return got + "<closed>";
      got.append(buf, static_cast<size_t>(n));
    }
  }
};

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kShortReads);
    st_ = std::move(*store::Store::Open(":memory:"));
    auth_ = std::make_shared<TestAuthority>();
    Server::Options o;
    o.createCA = [this]() -> Result<certs::Created> { return certs::Created{auth_, auth_->CertPEM(), ""}; };
    srv_ = Server::New(*st_, std::move(o));
    store::Route r;
    r.Name = "S";
    r.Path = "/s";
    r.Type = "text";
    r.Script = "static answer";
    r.Enabled = true;
    ASSERT_TRUE(st_->SaveRoute(r).has_value());
    ASSERT_TRUE(srv_->Reload().has_value());
    Settings s;
    s.HTTPAddr = "127.0.0.1:0";
    s.HTTPSAddr = "127.0.0.1:0";
    status_ = srv_->Apply(s);
    ASSERT_EQ(status_.HTTPSError, "");
    ASSERT_EQ(status_.HTTPError, "");
    port_ = portOf(status_.HTTPSAddr);
  }
  void TearDown() override { srv_->Stop(); }

  std::unique_ptr<store::Store> st_;
  std::shared_ptr<TestAuthority> auth_;
  std::unique_ptr<Server> srv_;
  server::Status status_;
  int port_ = 0;
};

TEST_F(TLSTest, LeafPerServerNameInAChainOfTwo) {
  struct Case {
    const char* sni;
    std::string subject;
  };
  const Case cases[] = {{"example.com", "example.com"}, {"Example.COM", "example.com"}, {nullptr, "localhost"},
                        {"localhost", "localhost"}};
  std::map<std::string, std::string> serials;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni ? c.sni : "(no SNI)");
    TLSClient client(port_, c.sni);
    ASSERT_TRUE(client.up);
    EXPECT_EQ(client.chainLength(), 2);
    EXPECT_EQ(client.subject(), c.subject);
    auto [it, fresh] = serials.emplace(c.subject, client.serial());
    EXPECT_EQ(it->second, client.serial()) << "the same name gets the same leaf";
  }
  EXPECT_EQ(serials.size(), 2u);
  EXPECT_NE(serials["example.com"], serials["localhost"]);
}

TEST_F(TLSTest, StaticRouteOverKeptAliveConnection) {
  TLSClient client(port_, "localhost");
  ASSERT_TRUE(client.up);
  const std::string req = "GET /s HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::string got = client.exchange(req);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
    EXPECT_NE(got.find("\r\n\r\nstatic answer"), std::string::npos) << got;
  }
  auto log = srv_->Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Source, "https");
  EXPECT_EQ(log[0].Scheme, "https");

  // A real client trusting only the CA: two requests, the second without
  // a new connection.
  std::string ca = ::testing::TempDir() + "tavolin-tls-ca.pem";
  std::ofstream(ca) << auth_->CertPEM();
  std::string url = "https://localhost:" + std::to_string(port_) + "/s";
  std::string out = run("curl -sS --cacert " + ca + " --resolve localhost:" + std::to_string(port_) +
                        ":127.0.0.1 -w ' connects=%{num_connects}\\n' " + url + " " + url + " 2>&1");
  EXPECT_EQ(out, "static answer connects=1\nstatic answer connects=0\n");

  // Connection: close ends with the TLS close, which curl reads as a clean end.
  out = run("curl -sS --cacert " + ca + " --resolve localhost:" + std::to_string(port_) + ":127.0.0.1 -H " +
            "'Connection: close' " + url + " 2>&1");
  EXPECT_EQ(out, "static answer");
}

TEST_F(TLSTest, TLS11IsRefused) {
  TLSClient old(port_, "localhost", TLS1_1_VERSION);
  EXPECT_FALSE(old.up);
  TLSClient current(port_, "localhost", TLS1_2_VERSION);
  EXPECT_TRUE(current.up);
}

TEST_F(TLSTest, IssuingErrorEndsOnlyThatHandshake) {
  auth_->refuse.insert("bad.test");
  TLSClient bad(port_, "BAD.test");
  EXPECT_FALSE(bad.up);
  TLSClient good(port_, "good.test");
  ASSERT_TRUE(good.up);
  EXPECT_EQ(good.subject(), "good.test");
  EXPECT_NE(good.exchange("GET /s HTTP/1.1\r\nHost: good.test\r\n\r\n").find("static answer"), std::string::npos);
}

TEST_F(TLSTest, StalledHandshakeIsClosedAndHTTPStillAnswers) {
  int fd = connectTo(port_);
  ASSERT_GE(fd, 0);
  ::send(fd, "\x16\x03\x01", 3, 0);  // the start of a record, and nothing more
  auto t0 = std::chrono::steady_clock::now();
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);  // the server's close, well before the 5 s receive limit
  auto waited = std::chrono::steady_clock::now() - t0;
  ::close(fd);
  EXPECT_EQ(n, 0);
  EXPECT_LT(waited, 4s);

  std::string out = run("curl -sS http://" + status_.HTTPAddr + "/s");
  EXPECT_EQ(out, "static answer");
}

TEST(CAAccessor, CreatesOnceStoresAndKeepsTheResult) {
  auto st = std::move(*store::Store::Open(":memory:"));
  auto auth = std::make_shared<TestAuthority>();
  std::atomic<int> created{0};
  Server::Options o;
  o.createCA = [&]() -> Result<certs::Created> {
    ++created;
    return certs::Created{auth, auth->CertPEM(), ""};
  };
  o.openCA = [](const std::string&, const std::string&) -> Result<std::shared_ptr<certs::Authority>> {
    return fail("not called without a stored certificate");
  };
  auto srv = Server::New(*st, std::move(o));
  ASSERT_TRUE(st->SetSetting("ca_key", "stale").has_value());
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto ca = srv->CA();
      if (ca && ca->get() == auth.get()) ++same;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same, 8);
  EXPECT_EQ(created, 1);
  EXPECT_EQ(st->GetSetting("ca_cert", "?"), auth->CertPEM());
  EXPECT_EQ(st->GetSetting("ca_key", "?"), "");
  Settings s;
  s.HTTPSAddr = "127.0.0.1:0";
  EXPECT_EQ(srv->Apply(s).HTTPSError, "");
  EXPECT_EQ(created, 1);
  srv->Stop();
}

TEST(CAAccessor, ReopensTheStoredCAOrReplacesOneThatDoesNotOpen) {
  struct Case {
    std::string name;
    bool opens;
    int wantCreated;
    std::string wantCert;
  };
  const Case cases[] = {{"opens", true, 0, "stored pem"}, {"does not open", false, 1, "new pem"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::move(*store::Store::Open(":memory:"));
    ASSERT_TRUE(st->SetSetting("ca_cert", "stored pem").has_value());
    ASSERT_TRUE(st->SetSetting("ca_key", "stored key").has_value());
    auto stored = std::make_shared<TestAuthority>();
    auto fresh = std::make_shared<TestAuthority>();
    int created = 0;
    std::vector<std::string> opened;
    Server::Options o;
    o.createCA = [&]() -> Result<certs::Created> {
      ++created;
      return certs::Created{fresh, "new pem", ""};
    };
    o.openCA = [&](const std::string& cert, const std::string& key) -> Result<std::shared_ptr<certs::Authority>> {
      opened.push_back(cert + "|" + key);
      if (!c.opens) return fail("find the CA key: not found");
      return std::shared_ptr<certs::Authority>(stored);
    };
    auto srv = Server::New(*st, std::move(o));
    auto ca = srv->CA();
    ASSERT_TRUE(ca.has_value()) << ca.error().message();
    EXPECT_EQ(ca->get(), c.opens ? stored.get() : fresh.get());
    EXPECT_EQ(opened, std::vector<std::string>{"stored pem|stored key"});
    EXPECT_EQ(created, c.wantCreated);
    EXPECT_EQ(st->GetSetting("ca_cert", "?"), c.wantCert);
  }
}

// A database that fails the read is not a database without a CA: the
// stored one stays, and no new one replaces it.
TEST(CAAccessor, ASettingsReadErrorFailsWithoutMakingACA) {
  std::string dir = (std::filesystem::temp_directory_path() / "tavolin-ca-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string db = dir + "/tavolin.db";
  auto st = std::move(*store::Store::Open(db));
  ASSERT_TRUE(st->SetSetting("ca_cert", "stored pem").has_value());
  // Another connection takes the table away under the store.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(raw, "ALTER TABLE settings RENAME TO kept", nullptr, nullptr, nullptr), SQLITE_OK);
  int created = 0;
  int opened = 0;
  Server::Options o;
  o.createCA = [&]() -> Result<certs::Created> {
    ++created;
    return certs::Created{std::make_shared<TestAuthority>(), "new pem", ""};
  };
  o.openCA = [&](const std::string&, const std::string&) -> Result<std::shared_ptr<certs::Authority>> {
    ++opened;
    return std::shared_ptr<certs::Authority>(std::make_shared<TestAuthority>());
  };
  auto srv = Server::New(*st, std::move(o));
  Settings s;
  s.HTTPSAddr = "127.0.0.1:0";
  EXPECT_EQ(srv->Apply(s).HTTPSError, "read the stored CA certificate: no such table: settings");
  EXPECT_EQ(created, 0);
  EXPECT_EQ(opened, 0);
  EXPECT_EQ(sqlite3_exec(raw, "ALTER TABLE kept RENAME TO settings", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  EXPECT_EQ(st->GetSetting("ca_cert", "?"), "stored pem");
  srv->Stop();
  srv.reset();
  (void)st->Close();
  std::filesystem::remove_all(dir);
}

TEST(CAAccessor, AFailureIsEveryLaterApplysErrorAndHTTPIsUnaffected) {
  auto st = std::move(*store::Store::Open(":memory:"));
  int created = 0;
  Server::Options o;
  o.createCA = [&]() -> Result<certs::Created> {
    ++created;
    return fail("creating the CA key: the key store is locked");
  };
  auto srv = Server::New(*st, std::move(o));
  Settings s;
  s.HTTPAddr = "127.0.0.1:0";
  s.HTTPSAddr = "127.0.0.1:0";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    server::Status status = srv->Apply(s);
    EXPECT_EQ(status.HTTPSError, "creating the CA key: the key store is locked");
    EXPECT_EQ(status.HTTPSAddr, "");
    EXPECT_EQ(status.HTTPError, "");
    EXPECT_NE(status.HTTPAddr, "");
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(st->GetSetting("ca_cert", "absent"), "absent");
  srv->Stop();

  // No source at all: the HTTPS listener says it is not there.
  auto bare = Server::New(*st);
  EXPECT_EQ(bare->CA().error().message(), "https is not available yet");
}

}  // namespace
}  // namespace tavolin::server
