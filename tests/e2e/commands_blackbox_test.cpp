// build/tavolin's commands beside serving, as a shell script runs them:
// tavolin config on a database of the test's making (and refused while a
// Tavolin serves it), tavolin ca's files for clients and the stores it
// adds the CA to, the "ca: PATH" line of an HTTPS start.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/server_harness.h"

namespace tavolin::e2e {
namespace {

using namespace std::chrono_literals;

// Drives the built binary through a shell and compares its exit status, both output streams and
// the files and settings it leaves. The fixture's tavolin() runs one command to its end, while
// serve() starts a headless server in the background with the same env, so a command can be tried
// on the database a server is using. Tests wait for listenAddr() before they rely on the server,
// and for its exit before they look at what it left or write settings again. shellQuote() keeps
// each argument one shell word: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// What one finished command gave. status stays -1 unless the shell ended by exiting.
struct Ran {
  int status = -1;
  std::string out, err;
};

// The test's own surroundings: a data directory, a HOME and a TMPDIR of
// the test, no session bus (so the CA key stays in the file store, never in
// the user's keyring) and no display.
class CommandsBlackbox : public ::testing::Test {
 protected:
  // db is only a path at this point: no database is created, so the first command starts from
  // defaults and the ephemeral test can check that none appears.
  void SetUp() override {
    for (const char* d : {"home", "tmp", "data"}) std::filesystem::create_directories(dir.file(d));
    db = dir.file("data/t.db");
    env = {{"TAVOLIN_DB", db},
           {"HOME", dir.file("home")},
           {"TMPDIR", dir.file("tmp")},
           {"TAVOLIN_BRIDGE_ADDR", ""}};
  }

  // build/tavolin with `args`, waited for.
  Ran tavolin(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra = {}) {
    std::string cmd = "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY";
    auto all = env;
    // extra wins over the fixture's value of the same name; all is a copy, so later runs do not
    // see it.
    for (const auto& [k, v] : extra) all[k] = v;
    for (const auto& [k, v] : all) cmd += " " + shellQuote(k + "=" + v);
    cmd += " " + shellQuote(binaryPath());
    for (const auto& a : args) cmd += " " + shellQuote(a);
    // Each run overwrites out and err, so they are read back before returning. With /dev/null as
    // input, a command that reads gets end of file instead of waiting.
    cmd += " >" + shellQuote(dir.file("out")) + " 2>" + shellQuote(dir.file("err")) + " </dev/null";
    Ran r;
    int st = std::system(cmd.c_str());
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.out = readFile(dir.file("out"));
    r.err = readFile(dir.file("err"));
    return r;
  }

  // A headless run serving the test's database.
  std::unique_ptr<Process> serve(std::vector<std::string> args) {
    args.insert(args.begin(), "--headless");
    // The server's errors go to a file of their own, as tavolin() rewrites "err" while the server
    // runs.
    return std::make_unique<Process>(args, env, dir.file("serve.err"),
                                     std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"});
  }

  TempDir dir;
  std::string db;
  std::map<std::string, std::string> env;
};

std::string listenAddr(Process& p, const std::string& scheme) {
  auto line = p.waitLine(scheme + ": listening on ", 10s);
  return line ? line->substr(scheme.size() + 15) : "";
}

TEST_F(CommandsBlackbox, ConfigWritesTheSettingsWithTheChecksOfTheSettingsDialog) {
  Ran list = tavolin({"config", "list"});
  EXPECT_EQ(list.status, 0) << list.err;
  // Nothing has been set yet, so these are the defaults. The whole text is compared: a new key,
  // another order or another default fails here.
  EXPECT_EQ(list.out,
            "http_addr=127.0.0.1:8787\nhttps_addr=\ntimeout_ms=10000\nupnp_http=0\nupnp_http_port=0\n"
            "upnp_http_port_auto=0\nupnp_https=0\nupnp_https_port=0\nupnp_https_port_auto=0\nupstream_url=\n"
            "upstream_record=0\n");

  // The addresses are trimmed, as Apply does; what changed is printed.
  Ran addr = tavolin({"config", "set", "http_addr", "  127.0.0.1:0  "});
  EXPECT_EQ(addr.status, 0) << addr.err;
  EXPECT_EQ(addr.out, "http_addr=127.0.0.1:0\n");
  EXPECT_EQ(setting(db, "http_addr"), "127.0.0.1:0");

  // Forwarding on without a port: Save picks one and marks it automatic.
  Ran forward = tavolin({"config", "set", "upnp_http", "1"});
  // The port is not known in advance, so it is read back from the database and the expected output
  // is built from it. atoi gives 0 for text that is no number, which fails the lower bound.
  EXPECT_EQ(forward.status, 0) << forward.err;
  int port = std::atoi(setting(db, "upnp_http_port").c_str());
  EXPECT_GE(port, 20000);
  EXPECT_LE(port, 60999);
  EXPECT_EQ(forward.out, "upnp_http=1\nupnp_http_port=" + std::to_string(port) + "\nupnp_http_port_auto=1\n");
  EXPECT_EQ(tavolin({"config", "get", "upnp_http_port_auto"}).out, "1\n");

  // Refusals change nothing and say why.
  struct Case {
    std::vector<std::string> args;
    int status;
    // Only the start of standard error; what follows it is left open.
    std::string err;
  };
  // Status 1 is for a key or value that is refused, 2 for a command line with parts missing.
  // ca_cert is in the database, yet config does not know it as a key.
  const Case cases[] = {
      {{"config", "set", "upnp_https_port", "70000"},
       1,
       "tavolin config: router port 70000 is out of range (1-65535, or empty for a random one)\n"},
      {{"config", "set", "upstream_url", "ftp://x"},
       1,
       "tavolin config: upstream URL \"ftp://x\": want an http:// or https:// URL\n"},
      {{"config", "set", "timeout_ms", "soon"}, 1, "tavolin config: timeout_ms: \"soon\" is not a whole number\n"},
      {{"config", "get", "ca_cert"}, 1, "tavolin config: unknown key \"ca_cert\""},
      {{"config", "set", "http_addr"}, 2, "tavolin config: config set takes 2 arguments\nusage: tavolin config"},
      {{"config"}, 2, "tavolin config: what to do?\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran r = tavolin(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(setting(db, "upnp_https_port"), "0");
  EXPECT_EQ(setting(db, "upstream_url"), "");

  // Timeout 0 is stored as 10000, as the dialog's Apply stores it.
  EXPECT_EQ(tavolin({"config", "set", "timeout_ms", "0"}).status, 0);
  EXPECT_EQ(setting(db, "timeout_ms"), "10000");

  // The next start serves what was set.
  auto p = serve({});
  EXPECT_FALSE(listenAddr(*p, "http").empty()) << readFile(dir.file("serve.err"));
  p->signal(SIGTERM);
  // The server has to be gone before the unset below, since config refuses a change while one
  // runs.
  EXPECT_EQ(p->wait(), 0);

  Ran unset = tavolin({"config", "unset", "http_addr"});
  EXPECT_EQ(unset.out, "http_addr=127.0.0.1:8787\n");
  EXPECT_EQ(setting(db, "http_addr"), "127.0.0.1:8787");
}

TEST_F(CommandsBlackbox, ConfigRefusesOnlyAWriteThatARunningTavolinWouldLose) {
  // Stored before the start, because the server takes its address from the database. Port 0 lets
  // the kernel pick a free one.
  ASSERT_EQ(tavolin({"config", "set", "http_addr", "127.0.0.1:0"}).status, 0);
  auto p = serve({});
  ASSERT_FALSE(listenAddr(*p, "http").empty()) << readFile(dir.file("serve.err"));

  Ran refused = tavolin({"config", "set", "timeout_ms", "5000"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "tavolin config: " + db +
                             " is in use by a running Tavolin, which would overwrite the change: stop it first, "
                             "or use its settings dialog\n");
  EXPECT_EQ(setting(db, "timeout_ms"), "10000");
  // Reading, and a write that changes nothing, lose nothing.
  EXPECT_EQ(tavolin({"config", "get", "timeout_ms"}).out, "10000\n");
  Ran same = tavolin({"config", "set", "timeout_ms", "10000"});
  EXPECT_EQ(same.status, 0) << same.err;

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  // The very write refused above: now that the server has ended, it goes through.
  Ran after = tavolin({"config", "set", "timeout_ms", "5000"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_EQ(setting(db, "timeout_ms"), "5000");
}

TEST_F(CommandsBlackbox, CAFilesServeClientsThatAreGivenThem) {
  Ran path = tavolin({"ca", "path"});
  ASSERT_EQ(path.status, 0) << path.err;
  // Named after the database and put beside it: data/t.db gives data/t-ca.pem.
  std::string caFile = dir.file("data/t-ca.pem");
  EXPECT_EQ(path.out, caFile + "\n");
  std::string pem = readFile(caFile);
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pem;
  // This file is handed to clients, so it must hold the certificate without its key.
  EXPECT_EQ(pem.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(pem, setting(db, "ca_cert")) << "the CA the database holds";
  struct stat st {};
  ASSERT_EQ(::stat(caFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_EQ(tavolin({"ca", "export"}).out, pem);
  EXPECT_EQ(tavolin({"ca", "export", dir.file("copy.pem")}).status, 0);
  EXPECT_EQ(readFile(dir.file("copy.pem")), pem);

  Ran envLines = tavolin({"ca", "env"});
  ASSERT_EQ(envLines.status, 0) << envLines.err;
  std::string bundle = dir.file("data/t-ca-bundle.pem");
  // The first three variables replace a client's default roots, so they name the bundle; Node adds
  // its file to the roots it has, so the CA alone is enough there.
  EXPECT_EQ(envLines.out, "export SSL_CERT_FILE='" + bundle + "'\nexport REQUESTS_CA_BUNDLE='" + bundle +
                              "'\nexport CURL_CA_BUNDLE='" + bundle + "'\nexport NODE_EXTRA_CA_CERTS='" + caFile +
                              "'\n");
  std::string bundleText = readFile(bundle);
  // The bundle must be at least as long as the CA, or the subtraction below gives no valid start:
  // with 1,200 bytes in a bundle of 201,200, the comparison starts at 200,000.
  EXPECT_GE(bundleText.size(), pem.size());
  EXPECT_EQ(bundleText.substr(bundleText.size() - pem.size()), pem) << "the system's roots, then the CA";

  // The HTTPS start names the same file; curl trusts the listener through
  // it, and through the lines of `ca env` without any option of its own.
  auto p = serve({"--http", "", "--https", "127.0.0.1:0"});
  std::string https = listenAddr(*p, "https");
  ASSERT_FALSE(https.empty()) << readFile(dir.file("serve.err"));
  EXPECT_EQ(p->waitLine("ca: ").value_or(""), "ca: " + caFile);
  // Only the port is kept, as the requests go to localhost: the certificate has to be valid for
  // that name too.
  std::string port = https.substr(https.rfind(':') + 1);
  EXPECT_EQ(curl("--cacert " + shellQuote(caFile) + " https://localhost:" + port + "/hello/ana"),
            "{\"hello\":\"ana\",\"visits\":1}");
  // The temporary stream closes the file at the end of this statement, before the shell below
  // reads it.
  std::ofstream(dir.file("env.sh")) << envLines.out;
  // Sourced with "." so the exports reach the curl started by the same shell. The count of 2 shows
  // that the same run answered both requests.
  EXPECT_EQ(run(". " + shellQuote(dir.file("env.sh")) + " && curl -sS --max-time 20 https://localhost:" + port +
                "/hello/ana"),
            "{\"hello\":\"ana\",\"visits\":2}");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
}

TEST_F(CommandsBlackbox, AnEphemeralHTTPSRunNamesItsCAFileAndTakesItAlong) {
  auto p = serve({"--ephemeral", "--http", "", "--https", "127.0.0.1:0"});
  std::string https = listenAddr(*p, "https");
  ASSERT_FALSE(https.empty()) << readFile(dir.file("serve.err"));
  auto line = p->waitLine("ca: ");
  ASSERT_TRUE(line.has_value());
  std::string caFile = line->substr(4);
  EXPECT_EQ(caFile.rfind(dir.file("tmp/tavolin-"), 0), 0u) << caFile;
  EXPECT_EQ(curl("--cacert " + shellQuote(caFile) + " https://localhost:" + https.substr(https.rfind(':') + 1) +
                 "/hello/ana"),
            "{\"hello\":\"ana\",\"visits\":1}");
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(), 0);
  // Checked after wait(), as the file goes when the run ends.
  EXPECT_FALSE(std::filesystem::exists(caFile));
  EXPECT_FALSE(std::filesystem::exists(db)) << "an ephemeral run leaves the database alone";
}

TEST_F(CommandsBlackbox, TrustAddsTheCAToTheUsersNSSDatabase) {
  if (run("command -v certutil").empty()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  Ran trusted = tavolin({"ca", "trust", "--nss"});
  ASSERT_EQ(trusted.status, 0) << trusted.err;
  std::string nss = dir.file("home/.pki/nssdb");
  EXPECT_EQ(trusted.out, "added to the NSS database " + nss + "\n");
  // The sql: prefix picks NSS's SQLite format. The database is under the test's HOME, so the
  // user's own is not touched.
  std::string listed = run("certutil -L -d " + shellQuote("sql:" + nss));
  EXPECT_NE(listed.find("Tavolin Local CA "), std::string::npos) << listed;
  // Trust flags: a CA trusted to issue TLS server certificates, with nothing granted for mail or
  // code signing.
  EXPECT_NE(listed.find("C,,"), std::string::npos) << listed;
  // Again: the same name, no second entry and no error.
  EXPECT_EQ(tavolin({"ca", "trust", "--nss"}).status, 0);
}

TEST_F(CommandsBlackbox, TrustImportsIntoAJavaKeyStoreThroughKeytool) {
  // A keytool of the test's own that writes down how it was called.
  std::filesystem::create_directories(dir.file("bin"));
  std::string log = dir.file("keytool.log");
  // The script's last test sets its exit status: 0 for -importcert, 1 for -delete, as when the
  // store has no such alias yet. The import has to go on after that failure.
  std::ofstream(dir.file("bin/keytool")) << "#!/bin/sh\necho \"$* pass=$TAVOLIN_STOREPASS\" >> " + shellQuote(log) +
                                                "\n[ \"$1\" = -importcert ]\n";
  std::filesystem::permissions(dir.file("bin/keytool"), std::filesystem::perms::owner_all);
  // The test's folder comes first, so its keytool is found before an installed one.
  std::string path = dir.file("bin") + ":/usr/bin:/bin";
  Ran imported = tavolin({"ca", "trust", "--java", dir.file("store.p12")}, {{"PATH", path}});
  ASSERT_EQ(imported.status, 0) << imported.err;
  std::string calls = readFile(log);
  std::smatch m;
  // The 16 hex digits are not known in advance, so the alias is taken from the log. m points into
  // calls; the copy in alias does not depend on it.
  ASSERT_TRUE(std::regex_search(calls, m, std::regex("-alias (tavolin-ca-[0-9a-f]{16}) "))) << calls;
  std::string alias = m[1];
  std::string store = dir.file("store.p12");
  // Without a password of the user's: the JDK's default.
  EXPECT_EQ(calls, "-delete -noprompt -alias " + alias + " -keystore " + store + " -storepass changeit pass=\n" +
                       "-importcert -noprompt -trustcacerts -alias " + alias + " -file " + dir.file("data/t-ca.pem") +
                       " -keystore " + store + " -storepass changeit pass=\n");
  EXPECT_EQ(imported.out, "imported into " + store + " as " + alias + "\n");

  // A password of the user's goes by the environment, never the command line.
  std::filesystem::remove(log);
  Ran secret = tavolin({"ca", "trust", "--java", store}, {{"PATH", path}, {"TAVOLIN_STOREPASS", "s3cret"}});
  EXPECT_EQ(secret.status, 0) << secret.err;
  // The same alias as in the first run, so a repeated import replaces the entry. The arguments
  // only name the variable; pass=s3cret shows that its value arrived through the environment.
  EXPECT_EQ(readFile(log), "-delete -noprompt -alias " + alias + " -keystore " + store +
                               " -storepass:env TAVOLIN_STOREPASS pass=s3cret\n" +
                               "-importcert -noprompt -trustcacerts -alias " + alias + " -file " +
                               dir.file("data/t-ca.pem") + " -keystore " + store +
                               " -storepass:env TAVOLIN_STOREPASS pass=s3cret\n");

  // A real keytool in these folders would be found and run, so the check for a missing one ends
  // here.
  if (std::filesystem::exists("/usr/bin/keytool") || std::filesystem::exists("/bin/keytool")) return;
  Ran missing = tavolin({"ca", "trust", "--java", store}, {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "tavolin ca: keytool not found: install a Java runtime, or import " +
                             dir.file("data/t-ca.pem") + " with your JDK's keytool\n");
}

}  // namespace
}  // namespace tavolin::e2e
